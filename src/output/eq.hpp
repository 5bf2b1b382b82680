#pragma once
// Six-band graphic equalizer in the frequency domain.

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace dovrel {

// Band centre frequencies in Hz, in the order of the gains.
inline constexpr std::array<double, 6> EQ_BANDS = {60.0, 150.0, 400.0, 1000.0, 2400.0, 15000.0};

// Six gains in dB, one per band (or an empty list, which means all zero).
using EqGains = std::vector<double>;

// Equalises a whole signal at SAMPLE_RATE. Returns the input unchanged when all gains are 0.
// Throws Error(InvalidValue) unless the gains are empty or exactly six. Safe on many threads.
std::vector<double> apply_eq(std::span<const double> signal, std::span<const double> gains);

// The same, in place: for live playback frames (e.g. 8192 samples). Reuses this thread's
// transform plans and buffers between calls of the same length, so a repeat costs only the
// transforms; never plans with FFTW_MEASURE. Leaves `signal` untouched when all gains are 0.
// Throws Error(InvalidValue) unless the gains are empty or exactly six. Safe on many threads.
void apply_eq_inplace(std::span<double> signal, std::span<const double> gains);

}  // namespace dovrel
