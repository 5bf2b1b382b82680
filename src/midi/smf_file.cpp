// The file layer: the only code that talks to libsmf. libsmf reports its troubles through GLib's
// log under the domain "libsmf"; a handler catches them for the calling thread, so nothing
// reaches the terminal and the messages can go into the failure that is thrown.

#include "midi/smf_file.hpp"

// smf.h includes glib.h inside extern "C", where GLib's C++ templates cannot stand.
#include <glib.h>
#include <smf.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "midi/smf_check.hpp"
#include "output/pending_file.hpp"

namespace dovrel::midi {

namespace {

namespace fs = std::filesystem;

// ---- libsmf's log ----

struct LogLine {
    bool critical;
    std::string text;
};

thread_local std::vector<LogLine>* t_log = nullptr;

void on_smf_log(const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
    if (!t_log) return;
    const bool critical = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0;
    if (critical || (level & G_LOG_LEVEL_WARNING)) t_log->push_back({critical, message});
}

// Catches what libsmf logs on this thread while it lives.
class SmfLog {
  public:
    SmfLog() : outer_(t_log) {
        static std::once_flag installed;
        std::call_once(installed, [] {
            g_log_set_handler("libsmf",
                              static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL |
                                                          G_LOG_FLAG_RECURSION),
                              on_smf_log, nullptr);
        });
        t_log = &lines_;
    }
    ~SmfLog() { t_log = outer_; }
    SmfLog(const SmfLog&) = delete;
    SmfLog& operator=(const SmfLog&) = delete;

    bool any_critical() const {
        return std::any_of(lines_.begin(), lines_.end(),
                           [](const LogLine& l) { return l.critical; });
    }
    // The library's complaints, for a message: "" when there are none.
    std::string text() const {
        std::string s;
        for (const LogLine& l : lines_) {
            if (!l.critical) continue;
            s += s.empty() ? " (" : "; ";
            s += l.text;
        }
        return s.empty() ? s : s + ")";
    }

  private:
    std::vector<LogLine> lines_;
    std::vector<LogLine>* outer_;
};

// smf_delete takes every event out of its track one at a time, searching the track for each:
// quadratic in the events of a track (most of the time of a 3,000-note file). Events detached
// first (no track) are simply freed, and the tracks are then deleted empty.
struct SmfDelete {
    void operator()(smf_t* smf) const {
        for (int t = 1; t <= smf->number_of_tracks; ++t) {
            smf_track_t* track = smf_get_track_by_number(smf, t);
            if (!track) continue;
            for (int i = 1; i <= track->number_of_events; ++i) {
                smf_event_t* event = smf_track_get_event_by_number(track, i);
                event->track = nullptr;
                smf_event_delete(event);
            }
            g_ptr_array_set_size(track->events_array, 0);
            track->number_of_events = 0;
        }
        smf_delete(smf);
    }
};
using SmfPtr = std::unique_ptr<smf_t, SmfDelete>;

// ---- writing ----

struct RawEvent {
    std::int64_t tick;
    int kind;  // 0: note-off, 1: note-on; offs first where a note ends as the next begins
    std::size_t seq;
    std::array<int, 3> bytes;
};

[[noreturn]] void write_failure(const fs::path& path, const std::string& why) {
    throw Error(ErrorKind::Io, "Cannot write the MIDI file " + path.string() + ": " + why);
}

void add_event(smf_track_t* track, smf_event_t* event, std::int64_t tick, const fs::path& path) {
    if (!event) write_failure(path, "the MIDI library refused an event");
    smf_track_add_event_pulses(track, event, static_cast<int>(tick));
}

void check_track(const MidiTrack& t, const fs::path& path) {
    auto bad = [&](const std::string& what) {
        throw Error(ErrorKind::Range, "Cannot write the MIDI file " + path.string() +
                                          ": track \"" + t.name + "\" holds " + what);
    };
    if (t.end < 0 || t.end > MAX_MIDI_TICKS) bad("an end outside the ticks a file can hold");
    if (t.program && (*t.program < 0 || *t.program > 127)) bad("a program outside 0..127");
    if (t.program_channel < 0 || t.program_channel > 15) bad("a channel outside 0..15");
    for (const MidiNote& n : t.notes) {
        if (n.start < 0 || n.end <= n.start || n.end > MAX_MIDI_TICKS)
            bad("a note that does not end after it starts within the ticks a file can hold");
        if (n.channel < 0 || n.channel > 15 || n.key < 0 || n.key > 127 || n.velocity < 1 ||
            n.velocity > 127)
            bad("a note with a channel, key or velocity outside MIDI's ranges");
    }
}

void write_track(smf_track_t* track, const MidiTrack& t, const fs::path& path) {
    if (!t.name.empty()) add_event(track, smf_event_new_textual(0x03, t.name.c_str()), 0, path);
    if (t.program)
        add_event(track, smf_event_new_from_bytes(0xC0 | t.program_channel, *t.program, -1), 0,
                  path);
    std::vector<RawEvent> events;
    events.reserve(2 * t.notes.size());
    for (std::size_t i = 0; i < t.notes.size(); ++i) {
        const MidiNote& n = t.notes[i];
        events.push_back({n.start, 1, i, {0x90 | n.channel, n.key, n.velocity}});
        events.push_back({n.end, 0, i, {0x80 | n.channel, n.key, 0}});
    }
    std::sort(events.begin(), events.end(), [](const RawEvent& a, const RawEvent& b) {
        return std::tie(a.tick, a.kind, a.seq) < std::tie(b.tick, b.kind, b.seq);
    });
    std::int64_t last = 0;
    for (const RawEvent& e : events) {
        add_event(track, smf_event_new_from_bytes(e.bytes[0], e.bytes[1], e.bytes[2]), e.tick,
                  path);
        last = e.tick;
    }
    if (smf_track_add_eot_pulses(track, static_cast<int>(std::max(last, t.end))) != 0)
        write_failure(path, "the MIDI library refused the end of a track");
}

void write_tempo(smf_track_t* track, const MidiSong& song, const fs::path& path) {
    if (song.us_per_quarter < 1 || song.us_per_quarter > MAX_US_PER_QUARTER)
        throw Error(ErrorKind::Range, "Cannot write the MIDI file " + path.string() +
                                          ": its tempo is outside what the file can hold");
    const auto us = static_cast<std::uint32_t>(song.us_per_quarter);
    unsigned char tempo[] = {0xFF, 0x51, 0x03, static_cast<unsigned char>(us >> 16),
                             static_cast<unsigned char>(us >> 8), static_cast<unsigned char>(us)};
    add_event(track, smf_event_new_from_pointer(tempo, sizeof tempo), 0, path);
    // 4/4, a metronome click per quarter (24 MIDI clocks), 8 thirty-seconds per quarter.
    unsigned char meter[] = {0xFF, 0x58, 0x04, 4, 2, 24, 8};
    add_event(track, smf_event_new_from_pointer(meter, sizeof meter), 0, path);
}

// What reading the saved file must give back: notes in order of their start, and a track end
// no earlier than its last note.
MidiSong as_read_back(MidiSong song) {
    for (MidiTrack& t : song.tracks) {
        std::stable_sort(t.notes.begin(), t.notes.end(),
                         [](const MidiNote& a, const MidiNote& b) { return a.start < b.start; });
        for (const MidiNote& n : t.notes) t.end = std::max(t.end, n.end);
        if (!t.program) t.program_channel = 0;
    }
    return song;
}

// ---- reading ----

[[noreturn]] void damaged(std::string_view what, const std::string& why) {
    throw Error(ErrorKind::InvalidValue,
                std::string(what) + " is no MIDI file or is damaged" + why);
}

std::string text_of(const smf_event_t* event) {
    char* raw = smf_event_extract_text(event);
    if (!raw) return {};
    std::string s(raw);
    std::free(raw);
    return s;
}

MidiTrack read_track(smf_track_t* track, std::string_view what) {
    MidiTrack out;
    bool named = false;
    std::int64_t last = 0;
    // Notes still sounding, by channel and key, oldest first.
    std::map<std::pair<int, int>, std::deque<std::size_t>> open;
    for (int i = 1; i <= track->number_of_events; ++i) {
        const smf_event_t* e = smf_track_get_event_by_number(track, i);
        if (!e || e->time_pulses < last) damaged(what, " (its events go back in time)");
        last = e->time_pulses;
        const unsigned char* b = e->midi_buffer;
        const int len = e->midi_buffer_length;
        if (!b || len < 1) continue;
        if (b[0] == 0xFF) {
            if (!named && len >= 2 && b[1] == 0x03) {
                out.name = text_of(e);
                named = true;
            }
            continue;
        }
        const int type = b[0] & 0xF0, channel = b[0] & 0x0F;
        if (type == 0xC0 && len >= 2 && !out.program) {
            out.program = b[1] & 0x7F;
            out.program_channel = channel;
        } else if ((type == 0x90 || type == 0x80) && len >= 3) {
            const int key = b[1] & 0x7F, velocity = b[2] & 0x7F;
            auto& sounding = open[{channel, key}];
            if (type == 0x90 && velocity > 0) {
                sounding.push_back(out.notes.size());
                out.notes.push_back({last, last, channel, key, velocity});
            } else if (!sounding.empty()) {
                out.notes[sounding.front()].end = last;
                sounding.pop_front();
            }
        }
    }
    out.end = last;
    for (auto& [where, sounding] : open)
        for (std::size_t n : sounding) out.notes[n].end = last;
    return out;
}

}  // namespace

void save_midi(const MidiSong& song, const fs::path& path) {
    for (const MidiTrack& t : song.tracks) check_track(t, path);
    SmfLog log;
    SmfPtr smf(smf_new());
    if (!smf) write_failure(path, "out of memory");
    if (smf_set_ppqn(smf.get(), song.ticks_per_quarter) != 0)
        write_failure(path, "the MIDI library refused the resolution" + log.text());
    for (std::size_t i = 0; i < song.tracks.size(); ++i) {
        smf_track_t* track = smf_track_new();
        if (!track) write_failure(path, "out of memory");
        smf_add_track(smf.get(), track);
        if (i == 0) write_tempo(track, song, path);
        write_track(track, song.tracks[i], path);
    }
    if (smf_set_format(smf.get(), 1) != 0)
        write_failure(path, "the MIDI library refused the file type" + log.text());
    PendingFile file(path);
    if (smf_save(smf.get(), file.path().c_str()) != 0)
        write_failure(path, "the MIDI library could not save it" + log.text());
    // The library's status is no proof: the file must read back as the song.
    MidiSong back;
    try {
        back = read_midi_bytes(file.read_contents(), path.string());
    } catch (const Error& e) {
        write_failure(path, std::string("it does not read back: ") + e.what());
    }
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
    if (size > MAX_MIDI_FILE_BYTES)
        throw Error(ErrorKind::Io, "Cannot read " + path.string() + ": it holds " +
                                       std::to_string(size) + " bytes, more than the " +
                                       std::to_string(MAX_MIDI_FILE_BYTES >> 20) +
                                       " MiB a MIDI file may hold here");
    std::ifstream in(path, std::ios::binary);
    std::string bytes(size, '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size)) ||
        static_cast<std::size_t>(in.gcount()) != size)
        throw Error(ErrorKind::Io, "Cannot read " + path.string());
    return read_midi_bytes(bytes, path.string());
}

MidiSong read_midi_bytes(std::string_view bytes, std::string_view what) {
    if (bytes.size() > MAX_MIDI_FILE_BYTES)
        throw Error(ErrorKind::Io, std::string(what) + " is larger than a MIDI file may be");
    std::string tracks;
    if (const auto problem = smf_structure_problem(bytes, &tracks))
        damaged(what, " (" + *problem + ")");
    SmfLog log;
    SmfPtr smf(smf_load_from_memory(tracks.data(), static_cast<int>(tracks.size())));
    if (!smf || log.any_critical()) damaged(what, log.text());
    if (smf->ppqn <= 0) damaged(what, " (it gives no ticks per quarter note)");
    MidiSong song;
    song.ticks_per_quarter = smf->ppqn;
    const smf_tempo_t* tempo = smf_get_tempo_by_pulses(smf.get(), 0);
    song.us_per_quarter = tempo && tempo->microseconds_per_quarter_note > 0
                              ? tempo->microseconds_per_quarter_note
                              : 500000;
    for (int i = 1; i <= smf->number_of_tracks; ++i) {
        smf_track_t* track = smf_get_track_by_number(smf.get(), i);
        if (!track) damaged(what, log.text());
        song.tracks.push_back(read_track(track, what));
    }
    return song;
}

}  // namespace dovrel::midi
