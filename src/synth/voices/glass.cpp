// Glass, an FM bell: M_k = 2 exp(-1.5 t_k) sin(1.414 phi_k), v_k = sin(phi_k + M_k); no
// saturation, no quantisation.

#include "synth/voice_table.hpp"

namespace dovrel {

void glass_waveform(const wave::Block& b, double* v) {
    const double* phi = b.phi;
    double* u = b.u;
    const std::size_t count = b.count;
    for (std::size_t j = 0; j < count; ++j) u[j] = 1.414 * phi[j];
    vec::sin(u, u, count);
    double* decay = b.extra;
    wave::decay(-1.5, b.k0, count, decay);
    for (std::size_t j = 0; j < count; ++j) u[j] = phi[j] + u[j] * 2.0 * decay[j];
    vec::sin(u, v, count);
}

}  // namespace dovrel
