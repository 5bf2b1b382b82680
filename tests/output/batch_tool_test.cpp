// dovrel-tool batch: the real program, run as several processes at once into one folder, with
// the real encoder and decoder.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "output/song_files.hpp"
#include "output/tags.hpp"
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

// The tool run with NAME=value entries added to the environment.
RunResult run_tool_with(const std::vector<std::string>& args, const fs::path& cwd,
                        const std::vector<std::string>& added) {
    std::vector<std::string> full{TOOL};
    full.insert(full.end(), args.begin(), args.end());
    RunOptions options;
    options.env = environment_with(added);
    return run_program(full, cwd, options);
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

// One command line serves every task of an array: the task index in the environment is added
// to --seed, the task makes the songs of that seed under names taken from it, and the same
// task run again makes nothing and says its songs are done.
TEST(BatchTool, SeedFromEnvAddsTheTaskIndexAndARetryMakesNothingNew) {
    TempDir task, direct, cwd;
    const std::vector<std::string> task_args{"batch",  task.path().string(), "--names", "seed",
                                             "--seed", "5",  "--seed-from-env", "TASK",
                                             "--count", "1", "--minutes", MINUTES};
    const RunResult first = run_tool_with(task_args, cwd.path(), {"TASK=2"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out.rfind((task / "lofi_s7_001.mp3").string() + " (", 0), 0u) << first.out;
    const RunResult seven =
        run_tool({"batch", direct.path().string(), "--names", "seed", "--seed", "7", "--count",
                  "1", "--minutes", MINUTES},
                 cwd.path());
    ASSERT_EQ(seven.exit_code, 0) << seven.err;
    EXPECT_EQ(folder_names(task.path()),
              (std::vector<std::string>{"lofi_s7_001.dovrel", "lofi_s7_001.mp3"}));
    for (const char* name : {"lofi_s7_001.dovrel", "lofi_s7_001.mp3"})
        EXPECT_EQ(read_file(task / name), read_file(direct / name)) << name;

    const std::string before = read_file(task / "lofi_s7_001.mp3");
    const RunResult retry = run_tool_with(task_args, cwd.path(), {"TASK=2"});
    EXPECT_EQ(retry.exit_code, 0) << retry.err;
    EXPECT_EQ(retry.out, (task / "lofi_s7_001.mp3").string() + " (already made)\n");
    EXPECT_EQ(read_file(task / "lofi_s7_001.mp3"), before);
    EXPECT_EQ(folder_names(task.path()).size(), 2u);
}

TEST(BatchTool, UnusableTaskSeedsFailWithoutWriting) {
    TempDir dir, cwd;
    const std::string target = (dir / "songs").string();
    const std::vector<std::string> from_env{"batch", target, "--names", "seed",
                                            "--seed-from-env", "TASK"};
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        const char* said;
    } cases[] = {
        {from_env, {}, 1, "TASK named by --seed-from-env is not set"},
        {from_env, {"TASK="}, 1, "is not set"},
        {from_env, {"TASK=x"}, 1, "not a whole number"},
        {from_env, {"TASK=-1"}, 1, "not a whole number"},
        {from_env, {"TASK= 3"}, 1, "not a whole number"},
        {from_env, {"TASK=18446744073709551616"}, 1, "not a whole number"},
        {{"batch", target, "--names", "seed", "--seed", "18446744073709551615",
          "--seed-from-env", "TASK"},
         {"TASK=1"}, 1, "passes 18446744073709551615"},
        {{"batch", target, "--names", "seed"}, {}, 1, "--names seed needs --seed"},
        {{"batch", target, "--names", "random", "--seed", "1"}, {}, 2, "--names"},
        {{"batch", target, "--seed-from-env", ""}, {}, 2, "--seed-from-env"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        for (const auto& e : c.env) shown += "[" + e + "] ";
        // The variable is taken out of the inherited environment unless the case sets it.
        ::unsetenv("TASK");
        const RunResult r = run_tool_with(c.args, cwd.path(), c.env);
        EXPECT_EQ(r.exit_code, c.status) << shown;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << shown << r.err;
        EXPECT_FALSE(fs::exists(target)) << shown;
    }
}

// index lists songs in all four formats from their tags and headers, skips a song still being
// written, says which song carries no score or one that does not render, and reports damaged
// files (exit status 1) without stopping.
TEST(IndexTool, ListsEveryFormatAndReportsWhatItCannotRead) {
    TempDir dir, cwd;
    const fs::path score = cwd / "song.dovrel";
    write_file(score, "BPM 120\nTRACK keys {\n  C4:q E4:q G4:h\n}\n");
    const RunResult batch = run_tool({"batch", dir.path().string(), "--names", "seed", "--seed",
                                      "3", "--count", "1", "--minutes", MINUTES},
                                     cwd.path());
    ASSERT_EQ(batch.exit_code, 0) << batch.err;
    for (const char* name : {"a.wav", "b.flac", "c.ogg", "d.mp3"}) {
        const RunResult r = run_tool({"export", score.string(), (dir / name).string()}, cwd.path());
        ASSERT_EQ(r.exit_code, 0) << name << r.err;
    }
    const RunResult lame =
        run_program({"lame", "--quiet", (dir / "a.wav").string(), (dir / "noscore.mp3").string()},
                    cwd.path());
    ASSERT_EQ(lame.exit_code, 0) << lame.err;
    fs::copy_file(dir / "noscore.mp3", dir / "refused.mp3");
    write_score_tags(dir / "refused.mp3", "refused", "BPM 0\nTRACK keys {\n  C4:q\n}\n");
    const std::string song = read_file(dir / "lofi_s3_001.mp3");
    write_file(dir / ".dovrel-abcdefgh12345678.tmp", song);  // a song still being written
    write_file(dir / "cut.mp3", song.substr(0, song.size() / 3));
    write_file(dir / "junk.flac", "no sound in here");

    const RunResult r = run_tool({"index", dir.path().string(), "--json"}, cwd.path());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    std::map<std::string, nlohmann::json> listed;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json j = nlohmann::json::parse(line);
        listed[j.at("file").get<std::string>()] = j;
    }
    std::vector<std::string> files;
    for (const auto& [name, j] : listed) files.push_back(name);
    EXPECT_EQ(files, (std::vector<std::string>{"a.wav", "b.flac", "c.ogg", "cut.mp3", "d.mp3",
                                               "junk.flac", "lofi_s3_001.mp3", "noscore.mp3",
                                               "refused.mp3"}));

    const nlohmann::json& made = listed["lofi_s3_001.mp3"];
    EXPECT_EQ(made["seed"], 3);
    EXPECT_EQ(made["song"], 1);
    EXPECT_EQ(made["title"], "lofi_s3_001");
    EXPECT_TRUE(made["style"].is_string()) << made;
    EXPECT_TRUE(made["loudness_lufs"].is_number()) << made;
    EXPECT_GT(made["seconds"].get<double>(), 60.0);
    EXPECT_EQ(made["renders"], true);

    const std::map<std::string, std::string> formats{
        {"a.wav", "WAV"}, {"b.flac", "FLAC"}, {"c.ogg", "Ogg Vorbis"}, {"d.mp3", "MP3"}};
    for (const auto& [name, format] : formats) {
        const nlohmann::json& j = listed[name];
        EXPECT_EQ(j["format"], format) << j;
        EXPECT_EQ(j["has_score"], true) << j;
        EXPECT_EQ(j["renders"], true) << j;
        EXPECT_TRUE(j["seed"].is_null()) << j;
        // Two seconds of notes and the reverb's tail.
        EXPECT_GT(j["seconds"].get<double>(), 1.9) << j;
        EXPECT_LT(j["seconds"].get<double>(), 10.0) << j;
    }
    EXPECT_EQ(listed["noscore.mp3"]["has_score"], false);
    EXPECT_EQ(listed["refused.mp3"]["has_score"], true);
    EXPECT_EQ(listed["refused.mp3"]["renders"], false);
    EXPECT_FALSE(listed["refused.mp3"].value("score_problem", "").empty()) << listed["refused.mp3"];
    for (const char* damaged : {"cut.mp3", "junk.flac"}) {
        EXPECT_TRUE(listed[damaged].contains("damaged")) << listed[damaged];
        EXPECT_FALSE(listed[damaged].contains("title")) << listed[damaged];
    }

    // The plain listing: a header, a line per file, the damaged ones on standard error too.
    const RunResult plain = run_tool({"index", dir.path().string()}, cwd.path());
    EXPECT_EQ(plain.exit_code, 1);
    EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 10) << plain.out;
    EXPECT_EQ(plain.out.rfind("file\ttitle\tseed\tsong\tstyle\tlength\tloudness\tscore\n", 0), 0u);
    EXPECT_NE(plain.out.find("noscore.mp3\t"), std::string::npos);
    EXPECT_NE(plain.out.find("\tno score\n"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("\tdoes not render: "), std::string::npos) << plain.out;
    for (const char* damaged : {"index: cut.mp3 is damaged", "index: junk.flac is damaged"})
        EXPECT_NE(plain.err.find(damaged), std::string::npos) << plain.err;
}

}  // namespace
}  // namespace dovrel
