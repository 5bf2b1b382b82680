// `dovrel-tool watch` as a user runs it: the real tool in a temporary folder, the score saved in
// place and by an editor's write-and-rename, the song checked with a real decoder and its tag,
// a save that does not parse, and Ctrl+C at the end.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "output/pending_file.hpp"
#include "output/sound_file.hpp"
#include "output/tags.hpp"
#include "process_util.hpp"
#include "tests/support/null_alsa.hpp"

namespace dovrel {
namespace {
using namespace dovrel::test;

const std::string TOOL = std::string(DOVREL_BIN_DIR) + "/dovrel-tool";

const std::string FIRST = "BPM 120\nTRACK Lead { C4:q E4:q G4:h }\nTRACK Bass { C2:w }\n";
const std::string SECOND = "BPM 120\nTRACK Lead { C4:q E4:q A4:h }\nTRACK Bass { C2:w }\n";
const std::string THIRD = "BPM 120\nTRACK Lead { C4:q E4:q A4:h }\nTRACK Bass { F2:w }\n";
// An LPF value with two points ends the parse.
const std::string BROKEN = "BPM 120\nTRACK Lead LPF 0.3.1 { C4:q }\n";

std::string score_of(const fs::path& song) {
    try {
        return read_score_tag(song).value_or("");
    } catch (const std::exception&) {
        return "";  // not there yet
    }
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A running watcher. It runs until stopped, so one that a failed assertion leaves running is
// killed with the test.
struct Watcher : RunningProgram {
    Watcher(const std::vector<std::string>& args, const fs::path& dir,
            const std::optional<std::vector<std::string>>& env = std::nullopt)
        : RunningProgram(args, dir, [&] {
              RunOptions options;
              options.env = env;
              return options;
          }()) {}

    // Its result lines so far, one per render ("rendered 0:02 in 0.41 s ...").
    std::size_t renders() const { return count_of("\n" + out(), "\nrendered "); }

    // Ends it as Ctrl+C does and checks that it ended as every command does.
    void interrupt() {
        const RunResult r = finish(SIGINT);
        EXPECT_EQ(r.exit_code, 128 + SIGINT) << r.err;
    }
};

TEST(WatchTool, RendersEverySaveInPlaceOrRenamedAndKeepsTheSongThroughABrokenOne) {
    TempDir dir;
    const fs::path score = dir / "song.dovrel";
    const fs::path song = dir / "song.mp3";
    write_file(score, FIRST);
    Watcher p({TOOL, "watch", "song.dovrel", "song.mp3", "--seed", "7"}, dir.path());

    ASSERT_TRUE(eventually([&] { return score_of(song) == FIRST; })) << p.err();
    ASSERT_TRUE(eventually([&] { return p.renders() == 1; }));
    EXPECT_NE(p.out().find(" -> song.mp3 (2 of 2 tracks rendered)"), std::string::npos) << p.out();

    // Saved in place: only the changed track is rendered again.
    write_file(score, SECOND);
    ASSERT_TRUE(eventually([&] { return score_of(song) == SECOND; })) << p.err();
    ASSERT_TRUE(eventually([&] { return p.renders() == 2; }));
    EXPECT_EQ(count_of(p.out(), "(1 of 2 tracks rendered)"), 1u) << p.out();

    // Saved as editors do: a new file renamed over the score, then once more the same way, which
    // only works when the watch follows the new file.
    for (const std::string& text : {THIRD, FIRST}) {
        write_file(dir / ".song.dovrel.swp", text);
        fs::rename(dir / ".song.dovrel.swp", score);
        ASSERT_TRUE(eventually([&] { return score_of(song) == text; })) << p.err();
    }
    const std::optional<WavInfo> decoded = decode_mp3(song);
    ASSERT_TRUE(decoded);
    EXPECT_GT(decoded->samples.size(), 44100u);  // two seconds of song
    ASSERT_TRUE(eventually([&] { return p.renders() == 4; }));

    // A save that does not parse: said with its place, and the last song stays.
    const std::string before = read_file(song);
    write_file(score, BROKEN);
    ASSERT_TRUE(
        eventually([&] { return p.err().find("keeping the last render") != std::string::npos; }));
    EXPECT_NE(p.err().find("song.dovrel:2:"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find(": error: "), std::string::npos) << p.err();
    EXPECT_EQ(read_file(song), before);
    EXPECT_EQ(p.renders(), 4u);

    p.interrupt();
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"song.dovrel", "song.mp3"}));
}

// Every format the song writers know, chosen by the extension as `export` chooses it.
TEST(WatchTool, WritesEachFormatByItsExtension) {
    for (const char* name : {"song.wav", "song.flac", "song.ogg", "song.mp3"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        write_file(dir / "song.dovrel", FIRST);
        Watcher p({TOOL, "watch", "song.dovrel", name}, dir.path());
        ASSERT_TRUE(eventually([&] { return p.renders() == 1; })) << p.err();
        EXPECT_EQ(score_of(dir / name), FIRST);
        const Sound sound = read_sound_file(dir / name);
        EXPECT_EQ(sound.rate, 44100);
        EXPECT_GT(sound.samples.size(), 44100u);
        p.interrupt();
        EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"song.dovrel", name}));
    }
}

// A score that is a link: a save of the file it names is rendered (its folder is watched too),
// and so is the link pointed at another file, whose saves are then followed in turn.
TEST(WatchTool, FollowsALinkedScoreToTheFileItNames) {
    TempDir dir;
    fs::create_directory(dir / "scores");
    write_file(dir / "scores" / "a.dovrel", FIRST);
    fs::create_symlink("scores/a.dovrel", dir / "song.dovrel");
    Watcher p({TOOL, "watch", "song.dovrel", "song.mp3", "--seed", "3"}, dir.path());
    const fs::path song = dir / "song.mp3";
    ASSERT_TRUE(eventually([&] { return score_of(song) == FIRST; })) << p.err();

    write_file(dir / "scores" / "a.dovrel", SECOND);
    ASSERT_TRUE(eventually([&] { return score_of(song) == SECOND; })) << p.err();

    // The link pointed elsewhere, replaced in one step as `ln -sf` over a new name does it.
    write_file(dir / "scores" / "b.dovrel", THIRD);
    fs::create_symlink("scores/b.dovrel", dir / "song.dovrel.new");
    fs::rename(dir / "song.dovrel.new", dir / "song.dovrel");
    ASSERT_TRUE(eventually([&] { return score_of(song) == THIRD; })) << p.err();
    write_file(dir / "scores" / "b.dovrel", FIRST);
    ASSERT_TRUE(eventually([&] { return score_of(song) == FIRST; })) << p.err();
    p.interrupt();
    EXPECT_TRUE(fs::is_symlink(dir / "song.dovrel"));
}

// Without OUT it only renders and tells; a score that cannot be read at the start is told and
// watched for all the same.
TEST(WatchTool, WithoutASongWaitsForAScoreThatIsNotThereYet) {
    TempDir dir;
    Watcher p({TOOL, "watch", "later.dovrel"}, dir.path());
    ASSERT_TRUE(eventually([&] { return p.err().find("later.dovrel") != std::string::npos; }));
    EXPECT_EQ(p.err().find("keeping the last render"), std::string::npos) << p.err();
    write_file(dir / "later.dovrel", FIRST);
    ASSERT_TRUE(eventually([&] { return p.renders() == 1; })) << p.err();
    EXPECT_EQ(p.out().find(" -> "), std::string::npos) << p.out();
    p.interrupt();
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"later.dovrel"});
}

// --play through ALSA's null device (this machine has no sound card): it plays, and each save is
// rendered and handed to the player; without PortAudio it says it cannot play and goes on.
TEST(WatchTool, PlaysWhereAudioIsAvailableAndWatchesOnWhereNot) {
    use_null_alsa_device();
    TempDir dir;
    write_file(dir / "song.dovrel", FIRST);
    Watcher p({TOOL, "watch", "song.dovrel", "--play"}, dir.path());
    ASSERT_TRUE(eventually([&] { return p.renders() == 1; })) << p.err();
#ifdef DOVREL_HAVE_PORTAUDIO
    const std::size_t starts = 1;
    // The line that says it plays tells the stream's output latency.
    EXPECT_TRUE(eventually([&] { return p.err().find(" ms\n") != std::string::npos; }));
    EXPECT_NE(p.err().find("watch: playing (in a loop), output latency "), std::string::npos)
        << p.err();
#else
    const std::size_t starts = 0;
    EXPECT_NE(p.err().find("cannot play"), std::string::npos) << p.err();
#endif
    write_file(dir / "song.dovrel", SECOND);
    ASSERT_TRUE(eventually([&] { return p.renders() == 2; })) << p.err();
    // Started once; the second render is swapped in while it plays on.
    EXPECT_EQ(count_of(p.err(), "watch: playing"), starts) << p.err();
    p.interrupt();
}

// --play hears a save before its song is written: with the encoder held at work on the second
// song, the new render already plays and the song on disk is still the first; once the encoder
// goes on, the song is replaced as always.
TEST(WatchTool, PlaysTheNewRenderBeforeTheSongIsWritten) {
    if (!live_playback_expected(use_null_alsa_device()))
        GTEST_SKIP() << "built without live playback";
    TempDir dir, bin;
    const fs::path started = bin / "started", go = bin / "go";
    // A stand-in `lame` that waits, from its second run on, for the test to let it go on.
    write_script(bin / "lame", "if [ -e '" + started.string() + "' ]; then\n"
                               "  echo >> '" + started.string() + "'\n"
                               "  while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done\n"
                               "fi\n"
                               "echo > '" + started.string() + "'\n"
                               "PATH=/usr/local/bin:/usr/bin:/bin exec lame \"$@\"");
    const char* path = std::getenv("PATH");
    const std::vector<std::string> env =
        environment_with({"PATH=" + bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")});

    write_file(dir / "song.dovrel", FIRST);
    Watcher p({TOOL, "watch", "song.dovrel", "song.mp3", "--play", "--seed", "3"}, dir.path(),
              env);
    ASSERT_TRUE(eventually([&] { return p.renders() == 1; })) << p.err();
    ASSERT_EQ(score_of(dir / "song.mp3"), FIRST);

    write_file(dir / "song.dovrel", SECOND);
    // The encoder of the second song is at work and waits.
    ASSERT_TRUE(eventually([&] { return read_file(started) == "\n\n"; })) << p.err();
    EXPECT_EQ(count_of(p.err(), "watch: now playing the new render"), 1u) << p.err();
    EXPECT_EQ(score_of(dir / "song.mp3"), FIRST);
    EXPECT_EQ(p.renders(), 1u);

    write_file(go, "");
    ASSERT_TRUE(eventually([&] { return p.renders() == 2; })) << p.err();
    EXPECT_EQ(score_of(dir / "song.mp3"), SECOND);
    p.interrupt();
}

// --play hears an edit's window from just ahead of the playhead before the whole mix: the tool
// tells the window playing before it tells the whole new render playing. A minute of song, so
// that the playhead is far from its end when the edit comes and the window has samples to play.
TEST(WatchTool, PlaysAnEditsWindowBeforeItsWholeRender) {
    if (!live_playback_expected(use_null_alsa_device()))
        GTEST_SKIP() << "built without live playback";
    const std::string first =
        "BPM 120\nTRACK Lead { [C4:q E4:q G4:h] x30 }\nTRACK Bass { [C2:w] x30 }\n";
    std::string second = first;
    second.replace(second.find("G4:h"), 4, "A4:h");
    TempDir dir;
    write_file(dir / "song.dovrel", first);
    Watcher p({TOOL, "watch", "song.dovrel", "song.mp3", "--play", "--seed", "3"}, dir.path());
    ASSERT_TRUE(eventually([&] { return p.renders() == 1; })) << p.err();
    EXPECT_EQ(count_of(p.err(), "watch: the edit plays from"), 0u) << "nothing played yet";

    write_file(dir / "song.dovrel", second);
    ASSERT_TRUE(eventually([&] { return p.renders() == 2; })) << p.err();
    const std::string err = p.err();
    EXPECT_EQ(count_of(err, "watch: the edit plays from"), 1u) << err;
    EXPECT_LT(err.find("watch: the edit plays from"), err.find("watch: now playing the new render"))
        << err;
    EXPECT_EQ(score_of(dir / "song.mp3"), second);
    p.interrupt();
}

}  // namespace
}  // namespace dovrel
