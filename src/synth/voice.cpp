// Voice generator. Sample k of an n-sample event lies at t_k = k / 44100 s.
//
// Phase paths, per frequency f with stored carrier P (radians):
//   plain:      phi_k = P + (k + 1) * 2pi * f / 44100
//   modulated:  psi_k = V + k * 2pi * rate / 44100          (vibrato, stored V)
//               delta_k = D + k * 2pi * 0.5 / 44100          (drift, stored D)
//               m_k = 1 + depth_v * sin(psi_k) + depth_d * sin(delta_k)
//               phi_k = P + sum_{j<=k} 2pi * f * m_j / 44100  (running sum)
// After the event the last phi, psi and delta are stored reduced into [0, 2pi).
//
// Each pass is computed in blocks of BLOCK samples: the running phase sum is sequential, the
// waveform (sin, tanh, quantisation) is evaluated over the whole block with vec::*. sin(2phi)
// and the higher harmonics come from sin and cos of phi by the double-angle and addition
// formulas, which agree with direct evaluation to a few units in the last place.

#include "synth/voice.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>

#include "common/constants.hpp"
#include "synth/slow_sine.hpp"
#include "synth/vecmath.hpp"
#include "synth/work_pool.hpp"

namespace dovrel {

namespace {

constexpr std::size_t BLOCK = SlowSine::BLOCK;
constexpr double RATE = SAMPLE_RATE;

// Nearest multiple of 1/steps, halves to even: adding and removing 1.5 * 2^52 rounds in the
// current (round-to-nearest-even) mode; exact for |x| < 2^51.
inline double quantise(double w, double steps) {
    constexpr double MAGIC = 6755399441055744.0;
    const double x = steps * w;
    return ((x + MAGIC) - MAGIC) / steps;
}

// Default envelope: 441-sample linear attack and release, shortened to half a short note.
constexpr std::size_t DEFAULT_RAMP = 441;
// pad and strings: fixed attack and release lengths, overlapping on short notes.
constexpr std::size_t PAD_RAMP = 35280;      // 0.8 s
constexpr std::size_t STRINGS_RAMP = 26460;  // 0.6 s
// rhodes, pluck, glass: decay curve with a short onset ramp.
constexpr std::size_t RHODES_ONSET = 220;  // 5 ms
constexpr std::size_t PLUCK_ONSET = 132;   // 3 ms
constexpr std::size_t GLASS_ONSET = 88;    // 2 ms

// Past these sample indices the pluck and bass noise is below 1e-24 in magnitude. Adding it
// would change no sample beyond double rounding, so no more noise is drawn there.
constexpr double NOISE_FLOOR = 1e-24;
const std::size_t BASS_NOISE_END =
    static_cast<std::size_t>(std::ceil(500.0 * std::log(0.08 / NOISE_FLOOR))) + 1;
const std::size_t PLUCK_NOISE_END =
    static_cast<std::size_t>(std::ceil(RATE * std::log(0.3 / NOISE_FLOOR) / 80.0)) + 1;

std::size_t noise_end(Instrument inst) {
    if (inst == Instrument::bass) return BASS_NOISE_END;
    if (inst == Instrument::pluck) return PLUCK_NOISE_END;
    return 0;
}

double amplitude_base(Instrument inst) {
    return (inst == Instrument::pad || inst == Instrument::strings) ? 0.2 : 0.4;
}

double linear_ramps(std::size_t n, std::size_t k, std::size_t ramp) {
    // Attack wins where attack and release overlap.
    if (k < ramp) return static_cast<double>(k) / static_cast<double>(ramp);
    if (k + ramp > n) return static_cast<double>(n - k) / static_cast<double>(ramp);
    return 1.0;
}

struct Scratch {
    std::array<double, BLOCK> a, b, c, d, e, phi;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// Fills env[0..count) for samples k0 ... k0 + count - 1 of an n-sample event.
void envelope_block(Instrument inst, std::size_t n, std::size_t k0, std::size_t count,
                    double* env) {
    switch (inst) {
        case Instrument::pad:
        case Instrument::strings: {
            const std::size_t ramp = inst == Instrument::pad ? PAD_RAMP : STRINGS_RAMP;
            for (std::size_t j = 0; j < count; ++j) env[j] = linear_ramps(n, k0 + j, ramp);
            return;
        }
        case Instrument::rhodes:
        case Instrument::pluck:
        case Instrument::glass: {
            const double rate = inst == Instrument::rhodes  ? -2.0
                                : inst == Instrument::pluck ? -3.0
                                                            : -0.8;
            const std::size_t onset = inst == Instrument::rhodes  ? RHODES_ONSET
                                      : inst == Instrument::pluck ? PLUCK_ONSET
                                                                  : GLASS_ONSET;
            for (std::size_t j = 0; j < count; ++j)
                env[j] = rate * (static_cast<double>(k0 + j) / RATE);
            vec::exp(env, env, count);
            if (inst == Instrument::rhodes)
                for (std::size_t j = 0; j < count; ++j) env[j] = 0.3 + 0.7 * env[j];
            for (std::size_t j = 0; j < count && k0 + j < onset; ++j)
                env[j] = env[j] * (static_cast<double>(k0 + j) / static_cast<double>(onset));
            return;
        }
        default: {
            const std::size_t ramp = std::min(DEFAULT_RAMP, n / 2);
            if (ramp == 0) {
                std::fill(env, env + count, 1.0);
                return;
            }
            for (std::size_t j = 0; j < count; ++j) env[j] = linear_ramps(n, k0 + j, ramp);
            return;
        }
    }
}

// exp(rate * t_k) over a block.
void decay_block(double rate, std::size_t k0, std::size_t count, double* out) {
    for (std::size_t j = 0; j < count; ++j) out[j] = rate * (static_cast<double>(k0 + j) / RATE);
    vec::exp(out, out, count);
}

// m[j] += depth * sin(start + (k0 + j) * 2pi * rate / 44100) for a block, from one table per
// modulation rate of the instruments.
void add_slow_sine(double start, double rate, double depth, std::size_t k0, std::size_t count,
                   double* m) {
    static const std::vector<SlowSine> tables = [] {
        std::vector<SlowSine> out{SlowSine(TWO_PI * DRIFT_RATE / RATE)};
        for (const InstMod& row : _INST_MOD)
            if (row.vibrato_rate > 0.0) out.emplace_back(TWO_PI * row.vibrato_rate / RATE);
        return out;
    }();
    const double step = TWO_PI * rate / RATE;
    for (const SlowSine& t : tables)
        if (t.step() == step) {
            t.add(start + static_cast<double>(k0) * step, depth, count, m);
            return;
        }
}

// One pass of one frequency through an event, block by block.
class VoicePass {
  public:
    VoicePass(Instrument inst, double freq, std::size_t n, const PhaseAccum& pa)
        : inst_(inst), mod_(inst_mod(inst)), f_(freq), n_(n) {
        carrier_start_ = PhaseAccum::read(pa.carrier, freq);
        acc_ = carrier_start_;
        vib_start_ = PhaseAccum::read(pa.vibrato, freq);
        drift_start_ = PhaseAccum::read(pa.drift, freq);
        if (inst == Instrument::strings) {
            constexpr std::array<double, 3> CENTS{-8.0, 0.0, 8.0};
            for (std::size_t i = 0; i < 3; ++i) {
                copy_freq_[i] = freq * std::pow(2.0, CENTS[i] / 1200.0);
                copy_harmonics_[i] = saw_harmonics(copy_freq_[i]);
            }
        }
    }

    // contrib[j] = amp * v * env[j] for samples k0 ... k0 + count - 1.
    void block(std::size_t k0, std::size_t count, double amp, const double* env,
               const double* noise, double* contrib) {
        Scratch& s = scratch();
        phases(k0, count, s);
        double* v = s.a.data();
        waveform(k0, count, noise, s, v);
        for (std::size_t j = 0; j < count; ++j) contrib[j] = amp * v[j] * env[j];
    }

    void store(PhaseAccum& pa) const {
        pa.carrier[f_] = wrap_phase(last_phi_);
        if (mod_.modulated()) {
            const double last = static_cast<double>(n_ - 1);
            pa.vibrato[f_] = wrap_phase(vib_start_ + last * TWO_PI * mod_.vibrato_rate / RATE);
            pa.drift[f_] = wrap_phase(drift_start_ + last * TWO_PI * DRIFT_RATE / RATE);
        }
    }

  private:
    void phases(std::size_t k0, std::size_t count, Scratch& s) {
        double* phi = s.phi.data();
        if (!mod_.modulated()) {
            for (std::size_t j = 0; j < count; ++j)
                phi[j] = carrier_start_ + static_cast<double>(k0 + j + 1) * TWO_PI * f_ / RATE;
        } else {
            double* m = s.b.data();
            std::fill(m, m + count, 1.0);
            if (mod_.vibrato_depth > 0.0)
                add_slow_sine(vib_start_, mod_.vibrato_rate, mod_.vibrato_depth, k0, count, m);
            if (mod_.drift_depth > 0.0)
                add_slow_sine(drift_start_, DRIFT_RATE, mod_.drift_depth, k0, count, m);
            // Running sum of the increments, taken two at a time so that the chain of
            // dependent additions is half as long; the same sum up to rounding.
            const double step = TWO_PI * f_ / RATE;
            double acc = acc_;
            std::size_t j = 0;
            for (; j + 1 < count; j += 2) {
                const double d0 = step * m[j];
                const double d1 = step * m[j + 1];
                phi[j] = acc + d0;
                acc += d0 + d1;
                phi[j + 1] = acc;
            }
            if (j < count) {
                acc += step * m[j];
                phi[j] = acc;
            }
            acc_ = acc;
        }
        last_phi_ = phi[count - 1];
    }

    void waveform(std::size_t k0, std::size_t count, const double* noise, Scratch& s, double* v) {
        const double* phi = s.phi.data();
        double* sn = s.b.data();
        double* cs = s.c.data();
        double* u = s.d.data();
        switch (inst_) {
            case Instrument::strings: {
                std::fill(u, u + count, 0.0);
                for (std::size_t i = 0; i < 3; ++i) {
                    double* saw = s.e.data();
                    std::fill(saw, saw + count, 0.0);
                    if (copy_harmonics_[i] > 0) {
                        for (std::size_t j = 0; j < count; ++j)
                            sn[j] = carrier_start_ +
                                    static_cast<double>(k0 + j + 1) * TWO_PI * copy_freq_[i] / RATE;
                        vec::sincos(sn, sn, cs, count);
                        for (std::size_t j = 0; j < count; ++j) {
                            // sin(h x) by the recurrence s_{h+1} = 2 cos x s_h - s_{h-1}.
                            const double twice_cos = 2.0 * cs[j];
                            double prev = 0.0;
                            double cur = sn[j];
                            double sum = cur;
                            for (int h = 2; h <= copy_harmonics_[i]; ++h) {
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
                for (std::size_t j = 0; j < count; ++j) u[j] = 1.3 * (u[j] / 3.0);
                vec::tanh(u, v, count);
                for (std::size_t j = 0; j < count; ++j) v[j] = quantise(v[j], 2048.0);
                return;
            }
            case Instrument::rhodes: {
                vec::sincos(phi, sn, cs, count);
                double* index = s.e.data();
                decay_block(-4.0, k0, count, index);
                for (std::size_t j = 0; j < count; ++j) {
                    const double mod = (3.0 * index[j]) * (2.0 * sn[j] * cs[j]);
                    u[j] = phi[j] + mod;
                }
                vec::sin(u, u, count);
                for (std::size_t j = 0; j < count; ++j) u[j] = 1.2 * u[j];
                vec::tanh(u, v, count);
                return;
            }
            case Instrument::glass: {
                for (std::size_t j = 0; j < count; ++j) u[j] = 1.414 * phi[j];
                vec::sin(u, u, count);
                double* decay = s.e.data();
                decay_block(-1.5, k0, count, decay);
                for (std::size_t j = 0; j < count; ++j) u[j] = phi[j] + u[j] * 2.0 * decay[j];
                vec::sin(u, v, count);
                return;
            }
            case Instrument::pluck: {
                vec::sincos(phi, sn, cs, count);
                for (std::size_t j = 0; j < count; ++j) {
                    const double s1 = sn[j];
                    const double s2 = 2.0 * s1 * cs[j];
                    const double s3 = s1 * (3.0 - 4.0 * s1 * s1);
                    u[j] = s1 + 0.3 * s2 + 0.1 * s3;
                }
                if (noise != nullptr) {
                    double* decay = s.e.data();
                    decay_block(-80.0, k0, count, decay);
                    for (std::size_t j = 0; j < count; ++j) u[j] = u[j] + noise[j] * decay[j] * 0.3;
                }
                for (std::size_t j = 0; j < count; ++j) u[j] = 1.5 * u[j];
                vec::tanh(u, v, count);
                return;
            }
            case Instrument::bass: {
                vec::sincos(phi, sn, cs, count);
                for (std::size_t j = 0; j < count; ++j) {
                    const double s1 = sn[j];
                    const double c1 = cs[j];
                    const double s2 = 2.0 * s1 * c1;
                    const double c2 = (c1 - s1) * (c1 + s1);
                    const double s3 = s2 * c1 + c2 * s1;
                    const double s4 = 2.0 * s2 * c2;
                    const double c4 = (c2 - s2) * (c2 + s2);
                    const double s5 = s4 * c1 + c4 * s1;
                    u[j] = s1 + 0.5 * s2 + 0.35 * s3 + 0.2 * s4 + 0.1 * s5;
                }
                if (noise != nullptr) {
                    double* decay = s.e.data();
                    for (std::size_t j = 0; j < count; ++j)
                        decay[j] = -static_cast<double>(k0 + j) / 500.0;
                    vec::exp(decay, decay, count);
                    for (std::size_t j = 0; j < count; ++j)
                        u[j] = u[j] + 0.08 * noise[j] * decay[j];
                }
                for (std::size_t j = 0; j < count; ++j) u[j] = 1.2 * u[j];
                vec::tanh(u, v, count);
                for (std::size_t j = 0; j < count; ++j) v[j] = quantise(v[j], 1024.0);
                return;
            }
            default: {  // lead and pad
                vec::sincos(phi, sn, cs, count);
                for (std::size_t j = 0; j < count; ++j) {
                    const double s1 = sn[j];
                    u[j] = 1.5 * (s1 + 0.2 * (2.0 * s1 * cs[j]));
                }
                vec::tanh(u, v, count);
                for (std::size_t j = 0; j < count; ++j) v[j] = quantise(v[j], 1024.0);
                return;
            }
        }
    }

    Instrument inst_;
    const InstMod& mod_;
    double f_;
    std::size_t n_;
    double carrier_start_ = 0.0;
    double acc_ = 0.0;
    double vib_start_ = 0.0;
    double drift_start_ = 0.0;
    double last_phi_ = 0.0;
    std::array<double, 3> copy_freq_{};
    std::array<int, 3> copy_harmonics_{};
};

void render_drums(std::span<const std::string> names, std::span<double> out, PhaseAccum& pa,
                  Random& rng) {
    const std::size_t n = out.size();
    Scratch& s = scratch();
    for (const std::string& name : names) {
        if (name == "K") {
            // f_k = 40 + 110 exp(-30 t_k) Hz, phase summed from the track's kick phase,
            // amplitude exp(-15 t_k).
            double acc = pa.kick;
            double last = acc;
            for (std::size_t k0 = 0; k0 < n; k0 += BLOCK) {
                const std::size_t count = std::min(BLOCK, n - k0);
                double* sweep = s.a.data();
                double* amp = s.b.data();
                double* phi = s.phi.data();
                decay_block(-30.0, k0, count, sweep);
                decay_block(-15.0, k0, count, amp);
                for (std::size_t j = 0; j < count; ++j) {
                    const double f = 40.0 + 110.0 * sweep[j];
                    acc += TWO_PI * f / RATE;
                    phi[j] = acc;
                }
                last = phi[count - 1];
                vec::sin(phi, phi, count);
                for (std::size_t j = 0; j < count; ++j) out[k0 + j] += phi[j] * amp[j];
            }
            pa.kick = wrap_phase(last);
        } else if (name == "S") {
            // Uniform noise in [-1, 1) times exp(-40 t_k) times 0.35.
            for (std::size_t k0 = 0; k0 < n; k0 += BLOCK) {
                const std::size_t count = std::min(BLOCK, n - k0);
                double* noise = s.a.data();
                double* decay = s.b.data();
                rng.fill_uniform(std::span<double>(noise, count), -1.0, 1.0);
                decay_block(-40.0, k0, count, decay);
                for (std::size_t j = 0; j < count; ++j) out[k0 + j] += noise[j] * decay[j] * 0.35;
            }
        }
    }
}

void render_pitched(Instrument inst, std::span<const double> freqs, std::span<double> out,
                    PhaseAccum& pa, Random& rng, WorkPool* pool) {
    const std::size_t n = out.size();
    const double amp = amplitude_base(inst) / static_cast<double>(freqs.size());

    // A frequency written twice plays twice, the second pass starting where the first ended,
    // so passes go in rounds: round r holds the r-th occurrence of each frequency.
    std::vector<std::vector<double>> rounds;
    {
        std::map<double, std::size_t> seen;
        for (double f : freqs) {
            const std::size_t r = seen[f]++;
            if (rounds.size() <= r) rounds.emplace_back();
            rounds[r].push_back(f);
        }
    }

    const std::size_t noisy_until = std::min(n, noise_end(inst));
    std::vector<double> env(std::min(n, BLOCK));
    for (const std::vector<double>& round : rounds) {
        std::vector<VoicePass> passes;
        passes.reserve(round.size());
        for (double f : round) passes.emplace_back(inst, f, n, pa);
        const std::size_t voices = passes.size();
        std::vector<double> contrib(voices * BLOCK);
        std::vector<double> noise(noisy_until > 0 ? voices * BLOCK : 0);
        for (std::size_t k0 = 0; k0 < n; k0 += BLOCK) {
            const std::size_t count = std::min(BLOCK, n - k0);
            envelope_block(inst, n, k0, count, env.data());
            const bool noisy = k0 < noisy_until;
            if (noisy)
                for (std::size_t v = 0; v < voices; ++v)
                    rng.fill_uniform(std::span<double>(noise.data() + v * BLOCK, count), -1.0, 1.0);
            auto one = [&](std::size_t v) {
                passes[v].block(k0, count, amp, env.data(),
                                noisy ? noise.data() + v * BLOCK : nullptr,
                                contrib.data() + v * BLOCK);
            };
            if (pool != nullptr && voices > 1)
                pool->parallel_for(voices, one, /*leaf=*/true);
            else
                for (std::size_t v = 0; v < voices; ++v) one(v);
            for (std::size_t v = 0; v < voices; ++v) {
                const double* c = contrib.data() + v * BLOCK;
                double* o = out.data() + k0;
                for (std::size_t j = 0; j < count; ++j) o[j] += c[j];
            }
        }
        for (const VoicePass& p : passes) p.store(pa);
    }
}

}  // namespace

double wrap_phase(double phase) {
    double r = std::fmod(phase, TWO_PI);
    if (r < 0.0) r += TWO_PI;
    if (r >= TWO_PI) r = 0.0;
    return r;
}

int saw_harmonics(double freq) {
    int h = 0;
    while (h < 8 && static_cast<double>(h + 1) * freq <= RATE / 2.0) ++h;
    return h;
}

double envelope_at(Instrument inst, std::size_t n, std::size_t k) {
    double v = 0.0;
    envelope_block(inst, n, k, 1, &v);
    return v;
}

void render_event(Instrument inst, std::span<const double> freqs,
                  std::span<const std::string> names, std::span<double> out,
                  PhaseAccum& phase_accum, Random& rng, WorkPool* pool) {
    if (out.empty()) return;  // a zero-length event leaves the memory as it was
    if (inst == Instrument::drum) {
        render_drums(names, out, phase_accum, rng);
        return;
    }
    if (freqs.empty()) return;  // rest
    render_pitched(inst, freqs, out, phase_accum, rng, pool);
}

std::vector<double> generate_samples(std::span<const double> freqs, std::size_t num_samples,
                                     PhaseAccum& phase_accum, std::span<const std::string> names,
                                     std::string_view track_name, Random& rng) {
    std::vector<double> out(num_samples, 0.0);
    render_event(_detect_instrument(names, track_name), freqs, names, out, phase_accum, rng);
    return out;
}

}  // namespace dovrel
