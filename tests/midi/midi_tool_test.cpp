// dovrel-tool midi and from-midi as a user runs them: the real program on real files.

#include <gtest/gtest.h>

#include <string>

#include "common/random.hpp"
#include "score/score.hpp"
#include "tests/midi/grid_scores.hpp"
#include "tests/support/run_program.hpp"

namespace dovrel {
namespace {

using namespace dovrel::test;

TEST(MidiTool, ScoresGoOutAndComeBackThroughTheTool) {
    TempDir dir;
    SeededRandom rng(7);
    for (int round = 0; round < 4; ++round) {
        // The generator writes only what a MIDI file can give back, which is what lets the
        // comparison below ask for equality.
        const std::string text = random_grid_score(rng);
        // Both file names are reused each round, so from the second round on the tool has to
        // replace an existing song.mid.
        const auto score = dir.write("song.dovrel", text);
        const auto mid = dir / "song.mid";
        const ToolRun out = run_tool(dir, "midi " + quote(score.string()) + " " + quote(mid));
        ASSERT_EQ(out.status, 0) << out.err;
        // A successful export prints nothing on either stream.
        EXPECT_EQ(out.out + out.err, "");
        EXPECT_EQ(read_all(mid).substr(0, 4), "MThd");

        // Without an output path the score text comes on standard output, so the error stream must
        // stay apart from it.
        const ToolRun back = run_tool(dir, "from-midi " + quote(mid));
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(back.err, "");
        // Compares parsed scores, since spacing and line breaks may differ between the two texts.
        EXPECT_EQ(parse_file(back.out), parse_file(text)) << text << "\n---\n" << back.out;
    }
}

TEST(MidiTool, HumanizeTimesDrumsAsTheRenderDoesAndRepeatsWithASeed) {
    TempDir dir;
    const auto score = dir.write("swing.dovrel", "TRACK Beat { K:e. S:q K:q }\n").string();
    // Returns the bytes of the written file. ASSERT_ macros need a void function, so a failed run
    // is only recorded here and the read still follows.
    auto midi = [&](const std::string& opts, const std::string& name) {
        const ToolRun r = run_tool(dir, "midi " + opts + " " + quote(score) + " " +
                                            quote((dir / name).string()));
        EXPECT_EQ(r.status, 0) << r.err;
        return read_all(dir / name);
    };
    const std::string plain = midi("", "plain.mid");
    const std::string a = midi("--humanize --seed 11", "a.mid");
    // The same seed must give the same bytes, even under another file name.
    EXPECT_EQ(midi("--humanize --seed 11", "b.mid"), a);
    EXPECT_NE(a, plain);

    // Read back, the swung snare sits behind the beat: a rest of the shortest length shows it.
    const ToolRun back = run_tool(dir, "from-midi " + quote((dir / "a.mid").string()));
    ASSERT_EQ(back.status, 0) << back.err;
    const ParsedScore read = parse_file(back.out);
    ASSERT_EQ(read.tracks.size(), 1u);
    // On the grid the kick fills 0.75 beats and the snare follows at once, so event 1 would be S;
    // a late snare leaves a gap that is read as R.
    EXPECT_EQ(read.tracks[0].events.at(1).names, std::vector<std::string>{"R"}) << back.out;
}

TEST(MidiTool, FailuresSayWhyAndLeaveTheOutputAsItWas) {
    TempDir dir;
    const auto good = dir.write("good.dovrel", "TRACK A { C4:q }").string();
    const auto zero = dir.write("zero.dovrel", "BPM 0\nTRACK A { C4:q }").string();
    // G9 is key 127, the highest MIDI has, so G#9 would need key 128.
    const auto high = dir.write("high.dovrel", "TRACK A { C4:q G#9:q }").string();
    // Score text under a .mid name: the content has to be checked, not the extension.
    const auto text = dir.write("text.mid", "TRACK A { C4:q }").string();
    // Known content in the output file makes any write by a failing run visible.
    const auto out = dir.write("out.mid", "old").string();
    struct Case {
        std::string args;
        std::string err_start;
        int status;  // 1 for a failure of the command, 2 for a command line it cannot use
    };
    // Failures of a command start with the command's name, unusable command lines with
    // "dovrel-tool" before it.
    const Case cases[] = {
        {"midi " + quote((dir / "missing.dovrel").string()) + " " + quote(out), "midi: ", 1},
        {"midi " + quote(zero) + " " + quote(out), "midi: Tempo is 0 BPM", 1},
        {"midi " + quote(high) + " " + quote(out), "midi: Track \"A\": note \"G#9\"", 1},
        {"midi " + quote(good) + " " + quote((dir / "no" / "x.mid").string()), "midi: Cannot", 1},
        {"midi --seed x " + quote(good) + " " + quote(out), "dovrel-tool midi: --seed: ", 2},
        {"from-midi " + quote(text), "from-midi: " + text + " is no MIDI file", 1},
        {"from-midi " + quote((dir / "missing.mid").string()), "from-midi: Cannot read", 1},
        {"from-midi", "dovrel-tool from-midi: MIDI is required", 2},
    };
    for (const Case& c : cases) {
        const ToolRun r = run_tool(dir, c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        // rfind with position 0 matches only at the start, so this is a prefix test.
        EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << c.args << ": " << r.err;
        EXPECT_NE(r.err, "") << c.args;
        EXPECT_EQ(read_all(out), "old") << c.args;
    }
    // The export into a missing directory must not create it.
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

TEST(MidiTool, HelpListsBothCommands) {
    TempDir dir;
    const ToolRun r = run_tool(dir, "--help");
    ASSERT_EQ(r.status, 0);
    // The leading spaces matter: "midi " alone would also be found inside "from-midi ".
    EXPECT_NE(r.out.find("  midi "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  from-midi "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace dovrel
