#pragma once
// Helpers shared by the engine tests: hand-built events, scripted random sources and a
// straightforward per-sample model of one voice to hold the block renderer against.

#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/random.hpp"
#include "score/score.hpp"
#include "synth/instruments.hpp"

namespace dovrel {

// gtest shows an instrument by its name.
inline void PrintTo(Instrument inst, std::ostream* os) {
    *os << instrument_name(inst);
}

}  // namespace dovrel

namespace dovrel::test {

// Every draw of random() returns the same value; 0.5 makes every symmetric uniform draw 0
// (no hiss, no humanise, no noise) and no crackle.
class ConstantRandom : public Random {
  public:
    explicit ConstantRandom(double value = 0.5, std::int64_t seed = 1234)
        : value_(value), seed_(seed) {}
    double random() override { return value_; }
    std::int64_t randint(std::int64_t lo, std::int64_t hi) override {
        return std::min(hi, std::max(lo, seed_));
    }

  private:
    double value_;
    std::int64_t seed_;
};

inline NoteEvent event(std::vector<double> freqs, double beats, std::vector<std::string> names,
                       double vol = 1.0, double lpf = 1.0, double rev = 0.0) {
    NoteEvent e;
    e.freqs = std::move(freqs);
    e.beats = beats;
    e.names = std::move(names);
    e.vol = vol;
    e.lpf = lpf;
    e.rev_amt = rev;
    return e;
}

inline double midi(int semitone) {
    return 440.0 * std::pow(2.0, (semitone - 69) / 12.0);
}

constexpr double PI2 = 6.283185307179586;

inline double wrap(double x) {
    double r = std::fmod(x, PI2);
    if (r < 0) r += PI2;
    return r;
}

inline double q(double w, double steps) {
    return std::nearbyint(steps * w) / steps;
}

// Phase memory of the model: the same three families and the kick.
struct ModelMemory {
    std::map<double, double> carrier, vibrato, drift;
};

// One sample of a voice's waveform, v_k before amplitude and envelope: phase p = phi_k, time
// t = t_k, index k, noise draw r = r_k, and for strings the note's frequency f and the carrier
// phase P stored before the event.
struct ModelPoint {
    double p, t;
    std::size_t k;
    double r, f, P;
};

struct SampleModel {
    std::string_view voice;
    double (*v)(const ModelPoint&);
};

// Written from the formulas of the voices, one C library call per term.
inline constexpr SampleModel SAMPLE_MODELS[] = {
    {"lead",
     [](const ModelPoint& m) {
         return q(std::tanh(1.5 * (std::sin(m.p) + 0.2 * std::sin(2 * m.p))), 1024);
     }},
    {"pad",
     [](const ModelPoint& m) {
         return q(std::tanh(1.5 * (std::sin(m.p) + 0.2 * std::sin(2 * m.p))), 1024);
     }},
    {"rhodes",
     [](const ModelPoint& m) {
         return std::tanh(1.2 * std::sin(m.p + 3 * std::exp(-4 * m.t) * std::sin(2 * m.p)));
     }},
    {"glass",
     [](const ModelPoint& m) {
         return std::sin(m.p + std::sin(1.414 * m.p) * 2 * std::exp(-1.5 * m.t));
     }},
    {"pluck",
     [](const ModelPoint& m) {
         return std::tanh(1.5 * (std::sin(m.p) + 0.3 * std::sin(2 * m.p) + 0.1 * std::sin(3 * m.p) +
                                 m.r * std::exp(-80 * m.t) * 0.3));
     }},
    {"bass",
     [](const ModelPoint& m) {
         return q(
             std::tanh(1.2 * (std::sin(m.p) + 0.5 * std::sin(2 * m.p) + 0.35 * std::sin(3 * m.p) +
                              0.2 * std::sin(4 * m.p) + 0.1 * std::sin(5 * m.p) +
                              0.08 * m.r * std::exp(-(double)m.k / 500))),
             1024);
     }},
    {"strings",
     [](const ModelPoint& m) {
         double u = 0;
         for (double cents : {-8.0, 0.0, 8.0}) {
             const double fx = m.f * std::pow(2.0, cents / 1200);
             const double th = m.P + (m.k + 1) * PI2 * fx / 44100;
             double s = 0;
             for (int h = 1; h <= 8 && h * fx <= 22050; ++h) s += std::sin(h * th) / h;
             u += s;
         }
         return q(std::tanh(1.3 * (u / 3)), 2048);
     }},
};

// The model of a voice, or null when there is none.
inline const SampleModel* sample_model(std::string_view voice) {
    for (const SampleModel& m : SAMPLE_MODELS)
        if (m.voice == voice) return &m;
    return nullptr;
}

// One voice pass of one frequency computed sample by sample with the C library, from the phase
// paths and the voice's sample model; returns v_k (before amplitude and envelope). A voice
// without a model fails the test that asks.
inline std::vector<double> model_voice(Instrument inst, double f, std::size_t n, ModelMemory& mem,
                                       const std::vector<double>& noise) {
    const InstMod& mod = inst_mod(inst);
    const double P = mem.carrier.count(f) ? mem.carrier[f] : 0.0;
    const double V = mem.vibrato.count(f) ? mem.vibrato[f] : 0.0;
    const double D = mem.drift.count(f) ? mem.drift[f] : 0.0;
    std::vector<double> phi(n);
    const bool modulated = mod.vibrato_rate > 0 || mod.drift_depth > 0;
    double acc = P;
    for (std::size_t k = 0; k < n; ++k) {
        if (modulated) {
            double m = 1.0;
            if (mod.vibrato_depth > 0)
                m += mod.vibrato_depth * std::sin(V + k * PI2 * mod.vibrato_rate / 44100);
            if (mod.drift_depth > 0) m += mod.drift_depth * std::sin(D + k * PI2 * 0.5 / 44100);
            acc += PI2 * f * m / 44100;
            phi[k] = acc;
        } else {
            phi[k] = P + (k + 1) * PI2 * f / 44100;
        }
    }
    std::vector<double> v(n);
    const SampleModel* model = sample_model(instrument_name(inst));
    if (model == nullptr) {
        ADD_FAILURE() << "no sample model of the voice " << instrument_name(inst);
        return v;
    }
    for (std::size_t k = 0; k < n; ++k) {
        const double r = k < noise.size() ? noise[k] : 0.0;
        v[k] = model->v(ModelPoint{phi[k], k / 44100.0, k, r, f, P});
    }
    mem.carrier[f] = wrap(phi[n - 1]);
    if (modulated) {
        mem.vibrato[f] = wrap(V + (n - 1) * PI2 * mod.vibrato_rate / 44100);
        mem.drift[f] = wrap(D + (n - 1) * PI2 * 0.5 / 44100);
    }
    return v;
}

inline std::filesystem::path fresh_temp_dir(const std::string& tag) {
    std::random_device rd;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("dovrel-synth-" + tag + "-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace dovrel::test
