// The real programs interrupted, killed, starved of disk space and raced by other writers while
// they save: every output path afterwards holds the complete new file or exactly what it held
// before, no encoder outlives its program, and only hidden pending files survive a hard kill.

#include <gtest/gtest.h>
#include <signal.h>
#include <utime.h>

#include <cstring>

#include "common/cleanup.hpp"
#include "output/pending_file.hpp"
#include "output/tags.hpp"
#include "process_util.hpp"

namespace dovrel {
namespace {
using namespace dovrel::test;

const std::string DOVREL = std::string(DOVREL_BIN_DIR) + "/dovrel";
const std::string TOOL = std::string(DOVREL_BIN_DIR) + "/dovrel-tool";
const std::string EARLIER = "the user's earlier song";
const char* const SCORE = "BPM 120\nTRACK Lead {\n  C4:q E4:q G4:h\n}\n";

// The environment with `bin` first on the program search path.
std::vector<std::string> env_with_path_first(const fs::path& bin) {
    const char* path = std::getenv("PATH");
    return environment_with({"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")});
}

// A stand-in `lame` on the search path that starts its file, reads all its input and then
// hangs, as an encoder of a long song would; it writes its process id once its file exists.
struct SlowEncoder {
    TempDir bin;
    fs::path pid_file = bin / "pid";
    explicit SlowEncoder(const std::string& before = "") {
        write_script(bin / "lame", before + "for last; do :; done\nprintf partial > \"$last\"\n" +
                                       "echo $$ > '" + pid_file.string() + "'\n" +
                                       "cat > /dev/null\nexec sleep 600");
    }
    std::vector<std::string> env() const { return env_with_path_first(bin.path()); }
    // Waits until the encoder is at work; its process id.
    pid_t wait_started() const {
        EXPECT_TRUE(eventually([&] { return read_file(pid_file).find('\n') != std::string::npos; }));
        return std::stoi(read_file(pid_file));
    }
};

std::vector<std::string> non_pending(const fs::path& dir) {
    std::vector<std::string> out;
    for (const std::string& name : folder_names(dir))
        if (!is_pending_file_name(name)) out.push_back(name);
    return out;
}

// Ctrl+C, a closed terminal and a TERM from outside during the encode: the encoder is ended, the
// pending file removed, the earlier song kept, and the program ends with 128 + the signal. The
// same for `dovrel-tool watch`, which Ctrl+C is the way to end.
TEST(Interrupted, CommandLineKeepsTheEarlierSongAndEndsItsEncoder) {
    const std::vector<std::string> commands[] = {{DOVREL, "song.dovrel", "out.mp3"},
                                                 {TOOL, "watch", "song.dovrel", "out.mp3"}};
    const std::vector<std::string> kept = {"out.mp3", "song.dovrel"};
    for (const std::vector<std::string>& command : commands) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
            SCOPED_TRACE(command[1] + " " + strsignal(sig));
            TempDir dir;
            write_file(dir / "song.dovrel", SCORE);
            write_file(dir / "out.mp3", EARLIER);
            const SlowEncoder lame;
            RunOptions options;
            options.env = lame.env();
            const StartedProgram p = start_program(command, dir.path(), options);
            const pid_t encoder = lame.wait_started();
            ::kill(p.pid, sig);
            const RunResult r = finish_program(p);
            EXPECT_TRUE(eventually([&] { return !process_alive(encoder); }))
                << "encoder outlived it";
            EXPECT_EQ(read_file(dir / "out.mp3"), EARLIER);
            if (sig == SIGKILL) {
                // Nothing runs after a hard kill: only a hidden pending file may remain.
                EXPECT_EQ(r.exit_code, -1);
                EXPECT_EQ(non_pending(dir.path()), kept);
            } else {
                EXPECT_EQ(r.exit_code, 128 + sig) << r.err;
                EXPECT_EQ(folder_names(dir.path()), kept);
            }
        }
    }
}

// Runs a one-song batch into `dir` with a hanging encoder, sends `sig` once the encoder is at
// work, and checks that the encoder does not outlive the batch. The batch's exit code.
int batch_stopped_mid_encode(const fs::path& dir, int sig) {
    const SlowEncoder lame;
    RunOptions options;
    options.env = lame.env();
    const StartedProgram p = start_program(
        {TOOL, "batch", dir.string(), "--count", "1", "--minutes", "0.1", "--seed", "1"}, dir,
        options);
    const pid_t encoder = lame.wait_started();
    ::kill(p.pid, sig);
    const int code = finish_program(p).exit_code;
    EXPECT_TRUE(eventually([&] { return !process_alive(encoder); })) << "encoder outlived it";
    return code;
}

TEST(Interrupted, BatchStoppedMidEncodeLeavesNothingOfThatSong) {
    TempDir dir;
    EXPECT_EQ(batch_stopped_mid_encode(dir.path(), SIGTERM), 128 + SIGTERM);
    EXPECT_TRUE(folder_names(dir.path()).empty());
}

// A batch killed outright leaves its claimed score complete and hidden pending files, which the
// next batch in that folder removes once they are an hour old.
TEST(Interrupted, BatchKilledOutrightLeavesACompleteScoreAndOnlyPendingFiles) {
    TempDir dir;
    EXPECT_EQ(batch_stopped_mid_encode(dir.path(), SIGKILL), -1);
    EXPECT_EQ(non_pending(dir.path()), std::vector<std::string>{"lofi_001.dovrel"});
    const std::string score = read_file(dir / "lofi_001.dovrel");
    EXPECT_NE(score.find("TRACK"), std::string::npos);
    EXPECT_EQ(score.back(), '\n') << "the claimed score is whole";

    std::vector<std::string> stale;
    for (const std::string& name : folder_names(dir.path())) {
        if (!is_pending_file_name(name)) continue;
        stale.push_back(name);
        const std::time_t old = std::time(nullptr) - 7200;
        const utimbuf times{old, old};
        ASSERT_EQ(::utime((dir / name).c_str(), &times), 0);
    }
    EXPECT_FALSE(stale.empty());
    const RunResult next = run_program(
        {TOOL, "batch", dir.path().string(), "--count", "1", "--minutes", "0.1"}, dir.path());
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(folder_names(dir.path()),
              (std::vector<std::string>{"lofi_001.dovrel", "lofi_002.dovrel", "lofi_002.mp3"}));
}

// A song file that appears under the claimed number while the song is encoded is never replaced.
TEST(Interrupted, BatchNeverReplacesAnMp3ThatAppearedMeanwhile) {
    TempDir dir, bin;
    // The stand-in must find the real encoder, not itself.
    write_script(bin / "lame", "printf planted > '" + (dir / "lofi_001.mp3").string() +
                                   "'\nPATH=/usr/local/bin:/usr/bin:/bin exec lame \"$@\"");
    RunOptions options;
    options.env = env_with_path_first(bin.path());
    const RunResult r = run_program(
        {TOOL, "batch", dir.path().string(), "--count", "1", "--minutes", "0.1"}, dir.path(),
        options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("not overwritten"), std::string::npos) << r.err;
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"lofi_001.mp3"});
    EXPECT_EQ(read_file(dir / "lofi_001.mp3"), "planted");
}

// A disk that fills up while the encoder writes, at the end of its audio, or while the tag is
// added (a file-size limit stands in for the full disk, for the program and its encoder alike).
TEST(Interrupted, AFullDiskAtAnyStageKeepsTheEarlierSong) {
    // A long comment makes the tag large enough to fail on its own.
    const std::string score = std::string(SCORE) + "# " + std::string(40'000, 'c') + "\n";
    TempDir ref;
    write_file(ref / "song.dovrel", score);
    const RunResult made = run_program({DOVREL, "song.dovrel", "ref.mp3"}, ref.path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string whole = read_file(ref / "ref.mp3");
    ASSERT_EQ(whole.substr(0, 3), "ID3");
    std::size_t tag = 10;
    for (int i = 6; i < 10; ++i) tag += std::size_t(static_cast<unsigned char>(whole[i]) & 0x7F) << (7 * (9 - i));
    const std::size_t audio = whole.size() - tag;
    ASSERT_GT(tag, 40'000u);

    // Each run draws its own hiss, so the variable-rate audio differs in length from the
    // reference by up to a thousand bytes or so: the limits keep well clear of its end.
    struct Case {
        const char* stage;
        std::size_t limit;
    } cases[] = {{"early in the encode", 2048}, {"at the end of the audio", audio - 5000},
                 {"while tagging", audio + tag / 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        TempDir dir;
        write_file(dir / "song.dovrel", score);
        write_file(dir / "out.mp3", EARLIER);
        const RunResult r = run_program(
            {"sh", "-c",
             "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(c.limit) + " -- " + DOVREL +
                 " song.dovrel out.mp3"},
            dir.path());
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("\"out.mp3\" was not written"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(dir / "out.mp3"), EARLIER);
        EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"out.mp3", "song.dovrel"}));
    }
}

// render and stems write through pending files too: a file or link that happens to carry the
// old fixed temporary name is left alone, and the longest names work.
TEST(Interrupted, RenderLeavesFilesWithTheOldPartNameAlone) {
    TempDir dir, elsewhere;
    write_file(dir / "song.dovrel", SCORE);
    write_file(dir / "song.wav.part", "someone's part file");
    write_file(elsewhere / "target", "outside");
    fs::create_symlink(elsewhere / "target", dir / "linked.wav.part");
    const std::string long_name = std::string(250, 'w') + ".wav";
    for (const std::string& out : {std::string("song.wav"), std::string("linked.wav"), long_name}) {
        const RunResult r = run_program({TOOL, "render", "song.dovrel", out}, dir.path());
        EXPECT_EQ(r.exit_code, 0) << out << ": " << r.err;
        EXPECT_EQ(read_file(dir / out).substr(0, 4), "RIFF") << out;
    }
    EXPECT_EQ(read_file(dir / "song.wav.part"), "someone's part file");
    EXPECT_EQ(read_file(elsewhere / "target"), "outside");

    // A disk that fills up halfway through the WAV leaves the earlier render as it was.
    const std::string earlier = read_file(dir / "song.wav");
    const RunResult full = run_program(
        {"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=20000 -- " + TOOL +
                         " render song.dovrel song.wav"},
        dir.path());
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_NE(full.err.find("song.wav"), std::string::npos) << full.err;
    EXPECT_EQ(read_file(dir / "song.wav"), earlier);
    EXPECT_EQ(folder_names(dir.path()),
              (std::vector<std::string>{"linked.wav", "linked.wav.part", "song.dovrel", "song.wav",
                                        "song.wav.part", long_name}));
}

}  // namespace
}  // namespace dovrel

namespace dovrel {
namespace {

// A child registered just after a cleanup ran (started before it, registered after it, as a
// thread descheduled between fork and registration would) is killed on registration, so a
// closing window never leaves it running.
TEST(Interrupted, AChildThatACleanupMissedIsKilledWhenItRegisters) {
    const unsigned before = CleanupChild::generation();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    cleanup_now();
    CleanupChild registered(child, before);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    registered.release();

    // Registered with the count of now: left alone.
    const pid_t alive = ::fork();
    ASSERT_GE(alive, 0);
    if (alive == 0) {
        ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    CleanupChild kept(alive, CleanupChild::generation());
    EXPECT_EQ(::waitpid(alive, &status, WNOHANG), 0);
    ::kill(alive, SIGKILL);
    ::waitpid(alive, &status, 0);
}

}  // namespace
}  // namespace dovrel
