#pragma once
// The engine's pseudo-random source.
//
// Every random draw of the engine goes through a `Random&`. Functions that draw take one as
// their last argument, defaulting to `thread_random()`: a per-thread engine seeded from the
// platform, so several threads can draw at once without sharing state. Tests pass a
// `SeededRandom` (reproducible) or a subclass that scripts the draws.
//
// A seed gives the same draws on every platform and standard library: the engine's raw 64-bit
// output (std::mt19937_64) is fixed by the C++ standard, but its distributions are not, so the
// engine's output is mapped to draws by our own functions below, never by a std distribution:
//   real in [0, 1):      (x >> 11) * 2^-53, one output per draw (the top 53 bits)
//   real in [a, b):      a + (b - a) * (real in [0, 1))
//   whole in [lo, hi]:   Lemire's multiply-shift with rejection, unbiased: for s = hi - lo + 1,
//                        m = x * s as a 128-bit product; while the low 64 bits of m are below
//                        2^64 mod s, draw x again; the draw is lo + (m >> 64). With s = 2^64
//                        (the whole 64-bit range) it is lo + x.
// The choices (choice_index, weighted_index, sample_indices) are built on these two.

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

// The real in [0, 1) of one raw output.
inline double uniform_unit(std::uint64_t x) {
    return static_cast<double>(x >> 11) * 0x1.0p-53;
}

// The 128-bit product a * b: returns the low 64 bits and puts the high 64 bits in `high`.
inline std::uint64_t multiply_wide(std::uint64_t a, std::uint64_t b, std::uint64_t& high) {
    const std::uint64_t a_lo = a & 0xFFFFFFFFu, a_hi = a >> 32;
    const std::uint64_t b_lo = b & 0xFFFFFFFFu, b_hi = b >> 32;
    const std::uint64_t lo_lo = a_lo * b_lo;
    const std::uint64_t hi_lo = a_hi * b_lo;
    const std::uint64_t lo_hi = a_lo * b_hi;
    const std::uint64_t cross = (lo_lo >> 32) + (hi_lo & 0xFFFFFFFFu) + lo_hi;
    high = a_hi * b_hi + (hi_lo >> 32) + (cross >> 32);
    return (cross << 32) | (lo_lo & 0xFFFFFFFFu);
}

// A whole number in [0, s), s > 0, from raw outputs next() by Lemire's method (above).
template <class Next>
std::uint64_t uniform_below(std::uint64_t s, Next&& next) {
    std::uint64_t high = 0;
    std::uint64_t low = multiply_wide(next(), s, high);
    if (low < s) {
        const std::uint64_t threshold = (0 - s) % s;  // 2^64 mod s
        while (low < threshold) low = multiply_wide(next(), s, high);
    }
    return high;
}

// A Mersenne-Twister source with a fixed seed: the same seed gives the same draws everywhere.
class SeededRandom : public Random {
public:
    explicit SeededRandom(std::uint64_t seed) : engine_(seed) {}
    double random() override;
    std::int64_t randint(std::int64_t lo, std::int64_t hi) override;
    void fill_uniform(std::span<double> out, double a, double b) override;

    // Equal sources give equal draws from here on.
    bool operator==(const SeededRandom& other) const { return engine_ == other.engine_; }

private:
    std::mt19937_64 engine_;
};

// The calling thread's own source, seeded from the platform on first use.
Random& thread_random();

}  // namespace dovrel
