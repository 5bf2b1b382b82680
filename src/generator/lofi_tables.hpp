#pragma once
// The music the song generator knows: pitch names, chord qualities, progressions, styles and
// the names of the tracks it writes. Constant data; the code in lofi.cpp only reads it.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "generator/lofi.hpp"

namespace dovrel {

// Pitch-class names by semitones above C. Black keys are always flats with a lower-case "b",
// which the score reader takes as a flat; a generated name never holds "#".
inline constexpr std::array<std::string_view, 12> SEMITONE_NAMES = {
    "C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"};

// A chord quality: its intervals in semitones above the root, in the order notes are written.
struct ChordQuality {
    std::string_view name;
    std::array<int, 5> interval_store;
    std::size_t count;

    constexpr std::span<const int> intervals() const { return {interval_store.data(), count}; }
};

inline constexpr std::array<ChordQuality, 7> CHORD_QUALITIES = {{
    {"maj7", {0, 4, 7, 11}, 4},
    {"maj9", {0, 4, 7, 11, 14}, 5},
    {"min7", {0, 3, 7, 10}, 4},
    {"min9", {0, 3, 7, 10, 14}, 5},
    {"dom7", {0, 4, 7, 10}, 4},
    {"dom9", {0, 4, 7, 10, 14}, 5},
    {"half_dim", {0, 3, 6, 10}, 4},
}};

// One chord of a progression: root in semitones above the key, quality, base octave.
struct ProgressionStep {
    int root_semi;
    std::string_view quality;
    int base_oct;
};

using Progression = std::array<ProgressionStep, 4>;

inline constexpr std::array<Progression, 8> PROGRESSIONS = {{
    {{{0, "maj9", 3}, {5, "maj9", 3}, {7, "dom9", 3}, {4, "min7", 3}}},
    {{{0, "min7", 3}, {8, "maj9", 2}, {3, "maj7", 3}, {10, "dom9", 2}}},
    {{{2, "min9", 3}, {7, "dom9", 3}, {0, "maj9", 3}, {9, "min7", 2}}},
    {{{0, "maj7", 3}, {9, "min7", 2}, {5, "maj7", 3}, {7, "dom7", 3}}},
    {{{0, "min9", 3}, {10, "dom9", 2}, {8, "maj9", 2}, {7, "maj7", 3}}},
    {{{2, "min7", 3}, {7, "dom9", 3}, {4, "min7", 3}, {9, "min9", 2}}},
    {{{5, "maj9", 3}, {7, "dom9", 3}, {4, "min7", 3}, {9, "min9", 2}}},
    {{{0, "min9", 3}, {5, "min7", 3}, {10, "dom9", 2}, {3, "maj9", 3}}},
}};

// Beats of one step (a whole note) and of one pass through a four-step progression.
inline constexpr int STEP_BEATS = 4;
inline constexpr int SECTION_BEATS = 16;

// A style: ranges (inclusive) for the tempo and for the keys track's low-pass and reverb, and
// the track kinds it writes. Only "bass" and "lead" are looked at; the keys track is always
// written.
struct StylePreset {
    std::string_view name;
    int bpm_lo, bpm_hi;
    double lpf_lo, lpf_hi;
    double reverb_lo, reverb_hi;
    std::array<std::string_view, 3> track_store;
    std::size_t track_count;

    constexpr std::span<const std::string_view> tracks() const {
        return {track_store.data(), track_count};
    }
    constexpr bool lists(std::string_view kind) const {
        for (std::string_view t : tracks())
            if (t == kind) return true;
        return false;
    }
};

inline constexpr std::array<StylePreset, 3> STYLE_PRESETS = {{
    {"Ambient", 68, 76, 0.25, 0.4, 0.85, 0.95, {"pad", "bass", "lead"}, 3},
    {"Minimal", 65, 72, 0.15, 0.3, 0.9, 0.98, {"pad", "lead"}, 2},
    {"Lush", 72, 82, 0.35, 0.5, 0.75, 0.9, {"pad", "bass", "lead"}, 3},
}};

constexpr bool style_names_match_presets() {
    if (STYLE_NAMES.size() != STYLE_PRESETS.size()) return false;
    for (std::size_t i = 0; i < STYLE_NAMES.size(); ++i)
        if (STYLE_NAMES[i] != STYLE_PRESETS[i].name) return false;
    return true;
}
static_assert(style_names_match_presets(), "STYLE_NAMES must list STYLE_PRESETS in order");

// A track name with its weight in the random choice. The names pick the instrument by keyword
// (PAD, RHODES, STRINGS, PLUCK, GLASS, BASS); none holds BEAT or DRUM, so a generated song is
// never swung or ducked.
struct WeightedName {
    std::string_view name;
    double weight;
};

inline constexpr std::array<WeightedName, 3> KEYS_TRACK_NAMES = {{
    {"KeysPAD", 40.0},
    {"RhodesEP", 35.0},
    {"StringsPAD", 25.0},
}};

inline constexpr std::array<WeightedName, 3> LEAD_TRACK_NAMES = {{
    {"Lead", 40.0},
    {"PluckLead", 30.0},
    {"GlassLead", 30.0},
}};

// Fixed settings of the written tracks.
inline constexpr int KEYS_VOL = 70;
inline constexpr std::string_view BASS_TRACK_NAME = "SubBASS";
inline constexpr int BASS_VOL = 55;
inline constexpr double BASS_LPF = 0.15;
inline constexpr int LEAD_VOL = 40;
inline constexpr double LEAD_LPF_OFFSET = 0.15, LEAD_LPF_CAP = 0.5;
inline constexpr double LEAD_REVERB_OFFSET = 0.05, LEAD_REVERB_CAP = 0.98;
inline constexpr int BASS_MIN_OCTAVE = 2;
inline constexpr int LEAD_OCTAVE = 5;
// Chance that a lead step is split into two half notes.
inline constexpr double LEAD_SPLIT_CHANCE = 0.25;

// Song shape: sections per song when a length is asked for, the repeat count without one,
// and the least repeat count with one.
inline constexpr int MIN_SECTIONS = 2, MAX_SECTIONS = 4;
inline constexpr int DEFAULT_REPEATS = 4;
inline constexpr int MIN_REPEATS = 3;
inline constexpr std::array<std::string_view, 4> SECTION_LABELS = {"A", "B", "C", "D"};

}  // namespace dovrel
