// Strings, a detuned ensemble: for each detune x of -8, 0 and +8 cents,
//   f_x = f 2^(x / 1200),   theta_k = P + (k + 1) 2pi f_x / 44100   (P the stored carrier phase)
//   s_k = sum over h = 1 ... H of sin(h theta_k) / h,   H the harmonics up to 22050 Hz, at most 8
// then u = (s_-8 + s_0 + s_+8) / 3, v = tanh(1.3 u) in 2048 steps. The copies keep no phase of
// their own: every event starts all three from P. sin(h x) comes from the recurrence
// s_(h+1) = 2 cos x s_h - s_(h-1).

#include <algorithm>
#include <array>
#include <cmath>

#include "synth/voice.hpp"
#include "synth/voice_table.hpp"

namespace dovrel {

int saw_harmonics(double freq) {
    int h = 0;
    while (h < 8 && static_cast<double>(h + 1) * freq <= wave::RATE / 2.0) ++h;
    return h;
}

void strings_waveform(const wave::Block& b, double* v) {
    constexpr std::array<double, 3> CENTS{-8.0, 0.0, 8.0};
    double* sn = b.sin_phi;
    double* cs = b.cos_phi;
    double* u = b.u;
    double* saw = b.extra;
    const std::size_t count = b.count;
    std::fill(u, u + count, 0.0);
    for (double cents : CENTS) {
        const double copy_freq = b.freq * std::pow(2.0, cents / 1200.0);
        const int harmonics = saw_harmonics(copy_freq);
        std::fill(saw, saw + count, 0.0);
        if (harmonics > 0) {
            for (std::size_t j = 0; j < count; ++j)
                sn[j] = b.carrier_start +
                        static_cast<double>(b.k0 + j + 1) * TWO_PI * copy_freq / wave::RATE;
            vec::sincos(sn, sn, cs, count);
            for (std::size_t j = 0; j < count; ++j) {
                const double twice_cos = 2.0 * cs[j];
                double prev = 0.0;
                double cur = sn[j];
                double sum = cur;
                for (int h = 2; h <= harmonics; ++h) {
                    const double next = twice_cos * cur - prev;
                    prev = cur;
                    cur = next;
                    sum += cur / h;
                }
                saw[j] = sum;
            }
        }
        for (std::size_t j = 0; j < count; ++j) u[j] += saw[j];
    }
    for (std::size_t j = 0; j < count; ++j) u[j] = u[j] / 3.0;
    wave::saturate(b, 1.3, v);
    wave::quantise(b, 2048.0, v);
}

}  // namespace dovrel
