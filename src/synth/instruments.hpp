#pragma once
// Instrument choice: the drum test on an event's names, then keyword rules on the track name.

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace dovrel {

enum class Instrument { drum, lead, pad, strings, rhodes, pluck, glass, bass };

std::string_view instrument_name(Instrument inst);

// One row of the modulation table: vibrato rate (Hz), vibrato depth and drift depth (relative
// frequency deviations). Drift always runs at DRIFT_RATE.
struct InstMod {
    Instrument instrument;
    double vibrato_rate;
    double vibrato_depth;
    double drift_depth;

    // The phase path with vibrato/drift; otherwise the plain, unmodulated phase ramp.
    constexpr bool modulated() const { return vibrato_rate > 0.0 || drift_depth > 0.0; }
};

inline constexpr double DRIFT_RATE = 0.5;  // Hz, every instrument

inline constexpr std::array<InstMod, 7> _INST_MOD{{
    {Instrument::pad, 2.0, 0.001, 0.001},
    {Instrument::bass, 0.0, 0.0, 0.0},
    {Instrument::lead, 3.5, 0.002, 0.002},
    {Instrument::rhodes, 3.0, 0.001, 0.001},
    {Instrument::strings, 4.5, 0.002, 0.001},
    {Instrument::pluck, 0.0, 0.0, 0.0},
    {Instrument::glass, 0.0, 0.0, 0.001},
}};

// The modulation row of a pitched instrument (the lead row for `drum`, which has none).
const InstMod& inst_mod(Instrument inst);

// Keyword rules, first match wins; tested as substrings of the upper-cased track name.
struct KeywordRule {
    std::array<std::string_view, 2> keywords;  // empty entries are unused
    Instrument instrument;
};

inline constexpr std::array<KeywordRule, 6> KEYWORD_RULES{{
    {{"RHODES", "EP"}, Instrument::rhodes},
    {{"STRING", "STR"}, Instrument::strings},
    {{"PLUCK", ""}, Instrument::pluck},
    {{"GLASS", "BELL"}, Instrument::glass},
    {{"BASS", "SUB"}, Instrument::bass},
    {{"PAD", ""}, Instrument::pad},
}};

// Full Unicode upper-casing of UTF-8 text ("ß" becomes "SS"). Invalid bytes become U+FFFD.
std::string upper_case(std::string_view utf8);

// True when any name is exactly "K" or "S".
bool is_drum_event(std::span<const std::string> names);

// The pitched instrument for an already upper-cased track name (`lead` when no rule matches).
Instrument instrument_for_upper_name(std::string_view upper_name);

// `drum` for an event with a drum letter, whatever the track is called; otherwise the
// instrument that the track's name selects.
Instrument _detect_instrument(std::span<const std::string> names, std::string_view track_name);

}  // namespace dovrel
