// dovrel-tool generate, run as a program: a seed reproduces a song, no seed gives a new one,
// bad options end with an error status and nothing on standard output.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_program.hpp"

namespace {

using dovrel::test::TempDir;
using dovrel::test::ToolRun;

// dovrel-tool with `args` (already shell-quoted), in a folder of its own.
ToolRun run_tool(const std::string& args) {
    const TempDir dir;
    return dovrel::test::run_tool(dir, args);
}

TEST(GenerateTool, SameSeedGivesTheSameSong) {
    const char* argument_sets[] = {
        "generate --seed 42",
        "generate --seed 42 --style Lush --minutes 3",
        "generate --seed 7 --key Eb --style Minimal --minutes 5.5",
        "generate --seed 18446744073709551615 --style Ambient --minutes 2",
    };
    for (const char* args : argument_sets) {
        const ToolRun first = run_tool(args);
        const ToolRun second = run_tool(args);
        ASSERT_EQ(first.status, 0) << args << "\n" << first.err;
        EXPECT_TRUE(first.out.starts_with("BPM ")) << first.out;
        EXPECT_TRUE(first.out.ends_with("}\n")) << first.out;
        EXPECT_EQ(first.out, second.out) << args;
        EXPECT_TRUE(first.err.empty()) << first.err;
    }
}

TEST(GenerateTool, OptionsShapeTheSong) {
    const ToolRun minimal = run_tool("generate --seed 3 --style Minimal --key Bb");
    ASSERT_EQ(minimal.status, 0) << minimal.err;
    EXPECT_EQ(minimal.out.find("TRACK SubBASS"), std::string::npos);
    EXPECT_NE(minimal.out.find("] x4\n"), std::string::npos);

    const ToolRun lush = run_tool("generate --seed 3 --style Lush --minutes 6");
    ASSERT_EQ(lush.status, 0) << lush.err;
    EXPECT_NE(lush.out.find("TRACK SubBASS"), std::string::npos);
    EXPECT_NE(lush.out.find("    # Section B\n"), std::string::npos);

    EXPECT_NE(run_tool("generate --seed 1").out, run_tool("generate --seed 2").out);
}

TEST(GenerateTool, WithoutSeedEveryRunDiffers) {
    const ToolRun a = run_tool("generate --minutes 4");
    const ToolRun b = run_tool("generate --minutes 4");
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_NE(a.out, b.out);
}

TEST(GenerateTool, BadOptionsFailWithoutASong) {
    // Status 2 for a command line the tool cannot use, 1 for a length the composer refuses.
    const struct {
        const char* args;
        int status;
    } cases[] = {
        {"generate --minutes nan", 1},   {"generate --minutes inf", 1},
        {"generate --minutes three", 2}, {"generate --seed -1", 2},
        {"generate --seed abc", 2},      {"generate --tempo 80", 2},
    };
    for (const auto& c : cases) {
        const ToolRun r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_TRUE(r.out.empty()) << c.args << ": " << r.out;
        EXPECT_FALSE(r.err.empty()) << c.args;
    }
}

}  // namespace
