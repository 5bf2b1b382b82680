// Lead (and pad): u = sin phi + 0.2 sin 2phi, v = tanh(1.5 u) in 1024 steps.
// sin 2phi = 2 sin phi cos phi.

#include "synth/voice_table.hpp"

namespace dovrel {

void lead_waveform(const wave::Block& b, double* v) {
    vec::sincos(b.phi, b.sin_phi, b.cos_phi, b.count);
    for (std::size_t j = 0; j < b.count; ++j) {
        const double s1 = b.sin_phi[j];
        b.u[j] = s1 + 0.2 * (2.0 * s1 * b.cos_phi[j]);
    }
    wave::saturate(b, 1.5, v);
    wave::quantise(b, 1024.0, v);
}

}  // namespace dovrel
