#pragma once
// The score language: value types of a parsed score and the reader's entry points.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel {

// One step of a track.
struct NoteEvent {
    std::vector<double> freqs;       // Hz, one per pitched note name, in written order
    double beats = 1.0;              // length in beats
    std::vector<std::string> names;  // every name, upper-cased, drum letters included; {"R"} for a rest
    double vol = 1.0;                // linear volume of the track
    double lpf = 1.0;                // low-pass coefficient of the track (clamped by the renderer)
    double rev_amt = 0.0;            // reverb amount of the track

    bool operator==(const NoteEvent&) const = default;
};

// How a step of a DOVREL 2 score is played beyond its notes and length. Kept beside the events
// rather than in them, so that the events of a plain score stay as small (and as quick to read)
// as they are without the extended language.
struct EventMarks {
    double level = 1.0;      // dynamic level relative to VOL (1 is !mf); hairpins included
    std::uint32_t tied = 1;  // written steps this event holds, joined by ties
    bool accent = false;     // played ACCENT_GAIN times louder
    bool staccato = false;   // sounds the first half of its length, silent in the second

    bool operator==(const EventMarks&) const = default;
};

// The marks of every step of a plain score.
inline constexpr EventMarks PLAIN_MARKS{};

struct Track {
    std::string name;  // as written in the score, case included
    std::vector<NoteEvent> events;
    unsigned swing = 50;  // SWING, percent of an eighth pair the first eighth takes (DOVREL 2)
    // DOVREL 2: marks[i] belongs to events[i], one for each event. Empty in a plain score.
    std::vector<EventMarks> marks{};

    // The marks of event i: PLAIN_MARKS where the track keeps none.
    const EventMarks& marks_of(std::size_t i) const {
        return i < marks.size() ? marks[i] : PLAIN_MARKS;
    }

    bool operator==(const Track&) const = default;
};

// A tempo change of a DOVREL 2 score: from beat `beat` of the song on, the tempo moves in a
// straight line (in beats) to `bpm` over `over` beats (at once for 0).
struct TempoChange {
    double beat = 0.0;
    std::uint64_t bpm = 120;
    double over = 0.0;

    bool operator==(const TempoChange&) const = default;
};

// The result of reading a score: the tempo and the tracks in the order they first appear.
// A later block with exactly the same name replaces the events of the earlier one in place.
struct ParsedScore {
    std::uint64_t bpm = 120;  // whole beats per minute, saturating for absurdly long numbers
    std::vector<Track> tracks;
    // 2 for a score that opts in to the extended language with its line "DOVREL 2".
    int version = 1;
    std::vector<TempoChange> tempo_map;   // by beat, in the order written among equal beats
    std::vector<std::string> parts_used;  // PART names the tracks use, in order of first use

    bool extended() const { return version >= 2; }

    const Track* find(std::string_view name) const {
        for (const Track& t : tracks)
            if (t.name == name) return &t;
        return nullptr;
    }
    bool operator==(const ParsedScore&) const = default;
};

inline constexpr std::uint64_t DEFAULT_BPM = 120;

// The dynamic levels of a DOVREL 2 score: 4 dB apart, !mf at 0 dB (the level of a plain score).
struct NamedLevel {
    std::string_view name;  // as written after "!"
    double decibels;
    double gain;            // 10^(decibels / 20)
};
inline constexpr NamedLevel NAMED_LEVELS[] = {
    {"ppp", -16.0, 0.15848931924611134}, {"pp", -12.0, 0.25118864315095796},
    {"p", -8.0, 0.3981071705534972},     {"mp", -4.0, 0.6309573444801932},
    {"mf", 0.0, 1.0},                    {"f", 4.0, 1.5848931924611136},
    {"ff", 8.0, 2.51188643150958},       {"fff", 12.0, 3.9810717055349722},
};
// An accent ("C4:q>") plays one step of the ladder louder: +4 dB.
inline constexpr double ACCENT_GAIN = 1.5848931924611136;
// The largest "!vN" percentage.
inline constexpr std::uint64_t MAX_LEVEL_PERCENT = 400;

// Reads a whole score text (UTF-8). Drops malformed tokens silently; throws dovrel::Error for
// the two faults that end a parse (an LPF/REVERB value that is no number: InvalidValue; a note
// whose frequency overflows: Range) and for a repeat expansion past the size limit.
ParsedScore parse_file(std::string_view text);

struct TokenResult {
    std::vector<double> freqs;
    double beats = 1.0;
    std::vector<std::string> names;
};

// Reads one token "NOTES:DURATION". Throws Error(InvalidValue) for a malformed token.
TokenResult parse_token(std::string_view token);

// Frequency in Hz of one note name ("C4", "Bb3", "F#5", "C-1").
double note_to_freq(std::string_view name);

// Expands every repeat group "[...] xN" of the text, innermost first.
std::string _expand_repeats(std::string_view text);

// The built-in reference text shown beside the editor.
extern const std::string_view LANGUAGE_REF;

}  // namespace dovrel
