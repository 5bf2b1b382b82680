#pragma once
// Constant tables of the score language: note letters and duration letters.

#include <array>
#include <optional>
#include <string_view>

namespace dovrel {

struct NoteOffset {
    char letter;    // upper-case note letter
    int semitones;  // above C in the same octave
};

// Note letter to semitones above C.
inline constexpr std::array<NoteOffset, 7> NOTE_OFFSETS{{
    {'C', 0},
    {'D', 2},
    {'E', 4},
    {'F', 5},
    {'G', 7},
    {'A', 9},
    {'B', 11},
}};

struct DurationEntry {
    char letter;   // lower case, looked up exactly
    double beats;  // length in beats
};

// Duration letter to length in beats, whole note down to sixty-fourth.
inline constexpr std::array<DurationEntry, 7> DURATION_MAP{{
    {'w', 4.0},
    {'h', 2.0},
    {'q', 1.0},
    {'e', 0.5},
    {'s', 0.25},
    {'t', 0.125},
    {'x', 0.0625},
}};

// A "." in a duration makes it half as long again; then a "3" makes it a triplet.
inline constexpr double DOTTED_FACTOR = 1.5;
inline constexpr double TRIPLET_FACTOR = 0.6666666666666666;  // the double nearest 2/3

// Semitones above C for an upper-case note letter; empty for anything else.
constexpr std::optional<int> note_offset(std::string_view letter) {
    if (letter.size() != 1) return std::nullopt;
    for (const NoteOffset& n : NOTE_OFFSETS)
        if (n.letter == letter[0]) return n.semitones;
    return std::nullopt;
}

// Beats of a duration key; empty when the key is not in the table (keys are single letters).
constexpr std::optional<double> duration_beats(std::string_view key) {
    if (key.size() != 1) return std::nullopt;
    for (const DurationEntry& d : DURATION_MAP)
        if (d.letter == key[0]) return d.beats;
    return std::nullopt;
}

}  // namespace dovrel
