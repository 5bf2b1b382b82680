#pragma once
// What a voice's waveform sees of one block of one note, and the small tools waveforms share.
//
// A waveform turns the carrier phases phi_k of samples k0 ... k0 + count - 1 (radians, from the
// phase path of the voice's modulation row) into values v_k, before amplitude and envelope.
// Time is t_k = k / 44100 s. Blocks hold at most BLOCK samples.

#include <cstddef>

#include "common/constants.hpp"
#include "synth/slow_sine.hpp"
#include "synth/vecmath.hpp"

namespace dovrel {

namespace wave {

inline constexpr std::size_t BLOCK = SlowSine::BLOCK;
inline constexpr double RATE = SAMPLE_RATE;

// One block of one note. The four work arrays hold BLOCK doubles each and may be overwritten;
// `phi` and `noise` are read only.
struct Block {
    const double* phi;     // carrier phase of each sample
    std::size_t k0;        // index of the block's first sample in the event
    std::size_t count;     // samples in the block
    const double* noise;   // a fresh uniform draw in [-1, 1) per sample, or null past the
                           // voice's noise (see Voice::noise_samples)
    double freq;           // the note's frequency, Hz
    double carrier_start;  // the carrier phase stored before the event
    double* sin_phi;       // work arrays
    double* cos_phi;
    double* u;
    double* extra;
};

// Nearest multiple of 1/steps, halves to even: adding and removing 1.5 * 2^52 rounds in the
// current (round-to-nearest-even) mode; exact for |x| < 2^51.
inline double quantise(double w, double steps) {
    constexpr double MAGIC = 6755399441055744.0;
    const double x = steps * w;
    return ((x + MAGIC) - MAGIC) / steps;
}

// v = tanh(drive * u) over the block (u is left scaled by the drive).
inline void saturate(const Block& b, double drive, double* v) {
    for (std::size_t j = 0; j < b.count; ++j) b.u[j] = drive * b.u[j];
    vec::tanh(b.u, v, b.count);
}

// v[j] = quantise(v[j], steps) over the block.
inline void quantise(const Block& b, double steps, double* v) {
    for (std::size_t j = 0; j < b.count; ++j) v[j] = quantise(v[j], steps);
}

// out[j] = exp(rate * t_(k0 + j)) over a block.
inline void decay(double rate, std::size_t k0, std::size_t count, double* out) {
    for (std::size_t j = 0; j < count; ++j) out[j] = rate * (static_cast<double>(k0 + j) / RATE);
    vec::exp(out, out, count);
}

}  // namespace wave

// Writes v[0 .. b.count) for one block.
using Waveform = void (*)(const wave::Block& b, double* v);

}  // namespace dovrel
