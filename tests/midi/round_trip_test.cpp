// A score on the duration grid survives the way out to a MIDI file and back: the same tempo,
// tracks, names, and per step the same frequencies, beats, note names and volume.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "midi/midi_to_score.hpp"
#include "midi/score_to_midi.hpp"
#include "midi/smf_file.hpp"
#include "score/score.hpp"
#include "tests/midi/grid_scores.hpp"
#include "tests/support/temp_dir.hpp"

namespace dovrel::midi {
namespace {

// The score after a MIDI file and back; `text` receives the score text read from the file.
ParsedScore through_midi(const ParsedScore& score, const test::TempDir& dir, std::string& text) {
    const auto path = dir / "song.mid";
    save_midi(score_to_midi(score), path);
    text = midi_to_score(load_midi(path));
    return parse_file(text);
}

TEST(MidiRoundTrip, GridScoresComeBackWithTheSameEvents) {
    test::TempDir dir;
    SeededRandom rng(86);
    for (int round = 0; round < 60; ++round) {
        const std::string text = test::random_grid_score(rng);
        const ParsedScore score = parse_file(text);
        ASSERT_FALSE(score.tracks.empty()) << text;
        std::string back;
        EXPECT_EQ(through_midi(score, dir, back), score) << text << "---\n" << back;
    }
}

TEST(MidiRoundTrip, WrittenExamplesComeBack) {
    test::TempDir dir;
    const std::string scores[] = {
        "",
        "BPM 86\nTRACK RhodesEP VOL 60 LPF 1 {\n  [C4,E4,G4:w] x4\n}\n",
        "TRACK Beat { K:q S:e. K,S:e3 R:x K:w. }\nTRACK Lead { R:q C#5,C#5:t. }",
        "TRACK Quiet { R:h }\nTRACK Empty { }\nTRACK C { C-1:x3 G9:w }",
        // Names whose length takes two bytes and three bytes in the file.
        "TRACK Lead" + std::string(118, 'z') + " { C4:q }\nTRACK Pad" + std::string(390, 'y') +
            " { R:q D4:h }\nTRACK Bass" + std::string(20000, 'w') + " { E2:w }\n",
        // A trill of sixty-fourth triplets between longer notes.
        "TRACK Lead { C5:h [C5:x3 D5:x3] x24 G4:q }\nTRACK SubBass { C2:w C2:q }\n",
    };
    for (const std::string& text : scores) {
        const ParsedScore score = parse_file(text);
        std::string back;
        EXPECT_EQ(through_midi(score, dir, back), score) << text << "\n---\n" << back;
    }
}

// A DOVREL 2 score whose levels, tempo changes and tied lengths a plain score cannot hold
// comes back as a DOVREL 2 score with the same events; a score that needs none of it comes back
// plain (the tests above).
std::string random_extended_score(Random& rng) {
    static const char* const LENGTHS[] = {"q", "e", "h", "s", "w", "q.", "e3"};
    // Lengths no single step has, as two tied steps: 1.25, 2.5, 4.5, 3.25 beats.
    static const char* const TIED[] = {"q~ %:s", "h~ %:e", "w~ %:e", "h.~ %:s"};
    std::string text = "DOVREL 2\nBPM " + std::to_string(rng.randint(60, 140)) + "\n";
    const std::int64_t changes = rng.randint(0, 2);
    for (std::int64_t c = 0; c < changes; ++c)
        text += "BPM " + std::to_string(rng.randint(40, 200)) + " AT " +
                std::to_string(2 * c + rng.randint(1, 2)) + "\n";
    const char* names[] = {"Lead", "SubBass", "Beat"};
    for (const char* name : names) {
        text += "TRACK " + std::string(name) + " {\n  !v" + std::to_string(rng.randint(10, 60));
        const std::int64_t steps = rng.randint(4, 12);
        for (std::int64_t k = 0; k < steps; ++k) {
            if (rng.randint(0, 3) == 0) text += " !v" + std::to_string(rng.randint(61, 100));
            const std::string note = std::string(name) == "Beat"
                                         ? (rng.randint(0, 1) ? "K" : "S")
                                         : std::string("CDEFGAB").substr(
                                               static_cast<std::size_t>(rng.randint(0, 6)), 1) +
                                               std::to_string(rng.randint(2, 5));
            if (std::string(name) != "Beat" && rng.randint(0, 3) == 0) {
                std::string tied = TIED[rng.randint(0, 3)];
                tied.replace(tied.find('%'), 1, note);
                text += " " + note + ":" + tied;
            } else {
                text += " " + note + ":" + LENGTHS[rng.randint(0, 6)];
            }
        }
        text += " !v100 R:w\n}\n";  // every track outlasts the tempo changes
    }
    return text;
}

TEST(MidiRoundTrip, ExtendedScoresKeepLevelsTempoChangesAndTies) {
    test::TempDir dir;
    SeededRandom rng(2026);
    for (int round = 0; round < 40; ++round) {
        const std::string text = random_extended_score(rng);
        const ParsedScore score = parse_file(text);
        std::string back_text;
        const ParsedScore back = through_midi(score, dir, back_text);
        ASSERT_TRUE(back.extended()) << text << "---\n" << back_text;
        std::vector<TempoChange> map;  // a change to the tempo in force is no change
        std::uint64_t bpm = score.bpm;
        for (const TempoChange& c : score.tempo_map)
            if (c.bpm != bpm) map.push_back(c), bpm = c.bpm;
        while (map.size() > 1 && map[map.size() - 2].beat == map.back().beat)
            map.erase(map.end() - 2);
        EXPECT_EQ(back.bpm, score.bpm);
        EXPECT_EQ(back.tempo_map, map) << text << "---\n" << back_text;
        ASSERT_EQ(back.tracks.size(), score.tracks.size());
        for (std::size_t t = 0; t < score.tracks.size(); ++t) {
            const auto& a = score.tracks[t].events;
            const auto& b = back.tracks[t].events;
            ASSERT_EQ(a.size(), b.size()) << text << "---\n" << back_text;
            for (std::size_t i = 0; i < a.size(); ++i) {
                EXPECT_EQ(b[i].beats, a[i].beats) << text << "---\n" << back_text;
                EXPECT_EQ(b[i].freqs, a[i].freqs);
                EXPECT_EQ(b[i].names, a[i].names);
                // Rests carry no velocity; every sounding step keeps its level.
                if (a[i].names != std::vector<std::string>{"R"}) {
                    EXPECT_DOUBLE_EQ(b[i].vol * back.tracks[t].marks_of(i).level,
                                     a[i].vol * score.tracks[t].marks_of(i).level)
                        << text << "---\n" << back_text;
                }
            }
        }
    }
}

TEST(MidiRoundTrip, ExtendedExportHoldsVelocitiesTempoEventsAndTiedNotes) {
    const ParsedScore s = parse_file(
        "DOVREL 2\nBPM 120\nBPM 60 AT 2\nBPM 90 AT 4 OVER 1\n"
        "TRACK Lead VOL 50 { !p C4:q~ C4:q !f C4:q> E4:q' !v200 G4:h }");
    const MidiSong song = score_to_midi(s);
    const auto& notes = song.tracks.at(0).notes;
    ASSERT_EQ(notes.size(), 4U);
    const auto vel = [](double v) { return static_cast<int>(std::min(127.0, std::nearbyint(127 * v))); };
    EXPECT_EQ(notes[0].velocity, vel(0.5 * std::pow(10, -8 / 20.0)));
    EXPECT_EQ(notes[0].end - notes[0].start, 960);  // the tie: one note of two beats
    EXPECT_EQ(notes[1].velocity, vel(0.5 * std::pow(10, 8 / 20.0)));
    EXPECT_EQ(notes[2].end - notes[2].start, 240);  // staccato: half its step
    EXPECT_EQ(notes[3].velocity, 127);
    EXPECT_EQ(song.us_per_quarter, 500000);
    ASSERT_GE(song.tempo_changes.size(), 3U);
    EXPECT_EQ(song.tempo_changes.front(), (MidiTempo{960, 1000000}));
    EXPECT_EQ(song.tempo_changes.back(), (MidiTempo{2400, 666667}));
    for (std::size_t k = 1; k + 1 < song.tempo_changes.size(); ++k) {
        EXPECT_GT(song.tempo_changes[k].tick, song.tempo_changes[k - 1].tick);
        EXPECT_LT(song.tempo_changes[k].us_per_quarter, 1000000);  // speeding up from 60
        EXPECT_GT(song.tempo_changes[k].us_per_quarter, 666667);
    }
    // The file holds them and reads back the same.
    test::TempDir dir;
    save_midi(song, dir / "x.mid");
    EXPECT_EQ(load_midi(dir / "x.mid"), song);
}

}  // namespace
}  // namespace dovrel::midi
