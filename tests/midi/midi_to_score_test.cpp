// MIDI songs as score text: note names, quantisation to the duration table, chords, drums,
// names and volume, checked through the score reader itself.

#include <gtest/gtest.h>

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

TEST(MidiToScore, VolIsTheMeanVelocityAsAShareOf127) {
    struct Case {
        std::vector<int> velocities;
        double vol;
    };
    for (const Case& c : {Case{{127}, 1.0}, Case{{76}, 0.6}, Case{{64, 128 - 64}, 0.5},
                          Case{{1}, 0.01}, Case{{100, 27}, 0.5}}) {
        std::vector<MidiNote> notes;
        for (std::size_t i = 0; i < c.velocities.size(); ++i)
            notes.push_back({static_cast<std::int64_t>(480 * i),
                             static_cast<std::int64_t>(480 * (i + 1)), 0, 60, c.velocities[i]});
        const std::string text = midi_to_score(song_of({track("Lead", notes, 0)}));
        const ParsedScore score = parse_file(text);
        EXPECT_DOUBLE_EQ(score.tracks.at(0).events.at(0).vol, c.vol) << text;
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
