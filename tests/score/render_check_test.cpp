// What a render refuses of a score, read from the text: the work of the whole score is bounded,
// summed over its tracks, and the refusals speak of music (tempo, notes, tracks), not of the
// arithmetic behind them.

#include "score/render_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "score/diagnostics.hpp"
#include "score/score.hpp"

namespace dovrel {
namespace {

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// `count` tracks T0, T1, ... each holding a chord of `notes` notes for a minute at BPM 60.
std::string chord_tracks(int count, int notes) {
    std::string text = "BPM 60\n";
    for (int i = 0; i < count; ++i)
        text += "TRACK T" + std::to_string(i) + " { [" + repeat("C4,", notes - 1) + "C4:w] x15 }\n";
    return text;
}

// A minute of a 250-note chord is 250 * 60 * 44100 = 661,500,000 note-samples: 60 such tracks
// (3.969e10) fit in the bound of 4e10, 61 (4.035e10) do not, however small each track is.
TEST(RenderWork, IsBoundedOverTheWholeScore) {
    struct Case {
        const char* what;
        std::string score;
        std::optional<std::size_t> refused_at;  // the track where the sum passes the bound
    };
    const Case cases[] = {
        {"sixty tracks of a minute's wide chord", chord_tracks(60, 250), std::nullopt},
        {"sixty-one tracks of it", chord_tracks(61, 250), 60},
        {"a hundred tracks of it", chord_tracks(100, 250), 60},
        {"a thousand tracks of a minute's three-note chord", chord_tracks(1000, 3), std::nullopt},
        // Rests cost their samples too: 15,000 tracks of a one-minute rest pass the bound.
        {"fifteen thousand tracks of a minute's rest",
         [] {
             std::string text = "BPM 60\n";
             for (int i = 0; i < 15200; ++i)
                 text += "TRACK T" + std::to_string(i) + " { [R:w] x15 }\n";
             return text;
         }(),
         15117},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<RenderRefusal> refusal = render_refusal(parse_file(c.score));
        ASSERT_EQ(refusal.has_value(), c.refused_at.has_value())
            << (refusal ? refusal->message : "");
        if (!refusal) continue;
        EXPECT_EQ(refusal->subject, RenderRefusal::Subject::Track);
        EXPECT_EQ(refusal->track, *c.refused_at);
        EXPECT_EQ(refusal->kind, ErrorKind::Range);
        const std::string name = "\"T" + std::to_string(*c.refused_at) + "\"";
        EXPECT_TRUE(refusal->message.starts_with(
            "The score would take too long to render: by track " + name))
            << refusal->message;
        EXPECT_NE(refusal->message.find("a render takes at most 251.9 hours of notes"),
                  std::string::npos)
            << refusal->message;
    }
}

// The hours a refusal names are rounded so that a score just past the bound never reads as
// within it: 61 tracks of a minute of 250 notes are 254.17 hours of notes, shown as 254.2.
TEST(RenderWork, NamesTheHoursOfNotesRoundedUp) {
    const std::optional<RenderRefusal> refusal = render_refusal(parse_file(chord_tracks(61, 250)));
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->message.find("its notes add up to 254.2 hours of sound"), std::string::npos)
        << refusal->message;
    EXPECT_NE(refusal->message.find("chords of up to 250 notes"), std::string::npos)
        << refusal->message;
}

// Each refusal a user may read, from the reader or the render, says what is wrong with the music
// in the score's own terms, and none speaks of the arithmetic that found it.
TEST(RefusalWords, SpeakOfMusicNotArithmetic) {
    const struct Case {
        std::string score;
        const char* words;  // what the message must say
    } cases[] = {
        {"BPM 0\nTRACK A { C4:q }\n",
         "Tempo is 0 BPM: a song at zero beats per minute never moves on; set BPM to 1 or more"},
        {"TRACK A { A1028:q }\n",
         "Note A1028 is too high to play: its octave lies far beyond any pitch"},
        {"TRACK A { C1028:q }\n",
         "Track \"A\": note \"C1028\" is too high to play: its octave lies far beyond any pitch"},
        {"TRACK A VOL 1" + std::string(400, '0') + " { C4:q }\n",
         "Track \"A\" is too loud to play; lower its VOL or REVERB"},
        // An hour of two-note chords, then an hour of 250-note chords: together past the bound.
        {"BPM 1\nTRACK Pad { [C4,E4:w] x15 }\nTRACK Bomb { [" + repeat("C4,", 249) +
             "C4:w] x15 }\n",
         "The score would take too long to render: by track \"Bomb\" its notes add up to "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.score.substr(0, 60));
        std::string message;
        for (const Diagnostic& d : diagnose_score(c.score))
            if (diagnostic_is_error(d.kind)) message = d.message;
        ASSERT_FALSE(message.empty()) << "no error found";
        EXPECT_NE(message.find(c.words), std::string::npos) << message;
        for (const char* arithmetic : {"division", "divide", "overflow", "finite", "represent",
                                       "note-samples", "NaN", "infinit"})
            EXPECT_EQ(message.find(arithmetic), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace dovrel
