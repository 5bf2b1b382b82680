// The file layer. Writing lays the events of each track out in order of their ticks as delta
// times (variable-length quantities of up to 4 bytes) and full status bytes; reading takes the
// events the walk of smf_check.cpp hands over, so it never sees a length that the bytes do not
// hold.

#include "midi/smf_file.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "midi/smf_check.hpp"
#include "output/pending_file.hpp"

namespace dovrel::midi {

namespace {

namespace fs = std::filesystem;

// A loaded song keeps this starting tempo unless a tempo event at tick 0 replaces it; tempo events
// at later ticks leave it as it is.
constexpr std::int64_t DEFAULT_US_PER_QUARTER = 500000;  // 120 BPM, MIDI's own default

// ---- writing ----

[[noreturn]] void write_failure(const fs::path& path, const std::string& why) {
    throw Error(ErrorKind::Io, "Cannot write the MIDI file " + path.string() + ": " + why);
}

// Refuses a song whose values do not fit the format, as a Range error where write_failure gives
// Io. save_midi builds all the bytes before it creates its pending file, so this is thrown before
// any output exists.
[[noreturn]] void cannot_hold(const fs::path& path, const std::string& what) {
    throw Error(ErrorKind::Range, "Cannot write the MIDI file " + path.string() + ": " + what);
}

// Most significant byte first: put_be(out, 6, 4) appends 00 00 00 06. Bits above the given width
// are dropped without notice, so smf_bytes checks the track count and the resolution before they
// get here.
void put_be(std::string& out, std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Splits v into groups of 7 bits, lowest first, then writes them highest first, with the top bit
// set on all but the last. 480 is 3 * 128 + 96, so it becomes 83 60. Four groups hold 28 bits, at
// most 268435455.
void put_vlq(std::string& out, std::uint32_t v) {
    char groups[4];
    int n = 0;
    // The body runs at least once, so that a delta of 0 still gives its one byte 00.
    do {
        groups[n++] = static_cast<char>(v & 0x7F);
        v >>= 7;
    } while (v && n < 4);
    while (n > 1) out += static_cast<char>(groups[--n] | 0x80);
    out += groups[0];
}

// The events of one track, in order of their ticks.
class TrackWriter {
  public:
    // Ticks must never go back from one call to the next, whether to channel or meta: the delta is
    // unsigned, and a negative difference would turn into a huge one.
    void channel(std::int64_t tick, std::initializer_list<int> bytes) {
        delta_to(tick);
        for (int b : bytes) data_ += static_cast<char>(b);
    }
    void meta(std::int64_t tick, int type, std::string_view contents) {
        delta_to(tick);
        data_ += '\xFF';
        data_ += static_cast<char>(type);
        put_vlq(data_, static_cast<std::uint32_t>(contents.size()));
        data_ += contents;
    }
    // The whole chunk, ended at `end`.
    std::string chunk(std::int64_t end) {
        // An end before the last event is moved out to that event, which keeps the final delta
        // from being negative. as_read_back expects the same for an end before the last note.
        meta(std::max(end, last_), 0x2F, "");
        std::string out = "MTrk";
        // The length can only be written now that End of Track is in the data; it does not count
        // the 8 bytes of type and length.
        put_be(out, static_cast<std::uint32_t>(data_.size()), 4);
        return out + data_;
    }

  private:
    void delta_to(std::int64_t tick) {
        put_vlq(data_, static_cast<std::uint32_t>(tick - last_));
        last_ = tick;
    }
    std::string data_;
    std::int64_t last_ = 0;
};

struct NoteEdge {
    std::int64_t tick;
    int kind;  // 0: note-off, 1: note-on; offs first where a note ends as the next begins
    // The note's index in its track. It settles ties between edges of the same tick and kind, so
    // the notes of a chord keep their order although std::sort is not stable.
    std::size_t seq;
    std::array<int, 3> bytes;
};

// Each failed test throws, so track_chunk can combine and narrow the values without looking again.
// A program channel of 16, for example, would turn the status 0xC0 into 0xD0, a different kind of
// message.
void check_track(const MidiTrack& t, const fs::path& path) {
    auto bad = [&](const std::string& what) {
        cannot_hold(path, "track \"" + t.name + "\" holds " + what);
    };
    if (t.end < 0 || t.end > MAX_MIDI_TICKS) bad("an end outside the ticks a file can hold");
    if (t.program && (*t.program < 0 || *t.program > 127)) bad("a program outside 0..127");
    if (t.program_channel < 0 || t.program_channel > 15) bad("a channel outside 0..15");
    if (t.name.size() > MAX_MIDI_FILE_BYTES) bad("a name longer than a MIDI file may be");
    for (const MidiNote& n : t.notes) {
        // A note of no length is refused too: its note-off would sort before its own note-on at
        // the same tick and leave the note sounding.
        if (n.start < 0 || n.end <= n.start || n.end > MAX_MIDI_TICKS)
            bad("a note that does not end after it starts within the ticks a file can hold");
        // Velocity 0 is excluded because a note-on with velocity 0 means note-off, which is also
        // how SongReader takes it.
        if (n.channel < 0 || n.channel > 15 || n.key < 0 || n.key > 127 || n.velocity < 1 ||
            n.velocity > 127)
            bad("a note with a channel, key or velocity outside MIDI's ranges");
    }
}

std::string track_chunk(const MidiTrack& t, const MidiSong& song, bool first) {
    TrackWriter w;
    if (first) {
        const auto us = static_cast<std::uint32_t>(song.us_per_quarter);
        const char tempo[] = {static_cast<char>(us >> 16), static_cast<char>(us >> 8),
                              static_cast<char>(us)};
        // The length is given explicitly because the array has no terminator and any of its bytes
        // may be 0. 500000 microseconds are the bytes 07 A1 20.
        w.meta(0, 0x51, std::string_view(tempo, 3));
        // 4/4, a metronome click per quarter (24 MIDI clocks), 8 thirty-seconds per quarter.
        w.meta(0, 0x58, std::string_view("\x04\x02\x18\x08", 4));
    }
    if (!t.name.empty()) w.meta(0, 0x03, t.name);
    // Written at tick 0 ahead of all notes, so the program is already in force for a note that
    // starts there.
    if (t.program) w.channel(0, {0xC0 | t.program_channel, *t.program});
    std::vector<NoteEdge> edges;
    edges.reserve(2 * t.notes.size());
    for (std::size_t i = 0; i < t.notes.size(); ++i) {
        const MidiNote& n = t.notes[i];
        edges.push_back({n.start, 1, i, {0x90 | n.channel, n.key, n.velocity}});
        edges.push_back({n.end, 0, i, {0x80 | n.channel, n.key, 0}});
    }
    // Two notes on one key at 0 to 480 and 480 to 960 come out as on at 0, off at 480, on at 480,
    // off at 960.
    std::sort(edges.begin(), edges.end(), [](const NoteEdge& a, const NoteEdge& b) {
        return std::tie(a.tick, a.kind, a.seq) < std::tie(b.tick, b.kind, b.seq);
    });
    // The tempo changes go in the first track, each before the notes of its tick.
    std::size_t next_tempo = 0;
    // next_tempo lives on between calls, so each change is written once, and the changes must
    // already be in order of their ticks. In tracks other than the first the loop never runs.
    const auto tempos_until = [&](std::int64_t tick) {
        for (; first && next_tempo < song.tempo_changes.size() &&
               song.tempo_changes[next_tempo].tick <= tick;
             ++next_tempo) {
            const MidiTempo& c = song.tempo_changes[next_tempo];
            const auto us = static_cast<std::uint32_t>(c.us_per_quarter);
            const char tempo[] = {static_cast<char>(us >> 16), static_cast<char>(us >> 8),
                                  static_cast<char>(us)};
            w.meta(c.tick, 0x51, std::string_view(tempo, 3));
        }
    };
    for (const NoteEdge& e : edges) {
        tempos_until(e.tick);
        w.channel(e.tick, {e.bytes[0], e.bytes[1], e.bytes[2]});
    }
    // Writes the changes after the last note edge; smf_bytes has checked that none lies beyond
    // this tick. score_to_midi stretches the first track's end to its last change, so the end read
    // back is the one given.
    tempos_until(MAX_MIDI_TICKS);
    return w.chunk(t.end);
}

std::string smf_bytes(const MidiSong& song, const fs::path& path) {
    // The field has 16 bits, but its top bit marks SMPTE timing, which walk_smf refuses.
    if (song.ticks_per_quarter < 1 || song.ticks_per_quarter > 0x7FFF)
        cannot_hold(path, "its resolution is outside 1 to 32767 ticks per quarter note");
    if (song.us_per_quarter < 1 || song.us_per_quarter > MAX_US_PER_QUARTER)
        cannot_hold(path, "its tempo is outside what the file can hold");
    for (const MidiTempo& c : song.tempo_changes)
        if (c.us_per_quarter < 1 || c.us_per_quarter > MAX_US_PER_QUARTER || c.tick < 0 ||
            c.tick > MAX_MIDI_TICKS)
            cannot_hold(path, "a tempo change is outside what the file can hold");
    if (song.tracks.empty() || song.tracks.size() > 0xFFFF)
        cannot_hold(path,
                    "a file holds 1 to 65535 tracks, not " + std::to_string(song.tracks.size()));
    for (const MidiTrack& t : song.tracks) check_track(t, path);
    std::string out = "MThd";
    put_be(out, 6, 4);
    put_be(out, 1, 2);
    put_be(out, static_cast<std::uint32_t>(song.tracks.size()), 2);
    put_be(out, static_cast<std::uint32_t>(song.ticks_per_quarter), 2);
    for (std::size_t i = 0; i < song.tracks.size(); ++i) {
        out += track_chunk(song.tracks[i], song, i == 0);
        // Checked after each track, so an oversized song stops here before its remaining tracks
        // are built.
        if (out.size() > MAX_MIDI_FILE_BYTES)
            cannot_hold(path, "it would hold more than the " +
                                  std::to_string(MAX_MIDI_FILE_BYTES >> 20) +
                                  " MiB a MIDI file may hold here");
    }
    return out;
}

// What reading the saved file must give back: notes in order of their start, and a track end
// no earlier than its last note.
MidiSong as_read_back(MidiSong song) {
    for (MidiTrack& t : song.tracks) {
        // Stable, to match track_chunk, which writes notes of equal start in the order of the
        // song.
        std::stable_sort(t.notes.begin(), t.notes.end(),
                         [](const MidiNote& a, const MidiNote& b) { return a.start < b.start; });
        for (const MidiNote& n : t.notes) t.end = std::max(t.end, n.end);
        // Only a program change carries this channel to the file, so without a program it cannot
        // come back.
        if (!t.program) t.program_channel = 0;
    }
    return song;
}

// ---- reading ----

[[noreturn]] void damaged(std::string_view what, const std::string& why) {
    throw Error(ErrorKind::InvalidValue,
                std::string(what) + " is no MIDI file or is damaged (" + why + ")");
}

// The tracks of a file as the walk hands over their events.
class SongReader {
  public:
    explicit SongReader(MidiSong& song) : song_(song) {}

    void on_event(const SmfEvent& e) {
        // Every track chunk the walk accepts has at least its End of Track, so even an empty one
        // gets its entry here. The indices in sounding_ belong to the track before and must not
        // carry over.
        if (e.track >= song_.tracks.size()) {
            song_.tracks.emplace_back();
            named_ = false;
            sounding_.clear();
        }
        MidiTrack& t = song_.tracks.back();
        if (e.status == 0xFF) {
            // The first name counts even when it is empty, which is why a flag is kept instead of
            // testing t.name.
            if (e.meta_type == 0x03 && !named_) {
                t.name = std::string(e.data);
                named_ = true;
            } else if (e.meta_type == 0x51) {
                // The walk has already made sure of 3 bytes. Without the casts, a byte of 0x80 or
                // more could be negative and spoil the sum.
                const std::int64_t us = static_cast<unsigned char>(e.data[0]) << 16 |
                                        static_cast<unsigned char>(e.data[1]) << 8 |
                                        static_cast<unsigned char>(e.data[2]);
                // With several tempo events at tick 0 the last one read wins.
                if (e.tick == 0)
                    song_.us_per_quarter = us;
                else
                    song_.tempo_changes.push_back({e.tick, us});
            } else if (e.meta_type == 0x2F) {
                end_track(t, e.tick);
            }
            return;
        }
        if (e.status >= 0xF0) return;  // system exclusive, whole or a part
        const int kind = e.status & 0xF0, channel = e.status & 0x0F;
        // Later program changes in the track are ignored, since a MidiTrack holds one program.
        if (kind == 0xC0 && !t.program) {
            t.program = static_cast<unsigned char>(e.data[0]);
            t.program_channel = channel;
        } else if (kind == 0x90 || kind == 0x80) {
            const int key = static_cast<unsigned char>(e.data[0]);
            const int velocity = static_cast<unsigned char>(e.data[1]);
            auto& notes = sounding_[{channel, key}];
            if (kind == 0x90 && velocity > 0) {
                // An index stays valid when t.notes grows, where a pointer to the note might not.
                notes.push_back(t.notes.size());
                // The end is provisional, equal to the start, until a note-off or end_track sets
                // it.
                t.notes.push_back({e.tick, e.tick, channel, key, velocity});
            } else if (!notes.empty()) {
                // A note-off ends the oldest note of its key: ons at 0 and 240 with offs at 480
                // and 720 give 0 to 480 and 240 to 720. An off with no note sounding does nothing.
                t.notes[notes.front()].end = e.tick;
                notes.pop_front();
            }
        }
    }

  private:
    void end_track(MidiTrack& t, std::int64_t tick) {
        t.end = tick;
        // Notes that never got a note-off last until the track ends.
        for (auto& [where, notes] : sounding_)
            for (std::size_t n : notes) t.notes[n].end = tick;
        sounding_.clear();
    }

    MidiSong& song_;
    bool named_ = false;
    // Notes still sounding in the current track, by channel and key, oldest first.
    std::map<std::pair<int, int>, std::deque<std::size_t>> sounding_;
};

}  // namespace

void save_midi(const MidiSong& song, const fs::path& path) {
    const std::string bytes = smf_bytes(song, path);
    PendingFile file(path);
    file.write(bytes);
    // The file on the disk, not the bytes meant for it, must read back as the song.
    MidiSong back;
    try {
        back = read_midi_bytes(file.read_contents(), path.string());
    } catch (const Error& e) {
        write_failure(path, std::string("it does not read back: ") + e.what());
    }
    // Compares against as_read_back, since sorting notes and moving an end out are expected
    // differences. commit comes only after this test has passed.
    if (back != as_read_back(song)) write_failure(path, "it does not read back as written");
    file.commit();
}

MidiSong load_midi(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status))
        throw Error(ErrorKind::Io, "Cannot read " + path.string() + ": " +
                                       (ec ? ec.message() : "it is no regular file"));
    const auto size = fs::file_size(path, ec);
    if (ec) throw Error(ErrorKind::Io, "Cannot read " + path.string() + ": " + ec.message());
    // Tested before the buffer is allocated, so a huge file costs no memory.
    if (size > MAX_MIDI_FILE_BYTES)
        throw Error(ErrorKind::Io, "Cannot read " + path.string() + ": it holds " +
                                       std::to_string(size) + " bytes, more than the " +
                                       std::to_string(MAX_MIDI_FILE_BYTES >> 20) +
                                       " MiB a MIDI file may hold here");
    std::ifstream in(path, std::ios::binary);
    std::string bytes(size, '\0');
    // A file that became shorter since its size was taken fails here, and the zeros left in the
    // buffer are not parsed.
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size)) ||
        static_cast<std::size_t>(in.gcount()) != size)
        throw Error(ErrorKind::Io, "Cannot read " + path.string());
    return read_midi_bytes(bytes, path.string());
}

MidiSong read_midi_bytes(std::string_view bytes, std::string_view what) {
    // Repeats load_midi's limit because save_midi hands its bytes over directly.
    if (bytes.size() > MAX_MIDI_FILE_BYTES)
        throw Error(ErrorKind::Io, std::string(what) + " is larger than a MIDI file may be");
    MidiSong song;
    song.us_per_quarter = DEFAULT_US_PER_QUARTER;
    SmfHeader header;
    SongReader reader(song);
    // The reader may have filled part of the song before the walk finds a problem; damaged throws,
    // so that part is never returned.
    if (const auto problem =
            walk_smf(bytes, &header, [&](const SmfEvent& e) { reader.on_event(e); }))
        damaged(what, *problem);
    // The walk refuses 0 and a set top bit, so this is 1 to 32767.
    song.ticks_per_quarter = static_cast<int>(header.division);
    // Tracks are read one after another, so changes from several tracks can be out of order.
    // Changes at the same tick stay in file order.
    std::stable_sort(song.tempo_changes.begin(), song.tempo_changes.end(),
                     [](const MidiTempo& a, const MidiTempo& b) { return a.tick < b.tick; });
    return song;
}

}  // namespace dovrel::midi
