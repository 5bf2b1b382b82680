#pragma once
// A MIDI song as this program writes and reads it: a tempo, and tracks of notes with start and
// end in ticks. The file layer (smf_file.hpp) turns it into a Standard MIDI File and back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovrel::midi {

inline constexpr int TICKS_PER_QUARTER = 480;
// The latest tick a song may reach: every distance between two events then fits the 28 bits of
// a MIDI delta time.
inline constexpr std::int64_t MAX_MIDI_TICKS = 0x0FFFFFFF;
// The tempo field is 24 bits of microseconds per quarter note.
inline constexpr std::int64_t MAX_US_PER_QUARTER = 0xFFFFFF;

struct MidiNote {
    std::int64_t start = 0;  // ticks
    std::int64_t end = 0;    // ticks, after start
    int channel = 0;         // 0..15; 9 is GM's drum channel 10
    int key = 60;            // 0..127
    int velocity = 100;      // 1..127

    bool operator==(const MidiNote&) const = default;
};

struct MidiTrack {
    std::string name;            // empty: the track carries no name
    std::optional<int> program;  // program change at the start, on `program_channel`
    int program_channel = 0;
    std::vector<MidiNote> notes;  // in order of their start; equal starts in written order
    std::int64_t end = 0;         // ticks: the end of the track (its last rest included)

    bool operator==(const MidiTrack&) const = default;
};

// A tempo change after the start.
struct MidiTempo {
    std::int64_t tick = 0;
    std::int64_t us_per_quarter = 500000;

    bool operator==(const MidiTempo&) const = default;
};

struct MidiSong {
    int ticks_per_quarter = TICKS_PER_QUARTER;
    std::int64_t us_per_quarter = 500000;  // the tempo at the start
    std::vector<MidiTrack> tracks;
    std::vector<MidiTempo> tempo_changes;  // after tick 0, in tick order (in the first track)

    bool operator==(const MidiSong&) const = default;
};

}  // namespace dovrel::midi
