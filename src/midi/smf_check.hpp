#pragma once
// A walk over the chunks and events of a MIDI file before libsmf reads it. libsmf reads past the
// end of a chunk that the file cuts short and writes into freed memory when a track ends inside
// an event, so it only ever sees files whose every track is complete.

#include <optional>
#include <string>
#include <string_view>

namespace dovrel::midi {

// Empty when the file is a header chunk "MThd" (timed in ticks per quarter note) followed by exactly the declared number of
// "MTrk" chunks (other chunks are skipped), each lying wholly inside the file, every event of a
// track complete inside its chunk (running status only after a channel message), positions no
// later than MAX_MIDI_TICKS, and every track ending with its End of Track event. Otherwise what
// is wrong, for a message ("track 2 is cut short inside an event"). When the file is sound and
// `tracks_only` is given, it receives the header and the track chunks alone: libsmf also writes
// into freed memory when it skips a chunk of another type.
std::optional<std::string> smf_structure_problem(std::string_view bytes,
                                                 std::string* tracks_only = nullptr);

}  // namespace dovrel::midi
