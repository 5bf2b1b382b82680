// Lead (and pad): u = sin phi + 0.2 sin 2phi, v = tanh(1.5 u) in 1024 steps.
// sin 2phi = 2 sin phi cos phi.

#include "synth/voice_table.hpp"

namespace dovrel {

void lead_waveform(const wave::Block& b, double* v) {
    const double* phi = b.phi;
    double* sn = b.sin_phi;
    double* cs = b.cos_phi;
    double* u = b.u;
    const std::size_t count = b.count;
    vec::sincos(phi, sn, cs, count);
    for (std::size_t j = 0; j < count; ++j) {
        const double s1 = sn[j];
        u[j] = 1.5 * (s1 + 0.2 * (2.0 * s1 * cs[j]));
    }
    vec::tanh(u, v, count);
    for (std::size_t j = 0; j < count; ++j) v[j] = wave::quantise(v[j], 1024.0);
}

}  // namespace dovrel
