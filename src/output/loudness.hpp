#pragma once
// Loudness of a finished song as listeners meet it (EBU R 128 / ITU-R BS.1770, measured with
// libebur128): integrated loudness in LUFS and true peak in dBTP. A mono song is measured as
// dual mono, as it is heard from two speakers.
//
//   gain (dB) = target - integrated;  lowered until  true peak + gain <= ceiling

#include <span>

namespace dovrel {

struct Loudness {
    double integrated_lufs = 0;  // -infinity for silence
    double true_peak_dbtp = 0;   // -infinity for silence
};

// Measures a mono signal of full scale +-1 at `rate` Hz.
Loudness measure_loudness(std::span<const double> mono, int rate);

struct LoudnessGain {
    double gain_db = 0;
    bool held_by_peak = false;  // the target would have pushed the true peak past the ceiling
};

// The gain that brings `measured` to `target_lufs` without its true peak passing `ceiling_dbtp`.
// Silence gets no gain.
LoudnessGain loudness_gain(const Loudness& measured, double target_lufs,
                           double ceiling_dbtp = -1.0);

}  // namespace dovrel
