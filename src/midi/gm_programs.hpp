#pragma once
// General MIDI programs of the instruments: the program and channel a track gets in a MIDI file,
// and the instrument a program stands for when a MIDI file is read back.

#include <array>
#include <string_view>

#include "synth/instruments.hpp"

namespace dovrel::midi {

// Channels are numbered from 0 in the file, so GM's channel 10 is 9.
inline constexpr int DRUM_CHANNEL = 9;
inline constexpr int KICK_KEY = 36;   // Bass Drum 1
inline constexpr int SNARE_KEY = 38;  // Acoustic Snare

// One row per pitched instrument. `program` is the byte in the file (GM's numbering minus 1).
// Every instrument has a channel of its own, so a program change never affects another
// instrument's notes. `keyword` is what a track name needs for the instrument rules to choose
// the instrument.
struct GmVoice {
    Instrument instrument;
    int program;
    int channel;
    std::string_view keyword;
    std::string_view gm_name;
};

inline constexpr std::array<GmVoice, 7> GM_VOICES{{
    {instrument("lead"), 80, 0, "", "Lead 1 (square)"},
    {instrument("pad"), 89, 1, "Pad", "Pad 2 (warm)"},
    {instrument("rhodes"), 4, 2, "Rhodes", "Electric Piano 1"},
    {instrument("strings"), 48, 3, "Strings", "String Ensemble 1"},
    {instrument("pluck"), 24, 4, "Pluck", "Acoustic Guitar (nylon)"},
    {instrument("glass"), 14, 5, "Glass", "Tubular Bells"},
    {instrument("bass"), 38, 6, "Bass", "Synth Bass 1"},
}};

// GM program ranges (bytes, inclusive) and the instrument that sounds most like them; programs
// in no range sound as `lead`.
struct GmRange {
    int first;
    int last;
    Instrument instrument;
};

inline constexpr std::array<GmRange, 15> GM_RANGES{{
    {0, 5, instrument("rhodes")},     // pianos, electric pianos
    {6, 7, instrument("pluck")},      // harpsichord, clavinet
    {8, 15, instrument("glass")},     // chromatic percussion: celesta .. dulcimer
    {16, 23, instrument("pad")},      // organs
    {24, 31, instrument("pluck")},    // guitars
    {32, 39, instrument("bass")},     // basses
    {40, 44, instrument("strings")},  // violin .. tremolo strings
    {45, 46, instrument("pluck")},    // pizzicato strings, harp
    {48, 51, instrument("strings")},  // string ensembles, synth strings
    {52, 54, instrument("pad")},      // choirs, synth voice
    {88, 95, instrument("pad")},      // synth pads
    {96, 103, instrument("pad")},     // synth effects
    {104, 107, instrument("pluck")},  // sitar, banjo, shamisen, koto
    {108, 108, instrument("glass")},  // kalimba
    {112, 114, instrument("glass")},  // tinkle bell, agogo, steel drums
}};

// The row of a pitched instrument (`drum` has none and gets the lead row).
const GmVoice& gm_voice(Instrument inst);

// The instrument a GM program byte stands for.
Instrument instrument_for_program(int program);

}  // namespace dovrel::midi
