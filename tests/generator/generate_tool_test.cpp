// dovrel-tool generate, run as a program: a seed reproduces a song, no seed gives a new one,
// bad options end with an error status and nothing on standard output.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Carries what one run of the program left behind from run_tool to the tests. The status stays -1
// when the program could not be started or did not exit normally, so such a run matches none of
// the statuses 0, 1 and 2 that the tests expect.
struct RunResult {
    int status = -1;
    std::string out, err;
};

// Runs dovrel-tool with `args` (already shell-quoted), capturing both output streams.
RunResult run_tool(const std::string& args) {
    // A pipe opened for reading carries only standard output, so standard error goes through a
    // file. The process id in its name keeps test processes running at the same time from sharing
    // it.
    const std::filesystem::path err_file =
        std::filesystem::temp_directory_path() /
        ("dovrel_generate_err_" + std::to_string(::getpid()) + ".txt");
    const std::string command = std::string("'") + DOVREL_BIN_DIR + "/dovrel-tool' " + args +
                                " 2>'" + err_file.string() + "'";
    RunResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.out.append(buf.data(), n);
    // pclose waits for the program to end, so the error file is complete before it is read below.
    // The value it returns is a raw wait status, which has to be decoded to get the exit code.
    const int raw = ::pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream err(err_file);
    std::stringstream text;
    text << err.rdbuf();
    result.err = text.str();
    std::filesystem::remove(err_file);
    return result;
}

TEST(GenerateTool, SameSeedGivesTheSameSong) {
    // The last set uses 2^64 - 1, the largest unsigned 64-bit seed; a seed read as a signed number
    // would not hold it.
    const char* argument_sets[] = {
        "generate --seed 42",
        "generate --seed 42 --style Lush --minutes 3",
        "generate --seed 7 --key Eb --style Minimal --minutes 5.5",
        "generate --seed 18446744073709551615 --style Ambient --minutes 2",
    };
    for (const char* args : argument_sets) {
        const RunResult first = run_tool(args);
        const RunResult second = run_tool(args);
        ASSERT_EQ(first.status, 0) << args << "\n" << first.err;
        EXPECT_TRUE(first.out.starts_with("BPM ")) << first.out;
        EXPECT_TRUE(first.out.ends_with("}\n")) << first.out;
        EXPECT_EQ(first.out, second.out) << args;
        EXPECT_TRUE(first.err.empty()) << first.err;
    }
}

TEST(GenerateTool, OptionsShapeTheSong) {
    // With no --minutes the song keeps its default of four repeats, hence the "] x4" looked for
    // below.
    const RunResult minimal = run_tool("generate --seed 3 --style Minimal --key Bb");
    ASSERT_EQ(minimal.status, 0) << minimal.err;
    EXPECT_EQ(minimal.out.find("TRACK SubBASS"), std::string::npos);
    EXPECT_NE(minimal.out.find("] x4\n"), std::string::npos);

    // A length is given here because it brings at least two sections; without one there would be
    // no Section B to find.
    const RunResult lush = run_tool("generate --seed 3 --style Lush --minutes 6");
    ASSERT_EQ(lush.status, 0) << lush.err;
    EXPECT_NE(lush.out.find("TRACK SubBASS"), std::string::npos);
    EXPECT_NE(lush.out.find("    # Section B\n"), std::string::npos);

    EXPECT_NE(run_tool("generate --seed 1").out, run_tool("generate --seed 2").out);
}

TEST(GenerateTool, WithoutSeedEveryRunDiffers) {
    const RunResult a = run_tool("generate --minutes 4");
    const RunResult b = run_tool("generate --minutes 4");
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_NE(a.out, b.out);
}

TEST(GenerateTool, BadOptionsFailWithoutASong) {
    // Status 2 for a command line the tool cannot use, 1 for a length the composer refuses.
    const struct {
        // "nan" and "inf" read as numbers and get as far as the composer, which gives 1; "three"
        // is no number at all and gives 2.
        const char* args;
        int status;
    } cases[] = {
        {"generate --minutes nan", 1},   {"generate --minutes inf", 1},
        {"generate --minutes three", 2}, {"generate --seed -1", 2},
        {"generate --seed abc", 2},      {"generate --tempo 80", 2},
    };
    for (const auto& c : cases) {
        const RunResult r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_TRUE(r.out.empty()) << c.args << ": " << r.out;
        EXPECT_FALSE(r.err.empty()) << c.args;
    }
}

}  // namespace
