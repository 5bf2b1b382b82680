#pragma once
// The voices that play pitched events: one row each, read by the instrument choice and the
// voice generator. A voice is its row here plus its waveform in synth/voices/<name>.cpp; the
// language reference (score/reference.cpp) names every voice that a keyword selects, and a
// test holds the two together.
//
// Amplitude: each note of an event gets amplitude / (number of notes).
// Envelopes over an n-sample event, sample k at t_k = k / 44100 s:
//   edges(R):  linear attack and release of r = min(R, n / 2) samples each (1 when r = 0)
//   swell(A):  k / A for k < A, else (n - k) / A for k > n - A, else 1; the attack wins where
//              the two overlap, and A is not shortened for short notes
//   decay(rate, R, floor, scale):  floor + scale * exp(rate * t_k), times k / R for k < R
// Lengths in the table: 441 samples is 10 ms, 35280 0.8 s, 26460 0.6 s; the onsets 220, 132 and
// 88 samples are 5, 3 and 2 ms (truncated).

#include <array>
#include <cstddef>
#include <string_view>

#include "synth/waveform.hpp"

namespace dovrel {

// Vibrato rate (Hz), vibrato depth and drift depth (relative frequency deviations). Drift
// always runs at DRIFT_RATE.
struct InstMod {
    double vibrato_rate;
    double vibrato_depth;
    double drift_depth;

    // The phase path with vibrato/drift; otherwise the plain, unmodulated phase ramp.
    constexpr bool modulated() const { return vibrato_rate > 0.0 || drift_depth > 0.0; }
};

inline constexpr double DRIFT_RATE = 0.5;  // Hz, every voice

enum class EnvelopeShape { edges, swell, decay };

struct Envelope {
    EnvelopeShape shape;
    std::size_t ramp;  // samples: edges and swell as above, the onset ramp of a decay
    double rate = 0.0;
    double floor = 0.0;
    double scale = 1.0;
};

constexpr Envelope edges(std::size_t ramp) {
    return {EnvelopeShape::edges, ramp};
}
constexpr Envelope swell(std::size_t ramp) {
    return {EnvelopeShape::swell, ramp};
}
constexpr Envelope decay(double rate, std::size_t onset, double floor = 0.0, double scale = 1.0) {
    return {EnvelopeShape::decay, onset, rate, floor, scale};
}

struct Voice {
    std::string_view name;
    // Keyword rule: the voice plays a track whose upper-cased name contains any of these (empty
    // entries are unused). Rules are tried in table order; the voice without keywords plays
    // every other track.
    std::array<std::string_view, 2> keywords;
    InstMod mod;
    double amplitude;
    Envelope envelope;
    Waveform waveform;
    // Samples at the start of an event that get a fresh uniform noise draw per note; past them
    // the waveform's noise term is below 1e-24 and could change no sample, so none is drawn.
    std::size_t noise_samples = 0;
};

// Waveforms, each in synth/voices/ under its voice's name.
void lead_waveform(const wave::Block& b, double* v);
void strings_waveform(const wave::Block& b, double* v);
void rhodes_waveform(const wave::Block& b, double* v);
void pluck_waveform(const wave::Block& b, double* v);
void glass_waveform(const wave::Block& b, double* v);
void bass_waveform(const wave::Block& b, double* v);

// clang-format off
inline constexpr auto VOICES = std::to_array<Voice>({
//   name       keywords             vibrato  depth  drift   amp  envelope                    waveform          noise
    {"rhodes",  {"RHODES", "EP"},    {3.0,    0.001, 0.001}, 0.4, decay(-2.0, 220, 0.3, 0.7), rhodes_waveform},
    {"strings", {"STRING", "STR"},   {4.5,    0.002, 0.001}, 0.2, swell(26460),               strings_waveform},
    {"pluck",   {"PLUCK"},           {0.0,    0.0,   0.0},   0.4, decay(-3.0, 132),           pluck_waveform,   29801},
    {"glass",   {"GLASS", "BELL"},   {0.0,    0.0,   0.001}, 0.4, decay(-0.8, 88),            glass_waveform},
    {"bass",    {"BASS", "SUB"},     {0.0,    0.0,   0.0},   0.4, edges(441),                 bass_waveform,    26370},
    {"pad",     {"PAD"},             {2.0,    0.001, 0.001}, 0.2, swell(35280),               lead_waveform},
    {"lead",    {},                  {3.5,    0.002, 0.002}, 0.4, edges(441),                 lead_waveform},
});
// clang-format on

}  // namespace dovrel
