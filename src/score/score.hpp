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

struct Track {
    std::string name;  // as written in the score, case included
    std::vector<NoteEvent> events;

    bool operator==(const Track&) const = default;
};

// The result of reading a score: the tempo and the tracks in the order they first appear.
// A later block with exactly the same name replaces the events of the earlier one in place.
struct ParsedScore {
    std::uint64_t bpm = 120;  // whole beats per minute, saturating for absurdly long numbers
    std::vector<Track> tracks;

    const Track* find(std::string_view name) const {
        for (const Track& t : tracks)
            if (t.name == name) return &t;
        return nullptr;
    }
    bool operator==(const ParsedScore&) const = default;
};

inline constexpr std::uint64_t DEFAULT_BPM = 120;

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
