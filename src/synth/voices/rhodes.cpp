// Rhodes, two-operator FM: index I_k = 3 exp(-4 t_k), u_k = sin(phi_k + I_k sin 2phi_k),
// v_k = tanh(1.2 u_k).

#include "synth/voice_table.hpp"

namespace dovrel {

void rhodes_waveform(const wave::Block& b, double* v) {
    const double* phi = b.phi;
    double* sn = b.sin_phi;
    double* cs = b.cos_phi;
    double* u = b.u;
    double* index = b.extra;
    const std::size_t count = b.count;
    vec::sincos(phi, sn, cs, count);
    wave::decay(-4.0, b.k0, count, index);
    for (std::size_t j = 0; j < count; ++j) {
        const double mod = (3.0 * index[j]) * (2.0 * sn[j] * cs[j]);
        u[j] = phi[j] + mod;
    }
    vec::sin(u, u, count);
    for (std::size_t j = 0; j < count; ++j) u[j] = 1.2 * u[j];
    vec::tanh(u, v, count);
}

}  // namespace dovrel
