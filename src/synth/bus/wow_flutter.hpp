#pragma once
// Wow and flutter: output sample i of an n-sample mix reads the mix at
//   pos_i = i + (0.002 sin(2pi 0.3 t) + 0.0005 sin(2pi 8 t)) * 44100,   t = i / 44100 s,
// clamped into [0, n - 1], with linear interpolation. Runs in place over the whole mix, in
// pieces side by side: each piece reads the samples around its borders from a copy taken
// before any piece was changed, and the samples it has already changed from a window of the
// originals it keeps. process_range makes any stretch of the output from the mix left as it is.

#include <cstddef>
#include <span>

#include "synth/bus/stage.hpp"

namespace dovrel {

struct WowFlutter {
    static constexpr double WOW_RATE = 0.3, WOW_DEPTH = 0.002;           // Hz, s
    static constexpr double FLUTTER_RATE = 8.0, FLUTTER_DEPTH = 0.0005;  // Hz, s
    // Samples between an output and the farthest input it reads: the largest displacement
    // (110.25 samples) rounded up, one more for the interpolation's neighbour and one to spare.
    static constexpr std::size_t REACH = 113;

    explicit WowFlutter(const BusContext& context) : pool(context.pool) {}
    // The whole mix at once.
    void process(std::span<double> x);
    // Output samples [begin, end) of the mix `in` (the whole mix) into the same samples of
    // `out`, equal to what process() makes of them: a sample that changes in `in` changes the
    // outputs within REACH of it only.
    static void process_range(std::span<const double> in, std::span<double> out, std::size_t begin,
                              std::size_t end, WorkPool* pool = nullptr);

    // pos_i of an n-sample mix (n > 0).
    static double read_position(std::size_t i, std::size_t n);

    WorkPool* pool;
};

}  // namespace dovrel
