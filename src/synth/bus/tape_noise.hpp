#pragma once
// Tape hiss and vinyl crackle, the bed the tracks are summed onto:
//   x_i += 0.003 h_i                    h_i uniform in [-1, 1)
//   x_i += 0.08      when c_i > 0.9999   c_i uniform in [0, 1)
// Drawn per block of 2048 samples: the block's hiss draws, then its crackle draws. Calls over
// consecutive pieces whose lengths are whole blocks (the last one excepted) draw as one call
// over the whole.

#include <span>

#include "synth/bus/stage.hpp"

namespace dovrel {

struct TapeNoise {
    static constexpr double HISS_LEVEL = 0.003;
    static constexpr double CRACKLE_THRESHOLD = 0.9999;
    static constexpr double CRACKLE_LEVEL = 0.08;

    explicit TapeNoise(const BusContext& context) : rng(context.rng) {}
    void process(std::span<double> x);

    Random& rng;
};

}  // namespace dovrel
