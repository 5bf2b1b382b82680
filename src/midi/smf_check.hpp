#pragma once
// The one walk over the chunks and events of a Standard MIDI File. It checks every length
// against the bytes that are there before it reads anything, so a file that lies about its
// lengths is refused instead of read past its end, and it hands each complete event to the
// reader (smf_file.cpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::midi {

// The header chunk's fields.
struct SmfHeader {
    unsigned format = 1;    // 0, 1 or 2
    unsigned tracks = 0;    // the number of track chunks
    unsigned division = 0;  // ticks per quarter note
};

// One event of a track.
struct SmfEvent {
    std::size_t track = 0;  // 0 for the first track chunk
    std::int64_t tick = 0;  // in the song: in a file of type 2 each track starts where the one
                            // before it ends
    int status = 0;         // 0x80..0xEF a channel message (running status resolved), 0xF0 or
                            // 0xF7 a system exclusive message or a part of one, 0xFF a meta event
    int meta_type = -1;     // the type of a meta event, else -1
    std::string_view data;  // a channel message's 1 or 2 data bytes; the contents of the others
};

using SmfEventSink = std::function<void(const SmfEvent&)>;

// Walks the whole file. Empty when it is a header chunk "MThd" (of type 0, 1 or 2, timed in
// ticks per quarter note) followed by exactly the declared number of "MTrk" chunks (chunks of
// other types are skipped), each lying wholly inside the file; every event of a track complete
// inside its chunk (running status only after a channel message), every tempo event of 3 bytes
// and not 0, positions no later than MAX_MIDI_TICKS, and every track ending with its End of
// Track event. Otherwise what is wrong, for a message ("track 2 is cut short inside an
// event"). `header` receives the header's fields, and `sink`, when given, every event in the
// order of the file, End of Track included; a problem found later does not take back the
// events already handed over.
std::optional<std::string> walk_smf(std::string_view bytes, SmfHeader* header = nullptr,
                                    const SmfEventSink& sink = {});

// The same walk for its verdict alone.
inline std::optional<std::string> smf_structure_problem(std::string_view bytes) {
    return walk_smf(bytes);
}

}  // namespace dovrel::midi
