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
// Each pass is computed in blocks of BLOCK samples: the running phase sum is sequential, then
// the voice's waveform (synth/voices/) turns the block's phases into values, and its amplitude
// and envelope (the voice's row in VOICES) scale them. The waveform, the costly part, runs on
// several blocks and voices at once, so that even a track of single notes uses every thread.
// The renderer reads every property of a voice from its row; nothing here names a voice.

#include "synth/voice.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>

#include "common/constants.hpp"
#include "synth/slow_sine.hpp"
#include "synth/vecmath.hpp"
#include "synth/waveform.hpp"
#include "synth/work_pool.hpp"

namespace dovrel {

namespace {

constexpr std::size_t BLOCK = wave::BLOCK;
constexpr double RATE = wave::RATE;

double linear_ramps(std::size_t n, std::size_t k, std::size_t ramp) {
    // Attack wins where attack and release overlap.
    if (k < ramp) return static_cast<double>(k) / static_cast<double>(ramp);
    if (k + ramp > n) return static_cast<double>(n - k) / static_cast<double>(ramp);
    return 1.0;
}

struct Scratch {
    std::array<double, BLOCK> a, b, c, d, e, phi;
};

// The blocks of one note that are shaped side by side: about this many blocks times voices, at
// least one block. Enough to keep two or more threads busy on a single note, few enough that
// the phases and contributions of a chord of thousands of notes stay small.
constexpr std::size_t SHAPED_TOGETHER = 32;

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// Fills env[0..count) for samples k0 ... k0 + count - 1 of an n-sample event.
void envelope_block(const Envelope& shape, std::size_t n, std::size_t k0, std::size_t count,
                    double* env) {
    switch (shape.shape) {
        case EnvelopeShape::edges: {
            const std::size_t ramp = std::min(shape.ramp, n / 2);
            if (ramp == 0) {
                std::fill(env, env + count, 1.0);
                return;
            }
            for (std::size_t j = 0; j < count; ++j) env[j] = linear_ramps(n, k0 + j, ramp);
            return;
        }
        case EnvelopeShape::swell:
            for (std::size_t j = 0; j < count; ++j) env[j] = linear_ramps(n, k0 + j, shape.ramp);
            return;
        case EnvelopeShape::decay: {
            wave::decay(shape.rate, k0, count, env);
            for (std::size_t j = 0; j < count; ++j) env[j] = shape.floor + shape.scale * env[j];
            for (std::size_t j = 0; j < count && k0 + j < shape.ramp; ++j)
                env[j] = env[j] * (static_cast<double>(k0 + j) / static_cast<double>(shape.ramp));
            return;
        }
    }
}

// m[j] += depth * sin(start + (k0 + j) * 2pi * rate / 44100) for a block, from one table per
// modulation rate of the voices.
void add_slow_sine(double start, double rate, double depth, std::size_t k0, std::size_t count,
                   double* m) {
    static const std::vector<SlowSine> tables = [] {
        std::vector<SlowSine> out{SlowSine(TWO_PI * DRIFT_RATE / RATE)};
        for (const Voice& voice : VOICES)
            if (voice.mod.vibrato_rate > 0.0)
                out.emplace_back(TWO_PI * voice.mod.vibrato_rate / RATE);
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
    VoicePass(const Voice& voice, double freq, std::size_t n, const PhaseAccum& pa)
        : voice_(voice), mod_(voice.mod), f_(freq), n_(n) {
        carrier_start_ = PhaseAccum::read(pa.carrier, freq);
        acc_ = carrier_start_;
        vib_start_ = PhaseAccum::read(pa.vibrato, freq);
        drift_start_ = PhaseAccum::read(pa.drift, freq);
    }

    // The carrier phases of samples k0 ... k0 + count - 1 into phi. Blocks come in order: the
    // phase is a running sum.
    void phases(std::size_t k0, std::size_t count, double* phi) {
        if (!mod_.modulated()) {
            for (std::size_t j = 0; j < count; ++j)
                phi[j] = carrier_start_ + static_cast<double>(k0 + j + 1) * TWO_PI * f_ / RATE;
        } else {
            double* m = scratch().b.data();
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

    // contrib[j] = amp * v * env[j] for samples k0 ... k0 + count - 1, from their phases. Any
    // thread, any order of blocks.
    void shape(std::size_t k0, std::size_t count, double amp, const double* env,
               const double* noise, const double* phi, double* contrib) const {
        Scratch& s = scratch();
        double* v = s.a.data();
        const wave::Block in{phi,        k0,         count,      noise,     f_, carrier_start_,
                             s.b.data(), s.c.data(), s.d.data(), s.e.data()};
        voice_.waveform(in, v);
        for (std::size_t j = 0; j < count; ++j) contrib[j] = amp * v[j] * env[j];
    }

    // The last phase of the event without the samples before it: the running sum of the
    // increments in closed form, sum_j sin(a + j s) = sin(a + (n - 1) s / 2) sin(n s / 2) /
    // sin(s / 2) for each modulation. It differs from the sum taken sample by sample by its
    // rounding only, some n units in the last place of the phase at most.
    void skip_modulated() {
        const double n = static_cast<double>(n_);
        auto sines = [n](double start, double rate) {
            const double s = TWO_PI * rate / RATE;
            return std::sin(start + (n - 1.0) * s / 2.0) * std::sin(n * s / 2.0) /
                   std::sin(s / 2.0);
        };
        double m = n;
        if (mod_.vibrato_depth > 0.0)
            m += mod_.vibrato_depth * sines(vib_start_, mod_.vibrato_rate);
        if (mod_.drift_depth > 0.0) m += mod_.drift_depth * sines(drift_start_, DRIFT_RATE);
        last_phi_ = carrier_start_ + TWO_PI * f_ / RATE * m;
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
    const Voice& voice_;
    const InstMod& mod_;
    double f_;
    std::size_t n_;
    double carrier_start_ = 0.0;
    double acc_ = 0.0;
    double vib_start_ = 0.0;
    double drift_start_ = 0.0;
    double last_phi_ = 0.0;
};

// The kick's phases of samples k0 ... k0 + count - 1, summed on from `acc` (left at the last);
// `sweep` is room for a block.
void kick_phases(std::size_t k0, std::size_t count, double& acc, double* sweep, double* phi) {
    wave::decay(-30.0, k0, count, sweep);
    for (std::size_t j = 0; j < count; ++j) {
        const double f = 40.0 + 110.0 * sweep[j];
        acc += TWO_PI * f / RATE;
        phi[j] = acc;
    }
}

// The passes of a chord in rounds: round r holds the r-th occurrence of each frequency, so a
// frequency written twice plays twice, the second pass starting where the first ended.
std::vector<std::vector<double>> pass_rounds(std::span<const double> freqs) {
    std::vector<std::vector<double>> rounds;
    std::map<double, std::size_t> seen;
    for (double f : freqs) {
        const std::size_t r = seen[f]++;
        if (rounds.size() <= r) rounds.emplace_back();
        rounds[r].push_back(f);
    }
    return rounds;
}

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
                double* amp = s.b.data();
                double* phi = s.phi.data();
                kick_phases(k0, count, acc, s.a.data(), phi);
                wave::decay(-15.0, k0, count, amp);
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
                wave::decay(-40.0, k0, count, decay);
                for (std::size_t j = 0; j < count; ++j) out[k0 + j] += noise[j] * decay[j] * 0.35;
            }
        }
    }
}

void render_pitched(const Voice& voice, std::span<const double> freqs, std::span<double> out,
                    PhaseAccum& pa, Random& rng, WorkPool* pool) {
    const std::size_t n = out.size();
    const double amp = voice.amplitude / static_cast<double>(freqs.size());

    const std::vector<std::vector<double>> rounds = pass_rounds(freqs);

    const std::size_t noisy_until = std::min(n, voice.noise_samples);
    const std::size_t blocks = (n + BLOCK - 1) / BLOCK;
    for (const std::vector<double>& round : rounds) {
        std::vector<VoicePass> passes;
        passes.reserve(round.size());
        for (double f : round) passes.emplace_back(voice, f, n, pa);
        const std::size_t voices = passes.size();
        // Blocks go in groups. A group's envelopes, phases and noise are made first, block after
        // block and voice after voice, as the running sums and the source require; then every
        // block of every voice is shaped, on any thread; then each block's voices are added in
        // voice order. Every sample is the same arithmetic whatever the threads.
        const std::size_t group = std::clamp<std::size_t>(SHAPED_TOGETHER / voices, 1, blocks);
        std::vector<double> env(group * BLOCK);
        std::vector<double> phi(group * voices * BLOCK);
        std::vector<double> contrib(group * voices * BLOCK);
        std::vector<double> noise(noisy_until > 0 ? group * voices * BLOCK : 0);
        for (std::size_t first = 0; first < blocks; first += group) {
            const std::size_t in_group = std::min(group, blocks - first);
            for (std::size_t b = 0; b < in_group; ++b) {
                const std::size_t k0 = (first + b) * BLOCK;
                const std::size_t count = std::min(BLOCK, n - k0);
                envelope_block(voice.envelope, n, k0, count, env.data() + b * BLOCK);
                for (std::size_t v = 0; v < voices; ++v)
                    passes[v].phases(k0, count, phi.data() + (b * voices + v) * BLOCK);
                if (k0 < noisy_until)
                    for (std::size_t v = 0; v < voices; ++v)
                        rng.fill_uniform(
                            std::span<double>(noise.data() + (b * voices + v) * BLOCK, count), -1.0,
                            1.0);
            }
            auto one = [&](std::size_t item) {
                const std::size_t b = item / voices;
                const std::size_t k0 = (first + b) * BLOCK;
                const std::size_t at = item * BLOCK;
                passes[item % voices].shape(k0, std::min(BLOCK, n - k0), amp,
                                            env.data() + b * BLOCK,
                                            k0 < noisy_until ? noise.data() + at : nullptr,
                                            phi.data() + at, contrib.data() + at);
            };
            const std::size_t items = in_group * voices;
            if (pool != nullptr && items > 1)
                pool->parallel_for(items, one, /*leaf=*/true);
            else
                for (std::size_t item = 0; item < items; ++item) one(item);
            for (std::size_t b = 0; b < in_group; ++b) {
                const std::size_t k0 = (first + b) * BLOCK;
                const std::size_t count = std::min(BLOCK, n - k0);
                double* o = out.data() + k0;
                for (std::size_t v = 0; v < voices; ++v) {
                    const double* c = contrib.data() + (b * voices + v) * BLOCK;
                    for (std::size_t j = 0; j < count; ++j) o[j] += c[j];
                }
            }
        }
        for (const VoicePass& p : passes) p.store(pa);
    }
}

}  // namespace

void skip_draws(Random& rng, std::size_t count);

namespace {

void skip_drums(std::span<const std::string> names, std::size_t n, PhaseAccum& pa, Random& rng,
                bool exact) {
    Scratch& s = scratch();
    for (const std::string& name : names) {
        if (name == "K") {
            double acc = pa.kick;
            if (exact) {
                for (std::size_t k0 = 0; k0 < n; k0 += BLOCK)
                    kick_phases(k0, std::min(BLOCK, n - k0), acc, s.a.data(), s.phi.data());
            } else {
                // The sweep's sum in closed form: sum_k exp(-30 k / 44100) is geometric.
                const double decays =
                    std::expm1(-30.0 * static_cast<double>(n) / RATE) / std::expm1(-30.0 / RATE);
                acc += TWO_PI / RATE * (40.0 * static_cast<double>(n) + 110.0 * decays);
            }
            pa.kick = wrap_phase(acc);
        } else if (name == "S") {
            skip_draws(rng, n);
        }
    }
}

void skip_pitched(const Voice& voice, std::span<const double> freqs, std::size_t n, PhaseAccum& pa,
                  Random& rng, bool exact) {
    // The noise of the first noise_samples samples is drawn in whole blocks, per voice.
    const std::size_t noisy_until = std::min(n, voice.noise_samples);
    const std::size_t noise_draws = std::min(n, (noisy_until + BLOCK - 1) / BLOCK * BLOCK);
    double* phi = scratch().phi.data();
    for (const std::vector<double>& round : pass_rounds(freqs)) {
        for (double f : round) {
            VoicePass pass(voice, f, n, pa);
            if (voice.mod.modulated() && exact) {
                // A running sum: its rounding is replayed block by block.
                for (std::size_t k0 = 0; k0 < n; k0 += BLOCK)
                    pass.phases(k0, std::min(BLOCK, n - k0), phi);
            } else if (voice.mod.modulated()) {
                pass.skip_modulated();
            } else {
                pass.phases(n - 1, 1, phi);  // a ramp: the last phase alone
            }
            pass.store(pa);
        }
        skip_draws(rng, noise_draws * round.size());
    }
}

}  // namespace

double wrap_phase(double phase) {
    double r = std::fmod(phase, TWO_PI);
    if (r < 0.0) r += TWO_PI;
    if (r >= TWO_PI) r = 0.0;
    return r;
}

double envelope_at(Instrument inst, std::size_t n, std::size_t k) {
    double v = 0.0;
    envelope_block(inst.voice().envelope, n, k, 1, &v);
    return v;
}

void render_event(Instrument inst, std::span<const double> freqs,
                  std::span<const std::string> names, std::span<double> out,
                  PhaseAccum& phase_accum, Random& rng, WorkPool* pool) {
    if (out.empty()) return;  // a zero-length event leaves the memory as it was
    if (inst.is_drum()) {
        render_drums(names, out, phase_accum, rng);
        return;
    }
    if (freqs.empty()) return;  // rest
    render_pitched(inst.voice(), freqs, out, phase_accum, rng, pool);
}

std::vector<double> generate_samples(std::span<const double> freqs, std::size_t num_samples,
                                     PhaseAccum& phase_accum, std::span<const std::string> names,
                                     std::string_view track_name, Random& rng) {
    std::vector<double> out(num_samples, 0.0);
    render_event(_detect_instrument(names, track_name), freqs, names, out, phase_accum, rng);
    return out;
}

void skip_draws(Random& rng, std::size_t count) {
    std::array<double, BLOCK> drop;
    for (std::size_t done = 0; done < count; done += BLOCK)
        rng.fill_uniform(std::span<double>(drop.data(), std::min(BLOCK, count - done)), 0.0, 1.0);
}

void skip_event(Instrument inst, std::span<const double> freqs, std::span<const std::string> names,
                std::size_t num_samples, PhaseAccum& phase_accum, Random& rng, SkipPhases how) {
    if (num_samples == 0) return;
    if (inst.is_drum()) {
        skip_drums(names, num_samples, phase_accum, rng,
                   how == SkipPhases::exact || num_samples > CLOSED_FORM_SAMPLES);
        return;
    }
    if (freqs.empty()) return;
    skip_pitched(inst.voice(), freqs, num_samples, phase_accum, rng,
                 how == SkipPhases::exact || num_samples > CLOSED_FORM_SAMPLES);
}

}  // namespace dovrel
