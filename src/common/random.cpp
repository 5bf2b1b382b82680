/*
 * Builds choices, weighted choices and samples on the virtual `random` and `randint`, so a
 * subclass that supplies those two steers them all. `SeededRandom` supplies them from its engine,
 * and `thread_random` hands out one such source per thread. The number and order of draws are part
 * of the result: one draw more or less changes what the same seed gives afterwards.
 */
#include "common/random.hpp"

#include <numeric>
#include <stdexcept>

namespace dovrel {

void Random::fill_uniform(std::span<double> out, double a, double b) {
    for (double& v : out) v = uniform(a, b);
}

std::size_t Random::choice_index(std::size_t n) {
    if (n == 0) throw std::invalid_argument("choice from an empty list");
    return static_cast<std::size_t>(randint(0, static_cast<std::int64_t>(n) - 1));
}

std::size_t Random::weighted_index(std::span<const double> weights) {
    const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
    // Written as a negation so that a NaN total is refused too.
    if (weights.empty() || !(total > 0.0)) throw std::invalid_argument("weighted choice without weight");
    const double target = random() * total;
    double running = 0.0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        running += weights[i];
        // Strictly less, so a zero weight is not picked: with weights 1, 0, 3 and target 1.0, the
        // running sums 1, 1, 4 give index 2.
        if (target < running) return i;
    }
    // Rounding can leave target == total; the last element with weight takes it.
    for (std::size_t i = weights.size(); i-- > 0;)
        if (weights[i] > 0.0) return i;
    return weights.size() - 1;
}

std::vector<std::size_t> Random::sample_indices(std::size_t n, std::size_t k) {
    if (k > n) throw std::invalid_argument("sample larger than the population");
    std::vector<std::size_t> pool(n);
    std::iota(pool.begin(), pool.end(), std::size_t{0});
    std::vector<std::size_t> picked;
    picked.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
        // Slots before `i` are already picked. With n = 5 and i = 2 the draw is 0 to 2, so `j` is
        // 2 to 4.
        const std::size_t j = i + choice_index(n - i);
        std::swap(pool[i], pool[j]);
        picked.push_back(pool[i]);
    }
    return picked;
}

double SeededRandom::random() { return uniform_unit(engine_()); }

std::int64_t SeededRandom::randint(std::int64_t lo, std::int64_t hi) {
    if (lo > hi) throw std::invalid_argument("randint with an empty range");
    // hi - lo and lo + draw in unsigned arithmetic, which wraps as two's complement does.
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    // For the full 64-bit range `span + 1` would wrap to 0, which `uniform_below` cannot take.
    const std::uint64_t draw = span == UINT64_MAX
                                   ? engine_()
                                   : uniform_below(span + 1, [this] { return engine_(); });
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + draw);
}

void SeededRandom::fill_uniform(std::span<double> out, double a, double b) {
    // Must match the base formula and draw order, or filling and single draws would differ for the
    // same seed.
    for (double& v : out) v = a + (b - a) * uniform_unit(engine_());
}

namespace {

class PlatformRandom final : public SeededRandom {
public:
    PlatformRandom() : SeededRandom(platform_seed()) {}

private:
    static std::uint64_t platform_seed() {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }
};

}  // namespace

Random& thread_random() {
    thread_local PlatformRandom source;
    return source;
}

}  // namespace dovrel
