#pragma once
// The engine's pseudo-random source.
//
// Every random draw of the engine goes through a `Random&`. Functions that draw take one as
// their last argument, defaulting to `thread_random()`: a per-thread engine seeded from the
// platform, so several threads can draw at once without sharing state. Tests pass a
// `SeededRandom` (reproducible) or a subclass that scripts the draws.

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace dovrel {

class Random {
public:
    virtual ~Random() = default;

    // Uniform real in [0, 1).
    virtual double random() = 0;
    // Uniform whole number in the inclusive range [lo, hi]; lo <= hi.
    virtual std::int64_t randint(std::int64_t lo, std::int64_t hi) = 0;

    // Uniform real in [a, b): a + (b - a) * random().
    virtual double uniform(double a, double b) { return a + (b - a) * random(); }
    // Fills `out` with uniform reals in [a, b); one draw per element, in order.
    virtual void fill_uniform(std::span<double> out, double a, double b);

    // Index of a uniform choice among `n` elements (n > 0).
    std::size_t choice_index(std::size_t n);
    // Index drawn with probability proportional to `weights` (non-negative, sum > 0).
    std::size_t weighted_index(std::span<const double> weights);
    // `k` distinct indices out of `n` (k <= n), in the order drawn.
    std::vector<std::size_t> sample_indices(std::size_t n, std::size_t k);

    template <class T>
    const T& choice(std::span<const T> items) {
        return items[choice_index(items.size())];
    }
};

// A Mersenne-Twister source with a fixed seed: the same seed gives the same draws.
class SeededRandom : public Random {
public:
    explicit SeededRandom(std::uint64_t seed) : engine_(seed) {}
    double random() override;
    std::int64_t randint(std::int64_t lo, std::int64_t hi) override;
    void fill_uniform(std::span<double> out, double a, double b) override;

private:
    std::mt19937_64 engine_;
};

// The calling thread's own source, seeded from the platform on first use.
Random& thread_random();

}  // namespace dovrel
