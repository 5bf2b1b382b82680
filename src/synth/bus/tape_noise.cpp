/*
 * Adds the noise in place, block by block, through two stack buffers.
 */
#include "synth/bus/tape_noise.hpp"

#include <algorithm>
#include <array>

#include "synth/slow_sine.hpp"

namespace dovrel {

void TapeNoise::process(std::span<double> x) {
    constexpr std::size_t BLOCK = SlowSine::BLOCK;
    std::array<double, BLOCK> hiss;
    std::array<double, BLOCK> crackle;
    for (std::size_t k0 = 0; k0 < x.size(); k0 += BLOCK) {
        const std::size_t count = std::min(BLOCK, x.size() - k0);
        // The order of the two fills sets which draws become hiss: 5000 samples take 2048 and
        // 2048, the same again, then 904 and 904.
        rng.fill_uniform(std::span<double>(hiss.data(), count), -1.0, 1.0);
        rng.fill_uniform(std::span<double>(crackle.data(), count), 0.0, 1.0);
        for (std::size_t j = 0; j < count; ++j) {
            double y = x[k0 + j] + HISS_LEVEL * hiss[j];
            if (crackle[j] > CRACKLE_THRESHOLD) y += CRACKLE_LEVEL;
            x[k0 + j] = y;
        }
    }
}

}  // namespace dovrel
