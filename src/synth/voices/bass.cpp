// Bass: u_k = sin phi + 0.5 sin 2phi + 0.35 sin 3phi + 0.2 sin 4phi + 0.1 sin 5phi
//             + 0.08 r_k exp(-k / 500),
// r_k a fresh uniform draw in [-1, 1) per sample and note, decaying over the sample index (not
// seconds); v = tanh(1.2 u) in 1024 steps. The harmonics come from sin and cos of phi by the
// double-angle and addition formulas. The noise is below 1e-24 from sample
// ceil(500 ln(0.08 / 1e-24)) + 1 = 26370 on, where the voice's noise ends.

#include "synth/voice_table.hpp"

namespace dovrel {

void bass_waveform(const wave::Block& b, double* v) {
    vec::sincos(b.phi, b.sin_phi, b.cos_phi, b.count);
    for (std::size_t j = 0; j < b.count; ++j) {
        const double s1 = b.sin_phi[j];
        const double c1 = b.cos_phi[j];
        const double s2 = 2.0 * s1 * c1;
        const double c2 = (c1 - s1) * (c1 + s1);
        const double s3 = s2 * c1 + c2 * s1;
        const double s4 = 2.0 * s2 * c2;
        const double c4 = (c2 - s2) * (c2 + s2);
        const double s5 = s4 * c1 + c4 * s1;
        b.u[j] = s1 + 0.5 * s2 + 0.35 * s3 + 0.2 * s4 + 0.1 * s5;
    }
    if (b.noise != nullptr) {
        double* decay = b.extra;
        for (std::size_t j = 0; j < b.count; ++j) decay[j] = -static_cast<double>(b.k0 + j) / 500.0;
        vec::exp(decay, decay, b.count);
        for (std::size_t j = 0; j < b.count; ++j) b.u[j] = b.u[j] + 0.08 * b.noise[j] * decay[j];
    }
    wave::saturate(b, 1.2, v);
    wave::quantise(b, 1024.0, v);
}

}  // namespace dovrel
