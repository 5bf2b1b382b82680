// Rhodes, two-operator FM: index I_k = 3 exp(-4 t_k), u_k = sin(phi_k + I_k sin 2phi_k),
// v_k = tanh(1.2 u_k).

#include "synth/voice_table.hpp"

namespace dovrel {

void rhodes_waveform(const wave::Block& b, double* v) {
    double* index = b.extra;
    vec::sincos(b.phi, b.sin_phi, b.cos_phi, b.count);
    wave::decay(-4.0, b.k0, b.count, index);
    for (std::size_t j = 0; j < b.count; ++j) {
        const double mod = (3.0 * index[j]) * (2.0 * b.sin_phi[j] * b.cos_phi[j]);
        b.u[j] = b.phi[j] + mod;
    }
    vec::sin(b.u, b.u, b.count);
    wave::saturate(b, 1.2, v);
}

}  // namespace dovrel
