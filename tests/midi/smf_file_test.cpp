// MIDI files on disk: what save_midi writes reads back as the song, files are whole or absent,
// and load_midi reads hand-made files (system exclusive parts, meta events of every length,
// type 2 sequences) and refuses broken ones without a word on the terminal.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/random.hpp"
#include "midi/midi_to_score.hpp"
#include "midi/smf_check.hpp"
#include "midi/smf_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace dovrel::midi {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::TempDir;

// ---- hand-made files ----

std::string be(std::uint32_t v, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

std::string header(int format, int tracks, int division) {
    return "MThd" + be(6, 4) + be(format, 2) + be(tracks, 2) + be(division, 2);
}

std::string track_chunk(const std::string& events) {
    return "MTrk" + be(static_cast<std::uint32_t>(events.size()), 4) + events;
}

// One event: a delta time of up to 127 ticks and its bytes.
std::string ev(int delta, std::initializer_list<int> bytes) {
    std::string s(1, static_cast<char>(delta));
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

// A variable-length quantity.
std::string vlq(std::uint32_t v) {
    std::string s(1, static_cast<char>(v & 0x7F));
    while (v >>= 7) s.insert(s.begin(), static_cast<char>(0x80 | (v & 0x7F)));
    return s;
}

// A meta event (status 0xFF) or a system exclusive one (0xF0, 0xF7) at delta 0 holding `data`.
std::string long_event(int status, int meta_type, const std::string& data) {
    std::string s{'\0', static_cast<char>(status)};
    if (status == 0xFF) s += static_cast<char>(meta_type);
    return s + vlq(static_cast<std::uint32_t>(data.size())) + data;
}

const std::string EOT = ev(0, {0xFF, 0x2F, 0});

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- writing ----

MidiSong sample_song() {
    MidiSong song;
    song.us_per_quarter = 697674;  // 86 BPM
    MidiTrack keys;
    keys.name = "KeysPAD";
    keys.program = 89;
    keys.program_channel = 1;
    keys.notes = {{0, 480, 1, 60, 76},    {0, 480, 1, 64, 76},     {480, 960, 1, 60, 76},
                  {720, 1080, 9, 36, 76}, {720, 1080, 9, 38, 76},  {1080, 1400, 1, 60, 76}};
    keys.end = 1400;
    MidiTrack rests;  // a named track of rests only: no notes, an end
    rests.name = "Ünïcode_1";
    rests.end = 2880;
    MidiTrack unnamed;
    unnamed.notes = {{30, 50, 0, 0, 1}, {50, 70, 0, 127, 127}};
    unnamed.end = 4000;
    song.tracks = {keys, rests, unnamed};
    return song;
}

TEST(SmfFile, SavesAType1FileThatReadsBackAsTheSong) {
    TempDir dir;
    const fs::path path = dir / "song.mid";
    const MidiSong song = sample_song();
    save_midi(song, path);

    const std::string bytes = read_all(path);
    EXPECT_EQ(bytes.substr(0, 14), header(1, 3, 480));
    EXPECT_EQ(load_midi(path), song);
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"song.mid"});

    // One track is still type 1, and the tempo is there without any note.
    MidiSong alone;
    alone.us_per_quarter = 1000000;
    alone.tracks.emplace_back();
    save_midi(alone, path);
    EXPECT_EQ(read_all(path).substr(0, 14), header(1, 1, 480));
    EXPECT_EQ(load_midi(path), alone);
}

TEST(SmfFile, ReadBackPutsNotesInOrderOfTheirStartAndEndsTracksAfterTheirNotes) {
    TempDir dir;
    MidiSong song;
    MidiTrack t;
    t.name = "A";
    t.notes = {{480, 960, 0, 62, 90}, {0, 480, 0, 60, 90}};
    t.end = 0;
    song.tracks = {t};
    save_midi(song, dir / "a.mid");
    const MidiSong back = load_midi(dir / "a.mid");
    ASSERT_EQ(back.tracks.size(), 1u);
    EXPECT_EQ(back.tracks[0].notes,
              (std::vector<MidiNote>{{0, 480, 0, 60, 90}, {480, 960, 0, 62, 90}}));
    EXPECT_EQ(back.tracks[0].end, 960);

    // Where a key ends as the same key begins, the note-off comes first, so that no player
    // takes it for the end of the new note.
    t.notes = {{0, 480, 0, 60, 90}, {480, 960, 0, 60, 90}};
    song.tracks = {t};
    save_midi(song, dir / "b.mid");
    const std::string off_then_on("\x83\x60\x80\x3C\x00\x00\x90\x3C\x5A", 9);
    EXPECT_NE(read_all(dir / "b.mid").find(off_then_on), std::string::npos);
}

TEST(SmfFile, AFailedSaveLeavesTheOldFileAndNothingElse) {
    TempDir dir;
    const fs::path path = dir.write("old.mid", "the old file");
    struct Case {
        const char* what;
        MidiNote note;
    };
    const Case cases[] = {
        {"note ends where it starts", {480, 480, 0, 60, 100}},
        {"key above 127", {0, 480, 0, 128, 100}},
        {"velocity 0", {0, 480, 0, 60, 0}},
        {"channel 16", {0, 480, 16, 60, 100}},
        {"beyond the last tick", {0, MAX_MIDI_TICKS + 1, 0, 60, 100}},
    };
    for (const Case& c : cases) {
        MidiSong song;
        song.tracks.push_back(MidiTrack{"T", std::nullopt, 0, {c.note}, 960});
        EXPECT_THROW(save_midi(song, path), Error) << c.what;
        EXPECT_EQ(read_all(path), "the old file") << c.what;
        EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"old.mid"}) << c.what;
    }
    MidiSong slow;
    slow.us_per_quarter = MAX_US_PER_QUARTER + 1;
    slow.tracks.emplace_back();
    EXPECT_THROW(save_midi(slow, path), Error);
    EXPECT_EQ(read_all(path), "the old file");

    try {
        save_midi(sample_song(), dir / "missing" / "x.mid");
        ADD_FAILURE() << "saved into a missing folder";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
    }
    save_midi(sample_song(), path);  // and a good save replaces it whole
    EXPECT_EQ(load_midi(path), sample_song());
}

// ---- reading ----

TEST(SmfFile, ReadsNotesNamesProgramsAndTempoOfAHandMadeFile) {
    TempDir dir;
    const std::string events =
        ev(0, {0xFF, 0x03, 5, 'P', 'i', 'a', 'n', 'o'}) +      // the name
        ev(0, {0xFF, 0x51, 3, 0x09, 0x27, 0xC0}) +             // 600000 us: 100 BPM
        ev(0, {0xC2, 4}) + ev(0, {0xC2, 40}) +                 // the first program counts
        ev(0, {0x92, 60, 100}) + ev(0, {64, 80}) +             // running status: a chord
        ev(96, {0x92, 60, 0}) +                                // velocity 0 ends C4
        ev(0, {0x82, 64, 0}) + ev(0, {0x99, 36, 90}) +         // E4 ends; a kick starts
        ev(0, {0xFF, 0x03, 3, 'B', 'a', 'd'}) +                // a second name is ignored
        ev(48, {0x82, 67, 0}) +                                // an off without an on
        ev(48, {0x89, 36, 0}) + ev(0, {0x92, 72, 70}) +        // C5 is still held at the end
        ev(96, {0xFF, 0x2F, 0});
    const fs::path path = dir.write("piano.mid", header(0, 1, 96) + track_chunk(events));
    const MidiSong song = load_midi(path);
    EXPECT_EQ(song.ticks_per_quarter, 96);
    EXPECT_EQ(song.us_per_quarter, 600000);
    ASSERT_EQ(song.tracks.size(), 1u);
    const MidiTrack& t = song.tracks[0];
    EXPECT_EQ(t.name, "Piano");
    EXPECT_EQ(t.program, 4);
    EXPECT_EQ(t.program_channel, 2);
    EXPECT_EQ(t.notes, (std::vector<MidiNote>{{0, 96, 2, 60, 100},
                                              {0, 96, 2, 64, 80},
                                              {96, 192, 9, 36, 90},
                                              {192, 288, 2, 72, 70}}));
    EXPECT_EQ(t.end, 288);

    // Without a tempo event the tempo is MIDI's default, 120 BPM.
    const fs::path plain =
        dir.write("plain.mid", header(1, 1, 480) + track_chunk(ev(0, {0xFF, 0x2F, 0})));
    EXPECT_EQ(load_midi(plain).us_per_quarter, 500000);
}

TEST(SmfFile, RefusesBrokenFilesWithoutWritingToTheTerminal) {
    TempDir dir;
    save_midi(sample_song(), dir / "good.mid");
    const std::string good = read_all(dir / "good.mid");
    struct Case {
        const char* name;
        std::string bytes;
        const char* in_message;
    };
    const Case cases[] = {
        {"empty.mid", "", "no MIDI file"},
        {"text.mid", "TRACK A { C4:q }\n", "no MIDI file"},
        {"half.mid", good.substr(0, good.size() / 2), "no MIDI file or is damaged ("},
        {"smpte.mid", header(1, 1, 0xE728) + track_chunk(ev(0, {0xFF, 0x2F, 0})), "SMPTE frames"},
        {"zero.mid", header(1, 1, 0) + track_chunk(ev(0, {0xFF, 0x2F, 0})), "0 ticks"},
        {"short.mid", header(1, 2, 480) + track_chunk(ev(0, {0x90, 60})), "damaged ("},
    };
    for (const Case& c : cases) {
        const fs::path path = dir.write(c.name, c.bytes);
        ::testing::internal::CaptureStderr();
        try {
            load_midi(path);
            ADD_FAILURE() << c.name;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidValue) << c.name;
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.in_message), std::string::npos) << e.what();
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    }
}

// A file cut anywhere is refused, however its lengths then read.
TEST(SmfStructure, EveryCutOfAGoodFileIsRefused) {
    TempDir dir;
    save_midi(sample_song(), dir / "good.mid");
    const std::string good = read_all(dir / "good.mid");
    EXPECT_EQ(smf_structure_problem(good), std::nullopt);
    for (std::size_t n = 0; n < good.size(); ++n) {
        const std::string cut = good.substr(0, n);
        EXPECT_NE(smf_structure_problem(cut), std::nullopt) << n;
        EXPECT_THROW(read_midi_bytes(cut, "cut"), Error) << n;
    }
}

TEST(SmfStructure, NamesWhatIsWrongWithATrack) {
    const std::string eot = ev(0, {0xFF, 0x2F, 0});
    struct Case {
        std::string bytes;
        const char* problem;  // nullptr: the file is fine
    };
    const Case cases[] = {
        {header(1, 1, 480) + track_chunk(ev(0, {0x90, 60, 64}) + ev(9, {60, 0}) + eot), nullptr},
        {header(1, 1, 480) + "XFIR" + be(2, 4) + "ab" + track_chunk(eot), nullptr},
        {header(1, 1, 480) + track_chunk(ev(0, {0xFF, 0x01, 0}) + ev(0, {60, 64}) + eot),
         "track 1 holds a data byte without a status"},
        {header(1, 1, 480) + track_chunk(ev(0, {0x90, 60, 64})), "track 1 has no End of Track"},
        {header(1, 1, 480) + track_chunk(eot + ev(0, {0x90, 60, 64})), "goes on after its end"},
        {header(1, 1, 480) + track_chunk(ev(0, {0xF8}) + eot), "system message"},
        {header(1, 1, 480) + track_chunk(ev(0, {0x90, 60, 0x90, 60, 1}) + eot), "cut short"},
        {header(1, 1, 480) + track_chunk(std::string("\x80\x80\x80\x80\x00", 5) + eot),
         "cut short inside an event"},
        {header(1, 1, 480) + track_chunk(std::string("\xFF\xFF\xFF\x7F\x90\x3C\x40", 7) +
                                         std::string("\xFF\xFF\xFF\x7F\x3C\x00", 6) + eot),
         "runs past the last tick"},
        {header(1, 2, 480) + track_chunk(eot), "declares 2 tracks but holds 1"},
        {header(1, 1, 480) + "MTrk" + be(100, 4) + eot, "runs past the end of the file"},
        // System exclusive messages and their parts end running status, as meta events do.
        {header(1, 1, 480) + track_chunk(ev(0, {0x90, 60, 64}) + ev(0, {0xF7, 0}) +
                                         ev(9, {60, 0}) + eot),
         "track 1 holds a data byte without a status"},
        {header(1, 1, 480) + track_chunk(ev(0, {0xF0, 5, 1, 2}) + eot), "cut short"},
        {header(1, 1, 480) + track_chunk(ev(0, {0xFF, 0x51, 3, 0, 0, 0}) + eot),
         "track 1 sets a tempo of zero"},
        {header(1, 1, 480) + track_chunk(ev(0, {0xFF, 0x01, 0}) + ev(0, {0xFF, 0x51, 0}) + eot),
         "track 1 holds a tempo event of 0 bytes where a tempo takes 3"},
        {header(1, 1, 480) + track_chunk(ev(0, {0xFF, 0x51, 1, 0x07}) + eot),
         "tempo event of 1 byte where"},
        {header(1, 1, 480) + track_chunk(ev(0, {0xFF, 0x51, 2, 0x07, 0xA1}) + eot),
         "tempo event of 2 bytes"},
        {header(1, 1, 480) + track_chunk(ev(0, {0xFF, 0x51, 4, 0x07, 0xA1, 0x20, 0}) + eot),
         "tempo event of 4 bytes"},
        // A later tempo of zero is as wrong as a first one.
        {header(1, 2, 480) + track_chunk(eot) +
             track_chunk(ev(9, {0xFF, 0x51, 3, 0, 0, 0}) + eot),
         "track 2 sets a tempo of zero"},
        {header(3, 1, 480) + track_chunk(eot), "it is of type 3"},
        {header(2, 1, 480) + track_chunk(ev(0, {0x90, 60, 64}) + ev(9, {60, 0}) + eot),
         nullptr},
    };
    for (const Case& c : cases) {
        const auto problem = smf_structure_problem(c.bytes);
        if (!c.problem) {
            EXPECT_EQ(problem, std::nullopt) << *problem;
            EXPECT_NO_THROW(read_midi_bytes(c.bytes, "case"));
            continue;
        }
        ASSERT_NE(problem, std::nullopt) << c.problem;
        EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
}

TEST(SmfFile, ReadsSystemExclusiveMessagesSplitIntoParts) {
    // The split message of the file format's own example: F0 03 43 12 00, then two F7 parts
    // 200 and 100 ticks later, the last one ending in F7.
    const std::string split = ev(0, {0xF0, 0x03, 0x43, 0x12, 0x00}) +
                              std::string("\x81\x48\xF7\x06\x43\x12\x00\x43\x12\x00", 10) +
                              ev(100, {0xF7, 0x04, 0x43, 0x12, 0x00, 0xF7});
    const std::string c4 = ev(0, {0x90, 60, 100}) + ev(96, {0x80, 60, 0});
    struct Case {
        const char* what;
        std::string events;
        std::vector<MidiNote> notes;
        std::int64_t end;
    };
    const Case cases[] = {
        {"the split example, then a note", split + c4, {{300, 396, 0, 60, 100}}, 396},
        {"a continuation alone", ev(0, {0xF7, 0x02, 0x01, 0x02}), {}, 0},
        {"an escape after a note", ev(0, {0x90, 60, 100}) + ev(10, {0xF7, 0x01, 0xF8}) +
                                       ev(86, {0x80, 60, 0}),
         {{0, 96, 0, 60, 100}}, 96},
        {"a continuation inside a note", ev(0, {0x90, 60, 100}) + ev(48, {0xF7, 0x00}) +
                                             ev(48, {0x90, 60, 0}),
         {{0, 96, 0, 60, 100}}, 96},
    };
    for (const Case& c : cases) {
        const MidiSong song =
            read_midi_bytes(header(1, 1, 96) + track_chunk(c.events + EOT), c.what);
        ASSERT_EQ(song.tracks.size(), 1u) << c.what;
        EXPECT_EQ(song.tracks[0].notes, c.notes) << c.what;
        EXPECT_EQ(song.tracks[0].end, c.end) << c.what;
    }
}

// Meta events and system exclusive messages of every length up to 399 bytes (their lengths
// take two bytes from 128 on), each before a tempo of 150 BPM and a note: nothing is lost or
// shifted, and a track name comes back whole.
TEST(SmfFile, ReadsMetaEventsAndMessagesOfEveryLength) {
    struct Kind {
        const char* what;
        int status;
        int meta_type;
    };
    const Kind kinds[] = {{"text", 0xFF, 0x01},  {"copyright", 0xFF, 0x02},
                          {"name", 0xFF, 0x03},  {"lyric", 0xFF, 0x05},
                          {"sequencer", 0xFF, 0x7F}, {"unknown meta", 0xFF, 0x60},
                          {"sysex", 0xF0, -1},   {"sysex part", 0xF7, -1}};
    const std::string tempo150 = ev(0, {0xFF, 0x51, 3, 0x06, 0x1A, 0x80});  // 400000 us
    const std::string note = ev(0, {0x90, 64, 90}) + ev(120, {0x80, 64, 0});
    for (const Kind& k : kinds) {
        for (std::size_t len = 0; len < 400; ++len) {
            std::string data(len, 'a');
            for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<char>('a' + i % 26);
            const std::string events = long_event(k.status, k.meta_type, data) + tempo150 + note;
            const MidiSong song =
                read_midi_bytes(header(0, 1, 120) + track_chunk(events + EOT), "sweep");
            const std::string at = std::string(k.what) + " of " + std::to_string(len);
            EXPECT_EQ(song.us_per_quarter, 400000) << at;
            ASSERT_EQ(song.tracks.size(), 1u) << at;
            EXPECT_EQ(song.tracks[0].notes, (std::vector<MidiNote>{{0, 120, 0, 64, 90}})) << at;
            EXPECT_EQ(song.tracks[0].name, k.meta_type == 0x03 ? data : "") << at;
        }
    }
}

TEST(SmfFile, WritesNamesOfAnyLengthThatReadBack) {
    TempDir dir;
    for (std::size_t len : {1u, 127u, 128u, 129u, 156u, 255u, 256u, 399u, 16383u, 16384u, 70000u}) {
        MidiSong song;
        MidiTrack t;
        t.name = std::string(len, 'N');
        t.notes = {{0, 480, 0, 60, 100}};
        t.end = 480;
        song.tracks = {t};
        const fs::path path = dir / ("n" + std::to_string(len) + ".mid");
        save_midi(song, path);
        const std::string bytes = read_all(path);
        // The name event: its length as a variable-length quantity, then the name.
        EXPECT_NE(bytes.find("\xFF\x03" + vlq(static_cast<std::uint32_t>(len)) + t.name),
                  std::string::npos)
            << len;
        EXPECT_EQ(load_midi(path), song) << len;
    }
}

// In a file of type 2 each track is a sequence of its own: they play one after another.
TEST(SmfFile, ReadsType2SequencesOneAfterAnother) {
    const std::string first = ev(0, {0xFF, 0x51, 3, 0x09, 0x27, 0xC0}) +  // 100 BPM
                              ev(0, {0x90, 60, 100}) + ev(96, {0x80, 60, 0}) +
                              ev(96, {0xFF, 0x2F, 0});                     // ends at 192
    const std::string second = ev(0, {0xFF, 0x51, 3, 0x07, 0xA1, 0x20}) +  // 120 BPM later
                               ev(0, {0xFF, 0x03, 1, 'B'}) + ev(48, {0x91, 62, 80}) +
                               ev(48, {0x81, 62, 0}) + EOT;                // ends at 96
    const std::string third = ev(0, {0x90, 64, 70}) + ev(0x60, {0xFF, 0x2F, 0});  // held
    const MidiSong song = read_midi_bytes(
        header(2, 3, 96) + track_chunk(first) + track_chunk(second) + track_chunk(third), "t2");
    EXPECT_EQ(song.us_per_quarter, 600000);
    ASSERT_EQ(song.tracks.size(), 3u);
    EXPECT_EQ(song.tracks[0].notes, (std::vector<MidiNote>{{0, 96, 0, 60, 100}}));
    EXPECT_EQ(song.tracks[0].end, 192);
    EXPECT_EQ(song.tracks[1].name, "B");
    EXPECT_EQ(song.tracks[1].notes, (std::vector<MidiNote>{{240, 288, 1, 62, 80}}));
    EXPECT_EQ(song.tracks[1].end, 288);
    EXPECT_EQ(song.tracks[2].notes, (std::vector<MidiNote>{{288, 384, 0, 64, 70}}));
    EXPECT_EQ(song.tracks[2].end, 384);

    // Sequences that together pass the last tick are refused, though each alone would fit:
    // a note at tick 2^27, lasting 127 ticks.
    const std::string long_track = std::string("\xC0\x80\x80\x00\x90\x3C\x40", 7) +
                                   std::string("\x7F\x3C\x00", 3) + EOT;
    const auto problem = smf_structure_problem(header(2, 2, 96) + track_chunk(long_track) +
                                               track_chunk(long_track));
    ASSERT_NE(problem, std::nullopt);
    EXPECT_NE(problem->find("track 2 runs past the last tick"), std::string::npos) << *problem;
    EXPECT_EQ(smf_structure_problem(header(1, 2, 96) + track_chunk(long_track) +
                                    track_chunk(long_track)),
              std::nullopt);
}

// Whatever the bytes, reading gives a song or an Error: a file changed in a few random places
// is never read past its end and never ends the process, nor does its way to score text.
TEST(SmfFile, ChangedBytesGiveASongOrAnError) {
    TempDir dir;
    MidiSong song = sample_song();
    song.tracks[1].name = std::string(300, 'L');
    save_midi(song, dir / "good.mid");
    const std::string good = read_all(dir / "good.mid");
    SeededRandom rng(22);
    std::size_t read = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = good;
        const auto changes = rng.randint(1, 4);
        for (int i = 0; i < changes; ++i)
            bytes[rng.choice_index(bytes.size())] = static_cast<char>(rng.randint(0, 255));
        MidiSong changed;
        try {
            changed = read_midi_bytes(bytes, "changed");
            ++read;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidValue) << e.what();
            continue;
        }
        // What reads becomes score text, or a refusal of a song too long for one.
        try {
            midi_to_score(changed);
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Range) << e.what();
        }
    }
    EXPECT_GT(read, 0u);  // some changes (a key, a velocity, a name) leave a readable file
}

TEST(SmfFile, RefusesWhatIsNoReadableFile) {
    TempDir dir;
    const fs::path big = dir.write("big.mid", header(1, 1, 480));
    fs::resize_file(big, MAX_MIDI_FILE_BYTES + 1);
    for (const fs::path& p : {big, dir / "missing.mid", dir.path()}) {
        try {
            load_midi(p);
            ADD_FAILURE() << p;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Io) << p;
        }
    }
}

}  // namespace
}  // namespace dovrel::midi
