// The command line of dovrel-tool as scripts rely on it, run as the real program: --version and
// --help on the tool and on every command print on standard output and end well; a command line
// the tool cannot use ends with status 2, the mistake and one line naming the help to read (or,
// for a path that reads as an option, how to give it).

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

}  // namespace
}  // namespace dovrel
