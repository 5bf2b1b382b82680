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
    {Instrument::lead, 80, 0, "", "Lead 1 (square)"},
    {Instrument::pad, 89, 1, "Pad", "Pad 2 (warm)"},
    {Instrument::rhodes, 4, 2, "Rhodes", "Electric Piano 1"},
    {Instrument::strings, 48, 3, "Strings", "String Ensemble 1"},
    {Instrument::pluck, 24, 4, "Pluck", "Acoustic Guitar (nylon)"},
    {Instrument::glass, 14, 5, "Glass", "Tubular Bells"},
    {Instrument::bass, 38, 6, "Bass", "Synth Bass 1"},
}};

// GM program ranges (bytes, inclusive) and the instrument that sounds most like them; programs
// in no range sound as `lead`.
struct GmRange {
    int first;
    int last;
    Instrument instrument;
};

inline constexpr std::array<GmRange, 15> GM_RANGES{{
    {0, 5, Instrument::rhodes},     // pianos, electric pianos
    {6, 7, Instrument::pluck},      // harpsichord, clavinet
    {8, 15, Instrument::glass},     // chromatic percussion: celesta .. dulcimer
    {16, 23, Instrument::pad},      // organs
    {24, 31, Instrument::pluck},    // guitars
    {32, 39, Instrument::bass},     // basses
    {40, 44, Instrument::strings},  // violin .. tremolo strings
    {45, 46, Instrument::pluck},    // pizzicato strings, harp
    {48, 51, Instrument::strings},  // string ensembles, synth strings
    {52, 54, Instrument::pad},      // choirs, synth voice
    {88, 95, Instrument::pad},      // synth pads
    {96, 103, Instrument::pad},     // synth effects
    {104, 107, Instrument::pluck},  // sitar, banjo, shamisen, koto
    {108, 108, Instrument::glass},  // kalimba
    {112, 114, Instrument::glass},  // tinkle bell, agogo, steel drums
}};

// The row of a pitched instrument (`drum` has none and gets the lead row).
const GmVoice& gm_voice(Instrument inst);

// The instrument a GM program byte stands for.
Instrument instrument_for_program(int program);

}  // namespace dovrel::midi
