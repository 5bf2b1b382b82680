// Glass, an FM bell: M_k = 2 exp(-1.5 t_k) sin(1.414 phi_k), v_k = sin(phi_k + M_k); no
// saturation, no quantisation.

#include "synth/voice_table.hpp"

namespace dovrel {

void glass_waveform(const wave::Block& b, double* v) {
    for (std::size_t j = 0; j < b.count; ++j) b.u[j] = 1.414 * b.phi[j];
    vec::sin(b.u, b.u, b.count);
    double* decay = b.extra;
    wave::decay(-1.5, b.k0, b.count, decay);
    for (std::size_t j = 0; j < b.count; ++j) b.u[j] = b.phi[j] + b.u[j] * 2.0 * decay[j];
    vec::sin(b.u, v, b.count);
}

}  // namespace dovrel
