// Chunk: 4 bytes of type, 4 bytes of big-endian length, the data. Track event: a delta time
// (variable-length quantity, at most 4 bytes of 7 bits), then a channel message (status 0x80 to
// 0xEF, or running status; 1 data byte for 0xC0 and 0xD0, 2 for the others), a sysex (0xF0 or
// 0xF7, length, data) or a meta event (0xFF, type, length, data).

#include "midi/smf_check.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "midi/midi_song.hpp"

namespace dovrel::midi {

namespace {

std::uint32_t be32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

// Reads a variable-length quantity at `at`, moving it on; false when it runs past the end or
// past 4 bytes.
bool read_vlq(std::string_view s, std::size_t& at, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (at >= s.size()) return false;
        const auto b = static_cast<unsigned char>(s[at++]);
        value = value << 7 | (b & 0x7F);
        if (!(b & 0x80)) return true;
    }
    return false;
}

std::optional<std::string> track_problem(std::string_view t) {
    std::size_t at = 0;
    std::uint64_t tick = 0;
    int running = 0;
    while (at < t.size()) {
        std::uint32_t delta = 0;
        if (!read_vlq(t, at, delta)) return "is cut short inside an event";
        tick += delta;
        if (tick > static_cast<std::uint64_t>(MAX_MIDI_TICKS)) return "runs past the last tick";
        if (at >= t.size()) return "is cut short inside an event";
        int status = static_cast<unsigned char>(t[at]);
        if (status < 0x80) {
            if (!running) return "holds a data byte without a status";
            status = running;
        } else {
            ++at;
        }
        if (status < 0xF0) {
            running = status;
            const std::size_t data = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
            if (t.size() - at < data) return "is cut short inside an event";
            for (std::size_t i = 0; i < data; ++i)
                if (static_cast<unsigned char>(t[at + i]) >= 0x80)
                    return "holds a message cut short";
            at += data;
            continue;
        }
        running = 0;
        bool end_of_track = false;
        if (status == 0xFF) {
            if (at >= t.size()) return "is cut short inside an event";
            end_of_track = static_cast<unsigned char>(t[at++]) == 0x2F;
        } else if (status != 0xF0 && status != 0xF7) {
            return "holds a system message that has no place in a file";
        }
        std::uint32_t len = 0;
        if (!read_vlq(t, at, len) || t.size() - at < len) return "is cut short inside an event";
        at += len;
        if (end_of_track) return at == t.size() ? std::nullopt
                                                : std::optional<std::string>("goes on after its end");
    }
    return "has no End of Track event";
}

}  // namespace

std::optional<std::string> smf_structure_problem(std::string_view bytes, std::string* tracks_only) {
    if (bytes.size() < 14 || bytes.substr(0, 4) != "MThd") return "it has no MIDI header";
    const std::uint32_t header_len = be32(bytes, 4);
    if (header_len < 6 || header_len > bytes.size() - 8) return "its header is cut short";
    const unsigned declared = static_cast<unsigned char>(bytes[10]) << 8 |
                              static_cast<unsigned char>(bytes[11]);
    // libsmf refuses SMPTE timing too, but leaks its song when it does.
    const unsigned division = static_cast<unsigned char>(bytes[12]) << 8 |
                              static_cast<unsigned char>(bytes[13]);
    if (division & 0x8000) return "it is timed in SMPTE frames, not in ticks per quarter note";
    if (division == 0) return "it gives 0 ticks per quarter note";
    unsigned tracks = 0;
    std::size_t at = 8 + header_len;
    std::string kept(bytes.substr(0, at));
    while (at < bytes.size()) {
        if (bytes.size() - at < 8) return "it ends inside a chunk header";
        const std::uint32_t len = be32(bytes, at + 4);
        if (len > bytes.size() - at - 8) return "a chunk runs past the end of the file";
        if (bytes.substr(at, 4) == "MTrk") {
            ++tracks;
            if (auto p = track_problem(bytes.substr(at + 8, len)))
                return "track " + std::to_string(tracks) + " " + *p;
            kept.append(bytes.substr(at, 8 + len));
        }
        at += 8 + len;
    }
    if (tracks != declared)
        return "it declares " + std::to_string(declared) + " tracks but holds " +
               std::to_string(tracks);
    if (tracks_only) *tracks_only = std::move(kept);
    return std::nullopt;
}

}  // namespace dovrel::midi
