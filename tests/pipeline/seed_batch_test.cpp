// Seed-named batches: songs made again by a retried task are the same files, a complete song is
// never made twice, nothing under a final name is replaced, and a batch killed at any moment and
// run again leaves exactly the folder of one clean run, byte for byte.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "output/pending_file.hpp"
#include "output/tags.hpp"
#include "pipeline/batch.hpp"
#include "tests/output/process_util.hpp"

namespace dovrel {
namespace {
using namespace dovrel::test;

const std::string TOOL = std::string(DOVREL_BIN_DIR) + "/dovrel-tool";
constexpr std::uint64_t SEED = 11;
constexpr int COUNT = 2;

SeedBatchSettings settings_for(const fs::path& dir) {
    SeedBatchSettings s;
    s.dir = dir;
    s.seed = SEED;
    s.count = COUNT;
    s.minutes = 0.1;
    return s;
}

// The same batch as settings_for, run by the real program.
RunResult tool_batch(const fs::path& dir) {
    return run_program({TOOL, "batch", dir.string(), "--names", "seed", "--seed",
                        std::to_string(SEED), "--count", std::to_string(COUNT), "--minutes",
                        "0.1"},
                       dir);
}

// Every file in the folder by name, with its bytes.
std::map<std::string, std::string> folder_contents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const std::string& name : folder_names(dir)) out[name] = read_file(dir / name);
    return out;
}

// The folder of one clean run, made once for every test here.
const std::map<std::string, std::string>& clean_run() {
    static const std::map<std::string, std::string> files = [] {
        TempDir dir;
        const RunResult r = tool_batch(dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return folder_contents(dir.path());
    }();
    return files;
}

// Makes the hidden remains of a killed run look an hour old or more, as a later run finds them.
void age_pending_files(const fs::path& dir) {
    for (const std::string& name : folder_names(dir)) {
        if (!is_pending_file_name(name)) continue;
        const std::time_t old = std::time(nullptr) - 7200;
        const utimbuf times{old, old};
        ASSERT_EQ(::utime((dir / name).c_str(), &times), 0);
    }
}

// The size of an MP3 without its leading ID3v2 tag.
std::size_t audio_bytes(const std::string& mp3) {
    if (mp3.size() < 10 || mp3.compare(0, 3, "ID3") != 0) return mp3.size();
    std::size_t tag = 10;
    for (int i = 6; i < 10; ++i)
        tag += std::size_t(static_cast<unsigned char>(mp3[i]) & 0x7F) << (7 * (9 - i));
    return mp3.size() - tag;
}

// Where a batch is stopped, and how: each case prepares the child process that runs the batch
// (its hooks, its environment, its limits) so that it dies at that point.
struct StopPoint {
    const char* name;
    int signal;  // what ends the child
    std::function<void(SeedBatchHooks&, const fs::path& bin)> arm;
};

void die() {
    ::kill(::getpid(), SIGKILL);
}

// A stand-in encoder on the search path: the real `lame` for the first song, and for the
// second one the start of a file and then a hard kill of the batch, as if the machine went down
// in the middle of the encode.
void encoder_kills_on_second_song(const fs::path& bin) {
    const fs::path mark = bin / "first-done";
    write_script(bin / "lame", "if [ -e '" + mark.string() +
                                   "' ]; then\n  for last; do :; done\n  printf partial > "
                                   "\"$last\"\n  kill -KILL $PPID\n  exec sleep 60\nfi\n: > '" +
                                   mark.string() +
                                   "'\nPATH=/usr/local/bin:/usr/bin:/bin exec lame \"$@\"");
    const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);
}

// Runs the batch in a child process prepared by `point`; the signal that ended the child
// (0 when it ended by itself).
int run_until_stopped(const fs::path& dir, const fs::path& bin, const StopPoint& point) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        SeedBatchHooks hooks;
        point.arm(hooks, bin);
        run_seed_batch(settings_for(dir), hooks);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(SeedBatch, AKilledRunRunAgainEndsAsOneCleanRun) {
    const auto& clean = clean_run();
    ASSERT_EQ(clean.size(), 2u * COUNT);
    const std::string second_mp3 = seed_song_stem(SEED, 2) + ".mp3";
    const std::size_t second_audio = audio_bytes(clean.at(second_mp3));

    const StopPoint points[] = {
        {"before the claim", SIGKILL,
         [](SeedBatchHooks& h, const fs::path&) {
             h.composed = [](int song, const std::string&) { if (song == 2) die(); };
         }},
        {"after the claim", SIGKILL,
         [](SeedBatchHooks& h, const fs::path&) {
             h.claimed = [](int song) { if (song == 2) die(); };
         }},
        {"during the encode", SIGKILL,
         [](SeedBatchHooks&, const fs::path& bin) { encoder_kills_on_second_song(bin); }},
        // A file-size limit just above the second song's audio: the encoder's file fits, and
        // the first write of the tagged song past it ends the program (SIGXFSZ, no handler).
        {"during tagging", SIGXFSZ,
         [second_audio](SeedBatchHooks& h, const fs::path&) {
             h.composed = [second_audio](int song, const std::string&) {
                 if (song != 2) return;
                 const rlimit none{0, 0};
                 ::setrlimit(RLIMIT_CORE, &none);
                 const rlimit size{second_audio + 64, second_audio + 64};
                 ::setrlimit(RLIMIT_FSIZE, &size);
             };
         }},
        {"after the move", SIGKILL,
         [](SeedBatchHooks& h, const fs::path&) {
             h.done = [](const SeedSong& song) { if (song.song == 1) die(); };
         }},
    };
    for (const StopPoint& point : points) {
        SCOPED_TRACE(point.name);
        TempDir dir, bin;
        ASSERT_EQ(run_until_stopped(dir.path(), bin.path(), point), point.signal);
        // The first song is whole in every case; the second is not there under its final name.
        EXPECT_EQ(read_file(dir / (seed_song_stem(SEED, 1) + ".mp3")),
                  clean.at(seed_song_stem(SEED, 1) + ".mp3"));
        EXPECT_FALSE(fs::exists(dir / second_mp3));

        age_pending_files(dir.path());
        const RunResult again = tool_batch(dir.path());
        ASSERT_EQ(again.exit_code, 0) << again.err;
        EXPECT_NE(again.out.find(seed_song_stem(SEED, 1) + ".mp3 (already made)"),
                  std::string::npos)
            << again.out;
        EXPECT_EQ(folder_contents(dir.path()), clean);
    }
}

// A run of a finished task makes nothing and reports every song as done; a song whose score file
// went missing gets it back.
TEST(SeedBatch, ARunOfAFinishedTaskReportsItsSongsAsDone) {
    const auto& clean = clean_run();
    TempDir dir;
    for (const auto& [name, bytes] : clean) dir.write(name, bytes);
    fs::remove(dir / (seed_song_stem(SEED, 2) + ".dovrel"));
    std::vector<int> done;
    SeedBatchHooks hooks;
    hooks.done = [&](const SeedSong& s) {
        EXPECT_TRUE(s.made_before);
        done.push_back(s.song);
    };
    hooks.failed = [](int song, const std::exception& e) {
        ADD_FAILURE() << "song " << song << ": " << e.what();
    };
    EXPECT_EQ(run_seed_batch(settings_for(dir.path()), hooks), 0);
    EXPECT_EQ(done, (std::vector<int>{1, 2}));
    EXPECT_EQ(folder_contents(dir.path()), clean);
}

// Whatever holds a song's name and is not that song (another score, a foreign MP3, a cut-short
// copy of it) stays as it is: the song is reported as failed and the batch goes on.
TEST(SeedBatch, ANameHoldingSomethingElseIsNeverReplaced) {
    const auto& clean = clean_run();
    const std::string stem = seed_song_stem(SEED, 1);
    const std::string first_mp3 = clean.at(stem + ".mp3");
    const struct {
        const char* what;
        std::map<std::string, std::string> planted;
    } cases[] = {
        {"another score", {{stem + ".dovrel", "BPM 90\nTRACK a {\n  C4:q\n}\n"}}},
        {"a foreign MP3", {{stem + ".mp3", "not this song"}}},
        {"a cut-short MP3 of this song",
         {{stem + ".mp3", first_mp3.substr(0, first_mp3.size() / 2)},
          {stem + ".dovrel", clean.at(stem + ".dovrel")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const auto& [name, bytes] : c.planted) dir.write(name, bytes);
        std::vector<int> failed;
        SeedBatchHooks hooks;
        hooks.failed = [&](int song, const std::exception& e) {
            failed.push_back(song);
            EXPECT_NE(std::string(e.what()).find("not overwritten"), std::string::npos)
                << e.what();
        };
        EXPECT_EQ(run_seed_batch(settings_for(dir.path()), hooks), 1);
        EXPECT_EQ(failed, std::vector<int>{1});
        std::map<std::string, std::string> expected = c.planted;
        for (const char* ext : {".mp3", ".dovrel"}) {
            const std::string second = seed_song_stem(SEED, 2) + ext;
            expected[second] = clean.at(second);
        }
        EXPECT_EQ(folder_contents(dir.path()), expected);
    }
}

TEST(SeedBatch, NamesAndOriginsReadBack) {
    EXPECT_EQ(seed_song_stem(7, 3), "lofi_s7_003");
    EXPECT_EQ(seed_song_stem(18446744073709551615ULL, 1234), "lofi_s18446744073709551615_1234");
    // (The scores of real batches read back in the index tests.)
    const std::optional<SeedSongOrigin> origin = seed_song_origin(
        "# Dovrel batch song: seed 18446744073709551615, song 12, style Lush\nBPM 80\n");
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->seed, 18446744073709551615ULL);
    EXPECT_EQ(origin->song, 12);
    EXPECT_EQ(origin->style, "Lush");
    for (const char* other : {"BPM 90\n", "# Dovrel batch song: seed x, song 1, style Lush\n",
                              "# Dovrel batch song: seed 1, song 2, style \n"})
        EXPECT_FALSE(seed_song_origin(other)) << other;
}

}  // namespace
}  // namespace dovrel
