// Pluck: u_k = sin phi + 0.3 sin 2phi + 0.1 sin 3phi + 0.3 r_k exp(-80 t_k), r_k a fresh uniform
// draw in [-1, 1) per sample and note; v_k = tanh(1.5 u_k). The burst is below 1e-24 from
// sample ceil(44100 ln(0.3 / 1e-24) / 80) + 1 = 29801 on, where the voice's noise ends.

#include "synth/voice_table.hpp"

namespace dovrel {

void pluck_waveform(const wave::Block& b, double* v) {
    vec::sincos(b.phi, b.sin_phi, b.cos_phi, b.count);
    for (std::size_t j = 0; j < b.count; ++j) {
        const double s1 = b.sin_phi[j];
        const double s2 = 2.0 * s1 * b.cos_phi[j];
        const double s3 = s1 * (3.0 - 4.0 * s1 * s1);
        b.u[j] = s1 + 0.3 * s2 + 0.1 * s3;
    }
    if (b.noise != nullptr) {
        double* decay = b.extra;
        wave::decay(-80.0, b.k0, b.count, decay);
        for (std::size_t j = 0; j < b.count; ++j) b.u[j] = b.u[j] + b.noise[j] * decay[j] * 0.3;
    }
    wave::saturate(b, 1.5, v);
}

}  // namespace dovrel
