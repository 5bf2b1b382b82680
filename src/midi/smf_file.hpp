#pragma once
// Standard MIDI Files: a MidiSong saved as a type 1 file, and a file read back into a
// MidiSong. Both are this program's own, on the walk of smf_check.hpp.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "midi/midi_song.hpp"

namespace dovrel::midi {

// The largest MIDI file this program reads.
inline constexpr std::size_t MAX_MIDI_FILE_BYTES = std::size_t{16} << 20;

// Writes the song as a type 1 file: the tempo and a 4/4 time signature in the first track, then
// per track its name, its program change and its notes, each note-off before the note-ons of
// the same tick. Whole or absent: written under a pending name beside `path`, read back and
// checked, then renamed into place. Throws Error(Io) when the file cannot be written or does
// not read back as written, and Error(Range) when the song holds what a file cannot (a key,
// a tick or a tempo outside MIDI's ranges, or more than MAX_MIDI_FILE_BYTES in all).
void save_midi(const MidiSong& song, const std::filesystem::path& path);

// Reads a MIDI file of type 0, 1 or 2 timed in ticks per quarter note; in a file of type 2
// each track is a sequence of its own and starts where the one before it ends. A note-off (or a
// note-on of velocity 0) ends the oldest sounding note of its channel and key in its track; a
// note still held at the end of its track ends there. The tempo
// is the one in force at tick 0 (120 BPM when the file sets none); the name is the track's
// first track name event, the program its first program change. System exclusive messages,
// whole or in parts, and all other events are passed over. Throws Error(Io) when the file
// cannot be read or is larger than MAX_MIDI_FILE_BYTES, and Error(InvalidValue) when it is no
// MIDI file, is damaged (a tempo event of other than 3 bytes or a tempo of zero among it), or
// is timed in SMPTE frames rather than ticks.
MidiSong load_midi(const std::filesystem::path& path);

// The same reading of a file's bytes; `what` names them in messages.
MidiSong read_midi_bytes(std::string_view bytes, std::string_view what);

}  // namespace dovrel::midi
