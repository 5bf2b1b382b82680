// The command line of dovrel-tool as scripts rely on it, run as the real program: --version and
// --help on the tool and on every command print on standard output and end well; a command line
// the tool cannot use ends with status 2, the mistake and one line naming the help to read (or,
// for a path that reads as an option, how to give it); a command that fails says so in the words
// and with the status scripts match on.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/run_program.hpp"

namespace dovrel {
namespace {

using namespace dovrel::test;

const std::vector<std::string> COMMANDS = {"parse", "render", "stems",    "generate",
                                           "lint",  "batch",  "extract",  "export",
                                           "info",  "midi",   "from-midi"};

// The version the project states in its build file.
std::string project_version() {
    const std::string cmake = read_all(std::string(DOVREL_SOURCE_DIR) + "/CMakeLists.txt");
    std::smatch m;
    if (!std::regex_search(cmake, m, std::regex(R"(project\(dovrel VERSION ([0-9.]+))"))) return {};
    return m[1];
}

std::size_t lines_of(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

TEST(ToolCommandLine, PrintsTheProjectVersionForTheToolAndEveryCommand) {
    TempDir dir;
    const std::string version = project_version();
    ASSERT_FALSE(version.empty());
    std::vector<std::string> prefixes{""};
    for (const std::string& c : COMMANDS) prefixes.push_back(c + " ");
    for (const std::string& prefix : prefixes) {
        SCOPED_TRACE(prefix);
        const ToolRun r = run_tool(dir, prefix + "--version");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "dovrel-tool " + version + "\n");
        EXPECT_EQ(r.err, "");
    }
    // Asked for its version, a command with all its arguments does not run.
    const ToolRun r = run_tool(dir, "batch songs --count 1 --version");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "songs"));
}

TEST(ToolCommandLine, PrintsHelpForTheToolAndEveryCommand) {
    TempDir dir;
    for (const std::string& c : COMMANDS) {
        for (const char* flag : {" --help", " -h"}) {
            SCOPED_TRACE(c + flag);
            const ToolRun r = run_tool(dir, c + flag);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find("Usage: "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(" " + c + " "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
    const ToolRun r = run_tool(dir, "--help");
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& c : COMMANDS)
        EXPECT_NE(r.out.find("  " + c + " "), std::string::npos) << c << "\n" << r.out;
}

TEST(ToolCommandLine, UsageMistakesEndWithStatusTwoAndAHint) {
    TempDir dir;
    const struct Case {
        const char* args;
        const char* mistake;  // the start of the first line on standard error
        const char* help;     // the command whose help the hint names
    } cases[] = {
        {"", "dovrel-tool: A subcommand is required", "dovrel-tool"},
        {"frobnicate x", "dovrel-tool: unknown command 'frobnicate'", "dovrel-tool"},
        {"--bogus", "dovrel-tool: ", "dovrel-tool"},
        {"render", "dovrel-tool render: FILE is required", "dovrel-tool render"},
        {"render --bogus a.dovrel b.wav", "dovrel-tool render: ", "dovrel-tool render"},
        {"lint --json", "dovrel-tool lint: FILE is required", "dovrel-tool lint"},
        {"generate --seed", "dovrel-tool generate: ", "dovrel-tool generate"},
        {"generate --seed -1", "dovrel-tool generate: --seed: ", "dovrel-tool generate"},
        {"export a.dovrel b.wav --bits 8", "dovrel-tool export: --bits", "dovrel-tool export"},
        {"info a.mp3 b.mp3", "dovrel-tool info: ", "dovrel-tool info"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run_tool(dir, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.mistake, 0), 0u) << r.err;
        const std::string hint = std::string("Run '") + c.help + " --help' for usage.\n";
        EXPECT_TRUE(r.err.ends_with(hint)) << r.err;
        EXPECT_EQ(lines_of(r.err), 2u) << "the mistake and the hint, not the whole help:\n"
                                       << r.err;
    }

    // A path that reads as an option gets, in place of the help, the way to give it, whether
    // it leaves an argument missing or one over.
    for (const char* args : {"render a.dovrel -take2.wav", "render a.dovrel -take2.wav b.wav"}) {
        SCOPED_TRACE(args);
        const ToolRun dash = run_tool(dir, args);
        EXPECT_EQ(dash.status, 2);
        EXPECT_EQ(dash.err.rfind("dovrel-tool render: ", 0), 0u) << dash.err;
        EXPECT_TRUE(
            dash.err.ends_with("goes after \"--\", as in: dovrel-tool render -- FILE "
                               "-OUT.wav\n"))
            << dash.err;
        EXPECT_EQ(lines_of(dash.err), 2u) << dash.err;
    }
}

// Each command's failure, word for word, with its status: a report that cannot be written (a
// full disk behind standard output), a file it cannot use, a task seed it cannot take.
TEST(ToolCommandLine, FailuresOfEachCommandReadExactlyAndEndWithItsStatus) {
    TempDir dir;
    const std::string tool = std::string(DOVREL_BIN_DIR) + "/dovrel-tool";
    dir.write("score.dovrel", "BPM 120\nTRACK keys {\n  C4:q E4:q G4:h\n}\n");
    dir.write("plain_file", "x");
    std::filesystem::create_directory(dir / "songs");
    for (const std::vector<std::string>& make :
         {std::vector<std::string>{"midi", "score.dovrel", "song.mid"},
          std::vector<std::string>{"export", "score.dovrel", "song.wav"}}) {
        std::vector<std::string> args{tool};
        args.insert(args.end(), make.begin(), make.end());
        const RunResult r = run_program(args, dir.path());
        ASSERT_EQ(r.exit_code, 0) << make[0] << ": " << r.err;
    }
    const std::string missing = (dir / "missing.dovrel").string();
    const std::string plain = (dir / "plain_file").string();
    const std::vector<std::string> from_env{"batch", "new", "--names", "seed", "--seed-from-env",
                                            "TASK"};
    const struct Case {
        std::vector<std::string> args;
        bool full_output;              // standard output is /dev/full
        std::vector<std::string> env;  // set for the run; TASK is unset otherwise
        int status;
        std::string err;
    } cases[] = {
        {{"parse", "score.dovrel"}, true, {}, 1, "Cannot write to standard output\n"},
        {{"parse", missing}, false, {}, 1,
         "Cannot read file '" + missing + "': No such file or directory\n"},
        {{"lint", "--json", "score.dovrel"}, true, {}, 2, "Cannot write to standard output\n"},
        {{"lint", missing}, false, {}, 2,
         "Cannot read file '" + missing + "': No such file or directory\n"},
        {{"extract", "song.wav"}, true, {}, 1, "Cannot write to standard output\n"},
        {{"extract", "score.dovrel"}, false, {}, 1,
         "\"score.dovrel\" is no song file (MP3, WAV, FLAC or Ogg Vorbis)\n"},
        {{"from-midi", "song.mid"}, true, {}, 1, "from-midi: cannot write to standard output\n"},
        {{"midi", "score.dovrel", "score.dovrel"}, false, {}, 1,
         "midi: Cannot write \"score.dovrel\": it is the input file \"score.dovrel\" itself, "
         "which would be replaced; name another output file\n"},
        {{"index", "songs"}, true, {}, 1, "index: cannot write to standard output\n"},
        {{"generate", "--seed", "1"}, true, {}, 1,
         "generate: could not write the song to standard output\n"},
        {{"info", "score.dovrel"}, false, {}, 1,
         "info: \"score.dovrel\" is no song file (MP3, WAV, FLAC or Ogg Vorbis)\n"},
        {{"batch", plain}, false, {}, 1,
         "batch: cannot create the folder " + plain + ": Not a directory\n"},
        {{"batch", "new", "--names", "seed"}, false, {}, 1,
         "batch: --names seed needs --seed or --seed-from-env: the names come from the seed\n"},
        {from_env, false, {}, 1, "batch: the variable TASK named by --seed-from-env is not set\n"},
        {from_env, false, {"TASK=3x"}, 1,
         "batch: TASK holds \"3x\", not a whole number from 0 to 18446744073709551615\n"},
        {{"batch", "new", "--names", "seed", "--seed", "18446744073709551615", "--seed-from-env",
          "TASK"},
         false, {"TASK=1"}, 1,
         "batch: --seed 18446744073709551615 plus TASK 1 passes 18446744073709551615\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{tool};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown + (c.full_output ? "> /dev/full" : ""));
        RunOptions options;
        options.env = environment_with(c.env, {"TASK"});
        if (c.full_output) options.output = "/dev/full";
        const RunResult r = run_program(args, dir.path(), options);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
    EXPECT_EQ(read_all(dir / "plain_file"), "x");
}

}  // namespace
}  // namespace dovrel
