// Chunk: 4 bytes of type, 4 bytes of big-endian length, the data. Track event: a delta time
// (variable-length quantity, at most 4 bytes of 7 bits), then a channel message (status 0x80 to
// 0xEF, or running status; 1 data byte for 0xC0 and 0xD0, 2 for the others), a system exclusive
// message (0xF0, length, data) or a part of one that continues it or escapes (0xF7, length,
// data), or a meta event (0xFF, type, length, data). Lengths of messages and meta events are
// variable-length quantities too, so any of them may exceed 127. A tempo (meta type 0x51) is 3
// bytes of microseconds per quarter note.

#include "midi/smf_check.hpp"

#include <cstddef>
#include <cstdint>

#include "midi/midi_song.hpp"

namespace dovrel::midi {

namespace {

constexpr int META = 0xFF;
constexpr int END_OF_TRACK = 0x2F;
constexpr int TEMPO = 0x51;

std::uint32_t be32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

unsigned be16(std::string_view s, std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(s[at]) << 8 |
                                 static_cast<unsigned char>(s[at + 1]));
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

std::string bytes_text(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// Walks one track chunk from `tick`, leaving there the tick of its End of Track.
std::optional<std::string> walk_track(std::string_view t, std::size_t number, std::int64_t& tick,
                                      const SmfEventSink& sink) {
    std::size_t at = 0;
    int running = 0;
    while (at < t.size()) {
        std::uint32_t delta = 0;
        if (!read_vlq(t, at, delta)) return "is cut short inside an event";
        tick += delta;
        if (tick > MAX_MIDI_TICKS) return "runs past the last tick";
        if (at >= t.size()) return "is cut short inside an event";
        SmfEvent event{number, tick, static_cast<unsigned char>(t[at]), -1, {}};
        if (event.status < 0x80) {
            if (!running) return "holds a data byte without a status";
            event.status = running;
        } else {
            ++at;
        }
        if (event.status < 0xF0) {
            running = event.status;
            const int kind = event.status & 0xF0;
            const std::size_t data = kind == 0xC0 || kind == 0xD0 ? 1 : 2;
            if (t.size() - at < data) return "is cut short inside an event";
            for (std::size_t i = 0; i < data; ++i)
                if (static_cast<unsigned char>(t[at + i]) >= 0x80)
                    return "holds a message cut short";
            event.data = t.substr(at, data);
            at += data;
            if (sink) sink(event);
            continue;
        }
        // System exclusive messages and meta events end running status.
        running = 0;
        if (event.status == META) {
            if (at >= t.size()) return "is cut short inside an event";
            event.meta_type = static_cast<unsigned char>(t[at++]);
        } else if (event.status != 0xF0 && event.status != 0xF7) {
            return "holds a system message that has no place in a file";
        }
        std::uint32_t len = 0;
        if (!read_vlq(t, at, len) || t.size() - at < len) return "is cut short inside an event";
        event.data = t.substr(at, len);
        at += len;
        if (event.meta_type == TEMPO) {
            if (len != 3)
                return "holds a tempo event of " + bytes_text(len) + " where a tempo takes 3";
            if (event.data == std::string_view("\0\0\0", 3))
                return "sets a tempo of zero microseconds per quarter note, a beat of no length";
        }
        if (sink) sink(event);
        if (event.meta_type == END_OF_TRACK)
            return at == t.size() ? std::nullopt
                                  : std::optional<std::string>("goes on after its end");
    }
    return "has no End of Track event";
}

}  // namespace

std::optional<std::string> walk_smf(std::string_view bytes, SmfHeader* header,
                                    const SmfEventSink& sink) {
    if (bytes.size() < 14 || bytes.substr(0, 4) != "MThd") return "it has no MIDI header";
    const std::uint32_t header_len = be32(bytes, 4);
    if (header_len < 6 || header_len > bytes.size() - 8) return "its header is cut short";
    SmfHeader h{be16(bytes, 8), be16(bytes, 10), be16(bytes, 12)};
    if (h.format > 2) return "it is of type " + std::to_string(h.format) + ", not 0, 1 or 2";
    if (h.division & 0x8000) return "it is timed in SMPTE frames, not in ticks per quarter note";
    if (h.division == 0) return "it gives 0 ticks per quarter note";
    if (header) *header = h;
    std::size_t tracks = 0;
    std::int64_t start = 0;  // where the next track starts
    std::size_t at = 8 + header_len;
    while (at < bytes.size()) {
        if (bytes.size() - at < 8) return "it ends inside a chunk header";
        const std::uint32_t len = be32(bytes, at + 4);
        if (len > bytes.size() - at - 8) return "a chunk runs past the end of the file";
        if (bytes.substr(at, 4) == "MTrk") {
            // In a file of type 2 every track is a sequence of its own, played after the one
            // before it; in the others the tracks play together.
            std::int64_t tick = h.format == 2 ? start : 0;
            if (auto p = walk_track(bytes.substr(at + 8, len), tracks, tick, sink))
                return "track " + std::to_string(tracks + 1) + " " + *p;
            ++tracks;
            start = tick;
        }
        at += 8 + len;
    }
    if (tracks != h.tracks)
        return "it declares " + std::to_string(h.tracks) + " tracks but holds " +
               std::to_string(tracks);
    return std::nullopt;
}

}  // namespace dovrel::midi
