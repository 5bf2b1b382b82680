// dovrel-tool batch: the real program, run as several processes at once into one folder, with
// the real encoder and decoder.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "output/song_files.hpp"
#include "process_util.hpp"

namespace dovrel {
namespace {

using namespace dovrel::test;
namespace fs = std::filesystem;

const std::string TOOL = std::string(DOVREL_BIN_DIR) + "/dovrel-tool";
// Short songs keep the renders quick.
const std::string MINUTES = "0.1";

StartedProgram spawn_tool(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> full{TOOL};
    full.insert(full.end(), args.begin(), args.end());
    return start_program(full, cwd);
}

RunResult run_tool(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> full{TOOL};
    full.insert(full.end(), args.begin(), args.end());
    return run_program(full, cwd);
}

bool decodes(const fs::path& mp3) {
    TempDir work;
    const RunResult r = run_program({"mpg123", "-q", "-m", "-s", mp3.string()}, work.path());
    return r.exit_code == 0 && r.out.size() > 44100;  // more than half a second of audio
}

// The song numbers present in `dir`, by extension.
std::map<std::string, std::set<int>> songs_in(const fs::path& dir) {
    static const std::regex name(R"(lofi_(\d{3,})\.(mp3|dovrel))");
    std::map<std::string, std::set<int>> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::smatch m;
        const std::string file = e.path().filename().string();
        if (std::regex_match(file, m, name)) found[m[2]].insert(std::stoi(m[1]));
    }
    return found;
}

// Several processes fill one folder at once: every number is written by exactly one of them,
// none is skipped, and every song is a playable MP3 beside its score.
TEST(BatchTool, ConcurrentProcessesNeverShareANumber) {
    TempDir dir;
    const fs::path out = dir / "songs";  // missing: the first process to get there creates it
    constexpr int processes = 4, each = 2;
    std::vector<StartedProgram> running;
    for (int i = 0; i < processes; ++i) {
        running.push_back(spawn_tool(
            {"batch", out.string(), "--count", std::to_string(each), "--minutes", MINUTES},
            dir.path()));
    }
    std::multiset<std::string> reported;
    for (const StartedProgram& s : running) {
        const RunResult r = finish_program(s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::istringstream lines(r.out);
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count) {
            reported.insert(line.substr(0, line.find(" (")));
        }
        EXPECT_EQ(count, each) << r.out;
    }

    const auto found = songs_in(out);
    std::set<int> expected;
    for (int n = 1; n <= processes * each; ++n) expected.insert(n);
    ASSERT_EQ(found.at("mp3"), expected);
    ASSERT_EQ(found.at("dovrel"), expected);
    for (int n : expected) {
        const fs::path mp3 = out / (song_stem(n) + ".mp3");
        EXPECT_EQ(reported.count(mp3.string()), 1u) << mp3;  // reported by exactly one process
        EXPECT_TRUE(decodes(mp3)) << mp3;
        EXPECT_NE(read_file(out / (song_stem(n) + ".dovrel")).find("TRACK"), std::string::npos);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()),
              2 * processes * each);  // nothing else left behind
}

// A seed gives the same texts run after run; without one every run differs. Numbering goes on
// after the songs already there and passes over a number whose score alone exists.
TEST(BatchTool, SeedReproducesTheTextsAndNumberingSkipsTakenNumbers) {
    TempDir a, b, c, cwd;
    write_file(a / "lofi_001.mp3", "older song");
    write_file(a / "lofi_002.dovrel", "older score");
    const std::vector<std::string> seeded{"--count", "2", "--minutes", MINUTES, "--seed", "42"};
    auto batch = [&](const TempDir& dir, std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"batch", dir.path().string()});
        const RunResult r = run_tool(extra, cwd.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r;
    };
    batch(a, seeded);
    batch(b, seeded);
    batch(c, {"--count", "2", "--minutes", MINUTES});

    EXPECT_EQ(read_file(a / "lofi_001.mp3"), "older song");
    EXPECT_EQ(read_file(a / "lofi_002.dovrel"), "older score");
    EXPECT_FALSE(fs::exists(a / "lofi_002.mp3"));
    EXPECT_EQ(songs_in(a.path()).at("mp3"), (std::set<int>{1, 3, 4}));
    EXPECT_EQ(read_file(a / "lofi_003.dovrel"), read_file(b / "lofi_001.dovrel"));
    EXPECT_EQ(read_file(a / "lofi_004.dovrel"), read_file(b / "lofi_002.dovrel"));
    EXPECT_NE(read_file(b / "lofi_001.dovrel"), read_file(b / "lofi_002.dovrel"));
    EXPECT_NE(read_file(c / "lofi_001.dovrel"), read_file(b / "lofi_001.dovrel"));
}

TEST(BatchTool, BadArgumentsAndUnusableFoldersFailWithoutWriting) {
    TempDir dir, cwd;
    write_file(dir / "plain_file", "x");
    const std::string target = (dir / "songs").string();
    // Status 2 for arguments the command line refuses, 1 for a folder the batch cannot use.
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"batch"}, 2},
        {{"batch", target, "--count", "0"}, 2},
        {{"batch", target, "--count", "many"}, 2},
        {{"batch", target, "--style", "Jazz"}, 2},
        {{"batch", target, "--minutes", "0"}, 2},
        {{"batch", target, "--minutes", "61"}, 2},
        {{"batch", target, "--minutes", "nan"}, 2},
        {{"batch", target, "--seed", "-1"}, 2},
        {{"batch", (dir / "plain_file").string()}, 1},
        {{"batch", (dir / "plain_file" / "below").string()}, 1},
    };
    for (const auto& c : cases) {
        const RunResult r = run_tool(c.args, cwd.path());
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(r.exit_code, c.status) << shown;
        EXPECT_FALSE(r.err.empty()) << shown;
        EXPECT_FALSE(fs::exists(target)) << shown;
    }
    EXPECT_EQ(read_file(dir / "plain_file"), "x");
}

// A batch ended by a signal while it renders leaves neither the claimed score file nor a partial
// MP3: the folder holds only finished songs, and the batch ends with 128 + the signal.
TEST(BatchTool, InterruptedBatchLeavesNoHalfMadeSong) {
    TempDir dir, work;
    const StartedProgram s =
        spawn_tool({"batch", dir.path().string(), "--count", "1", "--minutes", "6"}, work.path());
    // Wait (without a time limit on the outcome) until the song number is claimed.
    while (!fs::exists(dir / "lofi_001.dovrel")) {
        int status = 0;
        ASSERT_EQ(waitpid(s.pid, &status, WNOHANG), 0) << "batch ended before claiming a number";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(s.pid, SIGTERM);
    EXPECT_EQ(finish_program(s).exit_code, 128 + SIGTERM);
    EXPECT_TRUE(fs::is_empty(dir.path())) << "left " << fs::directory_iterator(dir.path())->path();
}

}  // namespace
}  // namespace dovrel
