// Scores as MIDI songs: ticks, keys, channels, velocities and programs, as written and as the
// render times them.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "midi/gm_programs.hpp"
#include "midi/score_to_midi.hpp"
#include "score/score.hpp"

namespace dovrel::midi {
namespace {

// Draws that make every humanise error 0 (uniform(-e, e) of 0.5) and every seed 0.
class CentredRandom : public Random {
  public:
    double random() override { return 0.5; }
    std::int64_t randint(std::int64_t lo, std::int64_t) override { return lo; }
};

TEST(ScoreToMidi, StepsBecomeNotesOnTheirInstrumentsChannel) {
    const ParsedScore score =
        parse_file("BPM 90\nTRACK KeysPAD VOL 60 { C4,E4:q R:e K,S:e. A4:q3 }\n"
                   "TRACK Lead { C#5:x3 }");
    const MidiSong song = score_to_midi(score);
    EXPECT_EQ(song.ticks_per_quarter, 480);
    EXPECT_EQ(song.us_per_quarter, 666667);  // 60e6 / 90, rounded
    ASSERT_EQ(song.tracks.size(), 2u);

    const MidiTrack& pad = song.tracks[0];
    EXPECT_EQ(pad.name, "KeysPAD");
    EXPECT_EQ(pad.program, 89);
    EXPECT_EQ(pad.program_channel, 1);
    const int v = 76;  // round(0.6 * 127)
    const std::vector<MidiNote> expected{
        {0, 480, 1, 60, v},     {0, 480, 1, 64, v},  // the chord, in written order
        {720, 1080, DRUM_CHANNEL, KICK_KEY, v},       // after the eighth rest; dotted eighth
        {720, 1080, DRUM_CHANNEL, SNARE_KEY, v},
        {1080, 1400, 1, 69, v},  // a quarter triplet is 320 ticks
    };
    EXPECT_EQ(pad.notes, expected);
    EXPECT_EQ(pad.end, 1400);

    const MidiTrack& lead = song.tracks[1];
    EXPECT_EQ(lead.program, 80);
    EXPECT_EQ(lead.program_channel, 0);
    EXPECT_EQ(lead.notes, (std::vector<MidiNote>{{0, 20, 0, 73, 127}}));
}

TEST(ScoreToMidi, TracksOfRestsOrNothingKeepTheirLengthAndHaveNoProgram) {
    const MidiSong song = score_to_midi(parse_file("TRACK Beat { R:w R:h K:q }\nTRACK A { }"));
    ASSERT_EQ(song.tracks.size(), 2u);
    EXPECT_EQ(song.tracks[0].program, std::nullopt);  // drum hits only
    EXPECT_EQ(song.tracks[0].notes,
              (std::vector<MidiNote>{{2880, 3360, DRUM_CHANNEL, KICK_KEY, 127}}));
    EXPECT_EQ(song.tracks[0].end, 3360);
    EXPECT_TRUE(song.tracks[1].notes.empty());
    EXPECT_EQ(song.tracks[1].end, 0);

    // A score without tracks still has a track to carry the tempo.
    const MidiSong empty = score_to_midi(parse_file("BPM 60"));
    ASSERT_EQ(empty.tracks.size(), 1u);
    EXPECT_EQ(empty.tracks[0], MidiTrack{});
    EXPECT_EQ(empty.us_per_quarter, 1000000);
}

TEST(ScoreToMidi, VelocityFollowsVolWithinMidisRange) {
    struct Case {
        const char* vol;
        int velocity;
    };
    for (const Case c : {Case{"0", 1}, Case{"1", 1}, Case{"50", 64}, Case{"99", 126},
                         Case{"100", 127}, Case{"150", 127}}) {
        const MidiSong song =
            score_to_midi(parse_file(std::string("TRACK A VOL ") + c.vol + " { C4:q }"));
        EXPECT_EQ(song.tracks[0].notes.at(0).velocity, c.velocity) << "VOL " << c.vol;
    }
}

TEST(ScoreToMidi, RefusesWhatAMidiFileCannotHold) {
    struct Case {
        const char* score;
        ErrorKind kind;
        const char* in_message;
    };
    const Case cases[] = {
        {"BPM 0\nTRACK A { C4:q }", ErrorKind::ZeroDivision, "0 BPM"},
        {"BPM 3\nTRACK A { C4:q }", ErrorKind::Range, "3 BPM"},
        {"TRACK Hi { C4:q G#9:q }", ErrorKind::Range, "\"G#9\""},
        {"TRACK Lo { C-2:q }", ErrorKind::Range, "Track \"Lo\""},
        {"TRACK Zero { C-2000:q }", ErrorKind::Range, "MIDI keys"},
        {"TRACK Long { [R:w.] x93300 C4:q }", ErrorKind::Range, "too long"},
    };
    for (const Case& c : cases) {
        try {
            score_to_midi(parse_file(c.score));
            ADD_FAILURE() << c.score;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.score;
            EXPECT_NE(std::string(e.what()).find(c.in_message), std::string::npos) << e.what();
        }
    }
    // The extremes that still fit.
    EXPECT_NO_THROW(score_to_midi(parse_file("BPM 4\nTRACK A { C-1:q G9:q }")));
}

// Humanised, the steps follow the render's samples: drum steps off the half-beat are 882
// samples (0.04 beat at 120 BPM) late, the delay pushes every later step back, each length is
// trunc(44100 * beats * 0.5) samples, and a sample is 480 / 22050 ticks.
TEST(ScoreToMidi, HumanizedTimingFollowsTheRendersSwing) {
    const ParsedScore score = parse_file("TRACK Beat { K:e. K:q S:q }\nTRACK Keys { C4:e. D4:q }");
    CentredRandom centred;
    const MidiSong song = score_to_midi(score, MidiTiming::humanized, centred);
    auto tick = [](double samples) { return std::llround(samples * 480.0 / 22050.0); };
    const double len1 = 16537, len2 = 22050;  // trunc(44100 * 0.75 * 0.5), a quarter
    const std::vector<std::pair<long long, long long>> beat{
        {0, tick(len1)},
        {tick(len1 + 882), tick(len1 + 882 + len2)},
        {tick(len1 + 882 + len2 + 882), tick(len1 + 882 + len2 + 882 + len2)},
    };
    ASSERT_EQ(song.tracks[0].notes.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(song.tracks[0].notes[i].start, beat[i].first) << i;
        EXPECT_EQ(song.tracks[0].notes[i].end, beat[i].second) << i;
    }
    EXPECT_EQ(song.tracks[0].notes[1].start, 379);  // 3/4 beat is 360 ticks as written
    // Pitched steps get no swing: only the truncation of their lengths shows.
    ASSERT_EQ(song.tracks[1].notes.size(), 2u);
    EXPECT_EQ(song.tracks[1].notes[1].start, tick(len1));
    EXPECT_EQ(song.tracks[1].notes[1].end, tick(len1 + len2));

    const MidiSong written = score_to_midi(score);
    EXPECT_EQ(written.tracks[0].notes[1].start, 360);
    EXPECT_EQ(written.tracks[0].notes[2].start, 840);
}

TEST(ScoreToMidi, KeyOfFrequencyRoundsToTheNearestKey) {
    EXPECT_EQ(key_of_frequency(440.0), 69.0);
    EXPECT_EQ(key_of_frequency(note_to_freq("C-1")), 0.0);
    EXPECT_EQ(key_of_frequency(note_to_freq("G9")), 127.0);
    EXPECT_EQ(key_of_frequency(440.0 * std::pow(2.0, 0.49 / 12)), 69.0);
    EXPECT_EQ(key_of_frequency(440.0 * std::pow(2.0, 0.51 / 12)), 70.0);
}

}  // namespace
}  // namespace dovrel::midi
