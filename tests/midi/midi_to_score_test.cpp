// MIDI songs as score text: note names, quantisation to the duration table, chords, drums,
// names and volume, checked through the score reader itself.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/random.hpp"
#include "midi/gm_programs.hpp"
#include "midi/midi_to_score.hpp"
#include "midi/score_to_midi.hpp"
#include "score/score.hpp"

namespace dovrel::midi {
namespace {

MidiTrack track(std::string name, std::vector<MidiNote> notes, std::int64_t end = 0,
                std::optional<int> program = std::nullopt) {
    MidiTrack t;
    t.name = std::move(name);
    t.notes = std::move(notes);
    t.end = end;
    t.program = program;
    return t;
}

MidiSong song_of(std::vector<MidiTrack> tracks, int tpq = 480) {
    MidiSong s;
    s.ticks_per_quarter = tpq;
    s.tracks = std::move(tracks);
    return s;
}

// A track's steps as "NAMES:beats" strings, read by the score reader.
std::vector<std::string> steps(const Track& t) {
    std::vector<std::string> out;
    for (const NoteEvent& ev : t.events) {
        std::string s;
        for (const std::string& n : ev.names) s += (s.empty() ? "" : ",") + n;
        out.push_back(s + ":" + std::to_string(ev.beats).substr(0, 6));
    }
    return out;
}

TEST(KeyName, NamesKeysWithSharpsFromCMinus1ToG9) {
    EXPECT_EQ(key_name(0), "C-1");
    EXPECT_EQ(key_name(11), "B-1");
    EXPECT_EQ(key_name(58), "A#3");
    EXPECT_EQ(key_name(60), "C4");
    EXPECT_EQ(key_name(61), "C#4");
    EXPECT_EQ(key_name(127), "G9");
    // Every key's name reads back as the same key.
    for (int key = 0; key < 128; ++key)
        EXPECT_EQ(key_of_frequency(note_to_freq(key_name(key))), key) << key_name(key);
}

TEST(StepLengths, EveryLengthIsWhatTheReaderGivesItsToken) {
    for (std::size_t i = 0; i < STEP_LENGTHS.size(); ++i) {
        const StepLength& len = STEP_LENGTHS[i];
        EXPECT_EQ(parse_token("C4:" + len.suffix()).beats, len.beats) << len.suffix();
        if (i > 0) {
            EXPECT_GT(STEP_LENGTHS[i - 1].beats, len.beats);
        }
    }
    EXPECT_EQ(STEP_LENGTHS.front().suffix(), "w.");
    EXPECT_EQ(STEP_LENGTHS.back().suffix(), "x3");
}

TEST(StepLengths, NearestStepPicksTheClosestLength) {
    struct Case {
        double beats;
        const char* suffix;
    };
    for (const Case c : {Case{1.0, "q"}, Case{0.97, "q"}, Case{1.4, "h3"}, Case{1.46, "q."},
                         Case{0.7, "q3"}, Case{0.01, "x3"}, Case{-3.0, "x3"}, Case{100.0, "w."},
                         Case{4.9, "w"}, Case{5.1, "w."}})
        EXPECT_EQ(nearest_step(c.beats).suffix(), c.suffix) << c.beats;
}

TEST(MidiToScore, QuantisesNotesAndFillsTheGapsWithRests) {
    struct Case {
        const char* what;
        std::vector<MidiNote> notes;
        std::int64_t end;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"on the grid", {{0, 480, 0, 60, 127}, {720, 1680, 0, 62, 127}}, 1680,
         {"C4:1.0000", "R:0.5000", "D4:2.0000"}},
        {"played loosely", {{3, 470, 0, 60, 127}, {725, 1670, 0, 62, 127}}, 1685,
         {"C4:1.0000", "R:0.5000", "D4:2.0000"}},
        {"a held note is cut at the next step", {{0, 960, 0, 60, 127}, {480, 960, 0, 62, 127}},
         960, {"C4:1.0000", "D4:1.0000"}},
        {"notes a few ticks apart form a chord, in file order",
         {{0, 480, 0, 67, 127}, {6, 480, 0, 60, 127}, {9, 400, 0, 64, 127}}, 480,
         {"G4,C4,E4:1.0000"}},
        {"a leading rest, a long rest in two tokens, a trailing rest",
         {{480, 960, 0, 60, 127}, {5760, 6000, 0, 60, 127}}, 6480,
         {"R:1.0000", "C4:1.0000", "R:6.0000", "R:4.0000", "C4:0.5000", "R:1.0000"}},
        {"drum keys become K and S, other drum keys go",
         {{0, 240, 9, 35, 127}, {0, 240, 9, 42, 127}, {240, 480, 9, 40, 127},
          {480, 720, 9, 42, 127}, {720, 960, 9, 38, 127}, {720, 960, 9, 36, 127}}, 960,
         {"K:0.5000", "S:0.5000", "R:0.5000", "S,K:0.5000"}},
        {"triplets", {{0, 320, 0, 60, 127}, {320, 640, 0, 62, 127}, {640, 960, 0, 64, 127}},
         960, {"C4:0.6666", "D4:0.6666", "E4:0.6666"}},
    };
    for (const Case& c : cases) {
        const ParsedScore score =
            parse_file(midi_to_score(song_of({track("Lead", c.notes, c.end)})));
        ASSERT_EQ(score.tracks.size(), 1u) << c.what;
        EXPECT_EQ(steps(score.tracks[0]), c.expected) << c.what;
    }
}

// Where each step of a track starts, in beats, and its names, as the score reader reads them.
struct ReadStep {
    double start;
    std::vector<std::string> names;
};

std::vector<ReadStep> step_starts(const Track& t) {
    std::vector<ReadStep> out;
    double at = 0.0;
    for (const NoteEvent& ev : t.events) {
        out.push_back({at, ev.names});
        at += ev.beats;
    }
    return out;
}

// A trill of notes shorter than the shortest length must not push what follows it later: the
// note after it starts at beat 4, as the bass's note does. Notes closer together than half the
// shortest length become chords whose lengths are rounded up to the shortest one, and end a
// beat early here so that none joins the G4; the rest after them may then miss beat 4 by no
// more than half the shortest length.
TEST(MidiToScore, RunsOfVeryShortNotesLeaveLaterNotesInPlace) {
    const double half_shortest = STEP_LENGTHS.back().beats / 2 + 1e-9;
    struct Case {
        const char* what;
        std::int64_t note_ticks;  // length and spacing of the trill's notes, at 480 per beat
        std::int64_t trill_end;
        double off_by;  // how far from beat 4 the G4 may be
    };
    for (const Case c :
         {Case{"128ths", 15, 1920, 1e-9}, Case{"sixty-fourth triplets", 20, 1920, 1e-9},
          Case{"fortieths", 12, 1920, 1e-9}, Case{"twentieths", 24, 1920, 1e-9},
          Case{"sixty-fourths", 30, 1920, 1e-9}, Case{"sixteen ticks", 16, 1920, 1e-9},
          Case{"a tick each", 1, 1440, half_shortest}, Case{"3 ticks", 3, 1440, half_shortest},
          Case{"7 ticks", 7, 1440, half_shortest}}) {
        std::vector<MidiNote> lead{{0, 960, 0, 72, 100}};
        for (std::int64_t at = 960, i = 0; at + c.note_ticks <= c.trill_end;
             at += c.note_ticks, ++i)
            lead.push_back({at, at + c.note_ticks, 0, i % 2 ? 74 : 72, 100});
        lead.push_back({1920, 2400, 0, 67, 100});  // G4 at beat 4
        const std::vector<MidiNote> bass{{0, 1920, 0, 36, 100}, {1920, 2400, 0, 36, 100}};
        const std::string text =
            midi_to_score(song_of({track("Lead", lead, 2400), track("SubBass", bass, 2400)}));
        const ParsedScore score = parse_file(text);
        ASSERT_EQ(score.tracks.size(), 2u) << c.what;
        for (const Track& t : score.tracks) {
            const std::vector<ReadStep> read = step_starts(t);
            const std::string last = t.name == "Lead" ? "G4" : "C2";
            ASSERT_FALSE(read.empty()) << c.what;
            EXPECT_EQ(read.back().names, std::vector<std::string>{last}) << c.what << "\n" << text;
            const double off_by = t.name == "Lead" ? c.off_by : 1e-9;
            EXPECT_NEAR(read.back().start, 4.0, off_by) << c.what << " " << t.name << "\n" << text;
        }
    }
}

// Whatever the notes, every step is written within half the shortest length of where its first
// note starts in the file, and every note lies in a step that starts no more than that after
// it and no more than the shortest length before it: rounding never adds up.
TEST(MidiToScore, EveryStepStartsWhereTheFileStartsItsNotes) {
    SeededRandom rng(4);
    const double tol = STEP_LENGTHS.back().beats / 2 + 1e-9;
    const double shortest = STEP_LENGTHS.back().beats + 1e-9;
    for (int round = 0; round < 200; ++round) {
        const int tpq = static_cast<int>(rng.randint(24, 960));
        std::vector<MidiNote> notes;
        std::int64_t at = 0;
        const auto count = rng.randint(1, 120);
        for (int n = 0; n < count; ++n) {
            // Mostly notes far shorter than the shortest length, some long ones between them.
            const bool dense = rng.random() < 0.8;
            at += dense ? rng.randint(0, tpq / 12) : rng.randint(0, 2 * tpq);
            const auto len = dense ? rng.randint(1, tpq / 12 + 1) : rng.randint(1, 4 * tpq);
            notes.push_back({at, at + len, 0, static_cast<int>(rng.randint(0, 127)), 100});
        }
        const std::string text = midi_to_score(song_of({track("Lead", notes, at + tpq)}, tpq));
        const ParsedScore score = parse_file(text);
        ASSERT_EQ(score.tracks.size(), 1u) << text;
        std::size_t next = 0;  // notes are written in order of their start
        for (const ReadStep& step : step_starts(score.tracks[0])) {
            if (step.names == std::vector<std::string>{"R"}) continue;
            ASSERT_LE(next + step.names.size(), notes.size()) << text;
            const double first = static_cast<double>(notes[next].start) / tpq;
            EXPECT_NEAR(step.start, first, tol) << "round " << round << "\n" << text;
            for (const std::string& name : step.names) {
                const double onset = static_cast<double>(notes[next].start) / tpq;
                EXPECT_EQ(name, key_name(notes[next].key)) << text;
                EXPECT_GE(onset, step.start - tol) << text;
                EXPECT_LT(onset, step.start + shortest) << text;
                ++next;
            }
        }
        EXPECT_EQ(next, notes.size()) << text;
    }
}

TEST(MidiToScore, TempoAndResolutionComeFromTheFile) {
    MidiSong song = song_of({track("Lead", {{0, 96, 0, 60, 127}, {96, 144, 0, 62, 127}}, 144)},
                            96);
    song.us_per_quarter = 600000;
    const std::string text = midi_to_score(song);
    EXPECT_EQ(text.substr(0, 8), "BPM 100\n");
    const ParsedScore score = parse_file(text);
    EXPECT_EQ(score.bpm, 100u);
    EXPECT_EQ(steps(score.tracks.at(0)), (std::vector<std::string>{"C4:1.0000", "D4:0.5000"}));
}

TEST(MidiToScore, NamesAreSafeUniqueAndSelectTheProgramsInstrument) {
    const MidiNote c4{0, 480, 0, 60, 127};
    const MidiNote kick{0, 480, DRUM_CHANNEL, KICK_KEY, 127};
    const MidiSong song = song_of({
        track("Piano 1", {c4}, 480, 4),         // no instrument in the name: the program's
        track("SubBass", {c4}, 480, 4),         // the name's own instrument wins
        track("Dee", {c4}, 480, 89),            // "_" keeps "EP" out of "DeePad"
        track("Horns", {c4}, 480, 60),          // brass sounds as lead: nothing to add
        track("", {c4}, 480),                   // no name: its number
        track("A{B}#", {c4}, 480),              // characters the header cannot hold
        track("A_B__", {c4}, 480),              // clashes with the one before
        track("Kit", {kick}, 480),              // drums only: the mix should duck under it
        track("Beat", {kick}, 480),
        track("", {}, 960),                     // a tempo track: left out
        track("Ünïcödé", {}, 960),              // named and empty: kept, rests only
        track("Lead", {c4, kick}, 480, 80),
    });
    const ParsedScore score = parse_file(midi_to_score(song));
    std::vector<std::string> names;
    for (const Track& t : score.tracks) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Piano_1_Rhodes", "SubBass", "Dee_Pad", "Horns",
                                               "Track5", "A_B__", "A_B___2", "Kit_Drums",
                                               "Beat", "Ünïcödé", "Lead"}));
    EXPECT_EQ(instrument_for_upper_name(upper_case("Dee_Pad")), instrument("pad"));
    EXPECT_EQ(steps(score.tracks[9]), (std::vector<std::string>{"R:2.0000"}));
    EXPECT_EQ(steps(score.tracks[10]), (std::vector<std::string>{"C4,K:1.0000"}));
}

// Many tracks of one name, and names that look like the numbered ones, all come out unique.
TEST(MidiToScore, RepeatedNamesAreNumberedInOrder) {
    const MidiNote c4{0, 480, 0, 60, 127};
    std::vector<MidiTrack> tracks;
    for (const char* name : {"Lead", "Lead", "Lead_2", "Lead", "Lead_4", "Lead", "Lead_2"})
        tracks.push_back(track(name, {c4}, 480));
    for (int i = 0; i < 2000; ++i) tracks.push_back(track("Lead", {c4}, 480));
    const ParsedScore score = parse_file(midi_to_score(song_of(tracks)));
    ASSERT_EQ(score.tracks.size(), tracks.size());
    std::vector<std::string> first;
    for (std::size_t i = 0; i < 7; ++i) first.push_back(score.tracks[i].name);
    EXPECT_EQ(first, (std::vector<std::string>{"Lead", "Lead_2", "Lead_2_2", "Lead_3", "Lead_4",
                                               "Lead_5", "Lead_2_3"}));
    std::set<std::string> names;
    for (const Track& t : score.tracks) names.insert(t.name);
    EXPECT_EQ(names.size(), tracks.size());
    EXPECT_EQ(score.tracks.back().name, "Lead_2005");
}

// A track of one velocity keeps it as its VOL in a plain score; velocities that vary make a
// DOVREL 2 score whose levels keep each step's velocity (as a whole percentage of 127).
TEST(MidiToScore, VolIsTheVelocityAsAShareOf127AndVaryingOnesBecomeLevels) {
    struct Case {
        std::vector<int> velocities;
        std::vector<double> gains;  // vol * level of each step
        bool extended;
    };
    for (const Case& c : {Case{{127}, {1.0}, false}, Case{{76}, {0.6}, false},
                          Case{{64, 128 - 64}, {0.5, 0.5}, false}, Case{{1}, {0.01}, false},
                          Case{{100, 27}, {0.79, 0.21}, true},
                          Case{{127, 64, 1}, {1.0, 0.5, 0.01}, true}}) {
        std::vector<MidiNote> notes;
        for (std::size_t i = 0; i < c.velocities.size(); ++i)
            notes.push_back({static_cast<std::int64_t>(480 * i),
                             static_cast<std::int64_t>(480 * (i + 1)), 0, 60, c.velocities[i]});
        const std::string text = midi_to_score(song_of({track("Lead", notes, 0)}));
        const ParsedScore score = parse_file(text);
        EXPECT_EQ(score.extended(), c.extended) << text;
        ASSERT_EQ(score.tracks.at(0).events.size(), c.gains.size()) << text;
        for (std::size_t i = 0; i < c.gains.size(); ++i) {
            const NoteEvent& ev = score.tracks[0].events[i];
            EXPECT_DOUBLE_EQ(ev.vol * score.tracks[0].marks_of(i).level, c.gains[i]) << text;
        }
        EXPECT_EQ(text.find("VOL 100"), std::string::npos) << text;
    }
}

TEST(MidiToScore, RefusesASongLongerThanAScoreMayBe) {
    // At one tick per quarter note the longest track is 268 million beats of rests.
    MidiSong song = song_of({track("Long", {}, MAX_MIDI_TICKS)}, 1);
    try {
        midi_to_score(song);
        ADD_FAILURE() << "no refusal";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Range);
    }
    song.tracks[0].end = 6 * 1000;  // a thousand dotted wholes are fine
    EXPECT_EQ(parse_file(midi_to_score(song)).tracks.at(0).events.size(), 1000u);
}

// Whatever a file holds, the text reads back with every track under the name it was given and
// with every step where the file has it, within half the shortest length.
TEST(MidiToScore, AnySongGivesTextTheReaderTakesWhole) {
    SeededRandom rng(2024);
    const std::vector<std::string> raw_names{"Lead", "TRACK", "VOL 50", "x}y", "# c", "",
                                             "Ä b", "Bb3:q", "BPM", "\xFF\xFE"};
    for (int round = 0; round < 40; ++round) {
        MidiSong song;
        song.ticks_per_quarter = static_cast<int>(rng.randint(24, 960));
        song.us_per_quarter = rng.randint(250000, 2000000);
        const auto ntracks = rng.randint(1, 4);
        for (int t = 0; t < ntracks; ++t) {
            MidiTrack tr;
            tr.name = raw_names[rng.choice_index(raw_names.size())];
            tr.program = static_cast<int>(rng.randint(0, 127));
            std::int64_t at = 0;
            const auto nnotes = rng.randint(1, 30);
            for (int n = 0; n < nnotes; ++n) {
                at += rng.randint(0, 2 * song.ticks_per_quarter);
                const auto len = rng.randint(1, 4 * song.ticks_per_quarter);
                tr.notes.push_back({at, at + len, static_cast<int>(rng.randint(0, 15)),
                                    static_cast<int>(rng.randint(0, 127)),
                                    static_cast<int>(rng.randint(1, 127))});
            }
            tr.end = at + 8 * song.ticks_per_quarter;
            song.tracks.push_back(tr);
        }
        const std::string text = midi_to_score(song);
        const ParsedScore score = parse_file(text);
        ASSERT_EQ(score.tracks.size(), song.tracks.size()) << text;
        const double tol = STEP_LENGTHS.back().beats / 2 + 1e-9;
        for (std::size_t t = 0; t < song.tracks.size(); ++t) {
            const MidiTrack& tr = song.tracks[t];
            const Track& read = score.tracks[t];
            EXPECT_NE(text.find("TRACK " + read.name + " "), std::string::npos) << read.name;
            // The track ends where the file's track ends.
            double total = 0.0;
            for (const NoteEvent& ev : read.events) total += ev.beats;
            const double end = static_cast<double>(tr.end) / song.ticks_per_quarter;
            EXPECT_NEAR(total, end, tol) << text;
        }
    }
}

}  // namespace
}  // namespace dovrel::midi
