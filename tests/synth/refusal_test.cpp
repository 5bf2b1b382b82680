// Scores the renderer refuses: the real render fails with a message, and the diagnostic pass and
// `dovrel-tool lint` report an error with exactly that message at the place it concerns. Random
// texts then check both ways that the diagnostics report an error exactly when the reader or the
// render refuses the score.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/random.hpp"
#include "score/diagnostics.hpp"
#include "score/render_check.hpp"
#include "score/score.hpp"
#include "synth/mix.hpp"
#include "tests/score/random_scores.hpp"
#include "tests/support/run_program.hpp"

namespace dovrel {
namespace {

using namespace dovrel::test;

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The message the real render fails with, or none when it renders.
std::optional<std::string> render_failure(const std::string& text) {
    SeededRandom rng(7);
    try {
        synthesize_mix(std::nullopt, false, text, rng);
    } catch (const Error& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::vector<Diagnostic> errors_of(const std::string& text) {
    std::vector<Diagnostic> out;
    for (const Diagnostic& d : diagnose_score(text))
        if (diagnostic_is_error(d.kind)) out.push_back(d);
    return out;
}

struct Refused {
    const char* name;
    std::string score;
    std::size_t line, column, length;
    const char* reason;  // a piece of the render's message that shows why it failed
};

const std::vector<Refused>& refused_scores() {
    static const std::vector<Refused> table = {
        {"TempoZeroAtTheStatementInForce", "BPM 90\nTRACK A { C4:q }\n  BPM 0 \n", 3, 3, 5,
         "Tempo is 0 BPM: a song at zero beats per minute never moves on"},
        {"TempoZeroBehindABlock", "BPM 0\nTRACK A { C4:q } BPM 00\n", 2, 18, 6, "Tempo is 0 BPM"},
        {"NoBlockAtAll", "BPM 90\nC4:q\n", 1, 1, 1, "No valid TRACK blocks found"},
        {"EmptyText", "", 1, 1, 1, "No valid TRACK blocks found"},
        {"NoteTooHighInAChord", "TRACK A { C4:q }\nTRACK Hi {\n  C4:q E4,C1020:q }\n", 3, 8, 10,
         "note \"C1020\" is too high to play"},
        // The later block of a name holds the track's events, so the note is found there.
        {"NoteTooHighInTheBlockThatStays",
         "TRACK Hi { C4:q }\nTRACK Hi { C4:q [R:q C1020:h] x2 }\n", 2, 22, 7,
         "note \"C1020\" is too high"},
        {"TrackPastAnHour", "BPM 1\nTRACK A { C4:q }\nTRACK Long { [R:w] x16 }\n", 3, 7, 4,
         "would last more than 1:00:00"},
        // 3600 beats at BPM 60 exactly, the last a drum hit on the beat: its humanise delay may
        // take it past the hour, whichever way the draw falls.
        {"DrumTimingMayPassTheHour", "BPM 60\nTRACK Beat { [R:w] x899 R:h R:q R:e K:e }\n", 2, 7, 4,
         "would last more than 1:00:00"},
        {"ChordsTooMuchWork", "BPM 1\nTRACK Pad { [" + repeat("C4,", 299) + "C4:w] x15 }\n", 2, 7,
         3, "would take too long to render"},
        // Each track alone is within the work a render accepts; the second takes the score's
        // sum past it, so the refusal stands at its name.
        {"TracksTooMuchWorkTogether",
         "BPM 1\nTRACK Pad { [" + repeat("C4,", 199) + "C4:w] x15 }\nTRACK Keys { [" +
             repeat("C4,", 199) + "C4:w] x15 }\n",
         3, 7, 4, "would take too long to render: by track \"Keys\""},
        {"VolumeTooLargeForANumber",
         "TRACK A { C4:q }\nTRACK Loud VOL 1" + std::string(400, '0') + " { C4:q }\n", 2, 7, 4,
         "is too loud to play"},
        {"ReverbTooLargeForANumber", "TRACK Wet REVERB 1" + std::string(400, '0') + " { R:q }\n", 1,
         7, 3, "is too loud to play"},
    };
    return table;
}

class RefusedScore : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedScore, IsAnErrorWithTheRendersWordsWhereItStands) {
    const Refused& c = GetParam();
    const std::optional<std::string> failure = render_failure(c.score);
    ASSERT_TRUE(failure.has_value()) << "the score renders";
    EXPECT_NE(failure->find(c.reason), std::string::npos) << *failure;

    const std::vector<Diagnostic> errors = errors_of(c.score);
    ASSERT_EQ(errors.size(), 1u);
    const Diagnostic& d = errors[0];
    EXPECT_EQ(d.kind, DiagnosticKind::RenderRefusal);
    EXPECT_EQ(d.message, *failure);
    EXPECT_EQ(std::tie(d.line, d.column, d.length), std::tie(c.line, c.column, c.length));

    TempDir dir;
    const std::string file = dir.write("refused.dovrel", c.score).string();
    const ToolRun r = run_tool(dir, "lint " + quote(file));
    EXPECT_EQ(r.status, 2) << "a score that gives no song";
    const std::string line = file + ":" + std::to_string(c.line) + ":" + std::to_string(c.column) +
                             ": error: " + *failure + "\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedScore, ::testing::ValuesIn(refused_scores()),
                         [](const auto& info) { return std::string(info.param.name); });

// The same scores just inside the bounds draw no error and are planned (not rendered: they
// last an hour).
TEST(RefusedScore, TheBoundsThemselvesAreAccepted) {
    const std::string accepted[] = {
        "BPM 1\nTRACK Long { [R:w] x15 }\n",
        "BPM 60\nTRACK Beat { [R:w] x899 R:h R:q K:e }\n",  // half a beat short of the hour
        "BPM 1\nTRACK Pad { [" + repeat("C4,", 250) + "C4:w] x15 }\n",
        "TRACK Loud VOL 1" + std::string(300, '0') + " { C4:q }\n",
    };
    for (const std::string& score : accepted) {
        SCOPED_TRACE(score.substr(0, 60));
        EXPECT_EQ(render_refusal(parse_file(score)), std::nullopt);
        EXPECT_TRUE(errors_of(score).empty());
    }
}

// Random texts, some with a refusing piece added: the diagnostics report an error exactly when
// the reader or the render refuses the text, with the render's message; small accepted scores
// really render, and refused ones really fail with that message.
TEST(RefusedScore, DiagnosticsReportAnErrorExactlyWhenTheScoreIsRefused) {
    const std::string extras[] = {
        "",
        "",
        "\nBPM 0\n",
        "\nTRACK Hi { C1020:q }\n",
        "\nTRACK A { C4:q }\n",
        "\nTRACK Loud VOL 1" + std::string(400, '0') + " { K:q }\n",
    };
    std::mt19937 rng(77);
    int rendered = 0, refused = 0;
    for (int round = 0; round < 600; ++round) {
        std::string score = random_score(rng);
        score += extras[rng() % std::size(extras)];
        SCOPED_TRACE(score);
        const std::vector<Diagnostic> errors = errors_of(score);
        std::optional<ParsedScore> parsed;
        try {
            parsed = parse_file(score);
        } catch (const Error&) {
        }
        if (!parsed) {
            EXPECT_FALSE(errors.empty());
            continue;
        }
        const std::optional<RenderRefusal> refusal = render_refusal(*parsed);
        ASSERT_EQ(errors.size(), refusal ? 1u : 0u);
        if (refusal) {
            EXPECT_EQ(errors[0].message, refusal->message);
            EXPECT_EQ(render_failure(score), refusal->message);
            ++refused;
            continue;
        }
        std::size_t events = 0;
        for (const Track& t : parsed->tracks) events += t.events.size();
        if (events <= 12 && rendered < 40) {
            EXPECT_EQ(render_failure(score), std::nullopt);
            ++rendered;
        }
    }
    // Both sides of the property were met.
    EXPECT_GT(rendered, 10);
    EXPECT_GT(refused, 50);
}

}  // namespace
}  // namespace dovrel
