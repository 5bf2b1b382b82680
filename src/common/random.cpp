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
    if (weights.empty() || !(total > 0.0)) throw std::invalid_argument("weighted choice without weight");
    const double target = random() * total;
    double running = 0.0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        running += weights[i];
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
        const std::size_t j = i + choice_index(n - i);
        std::swap(pool[i], pool[j]);
        picked.push_back(pool[i]);
    }
    return picked;
}

namespace {
// 53 random bits scaled into [0, 1): exact, and never 1.0.
inline double canonical(std::mt19937_64& engine) {
    return static_cast<double>(engine() >> 11) * 0x1.0p-53;
}
}  // namespace

double SeededRandom::random() { return canonical(engine_); }

std::int64_t SeededRandom::randint(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(engine_);
}

void SeededRandom::fill_uniform(std::span<double> out, double a, double b) {
    for (double& v : out) v = a + (b - a) * canonical(engine_);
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
