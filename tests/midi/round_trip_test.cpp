// A score on the duration grid survives the way out to a MIDI file and back: the same tempo,
// tracks, names, and per step the same frequencies, beats, note names and volume.

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace dovrel::midi
