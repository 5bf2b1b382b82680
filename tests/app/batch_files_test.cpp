// Naming, numbering and saving of batch songs, on real folders with the real encoder.
#include <gtest/gtest.h>

#include <QProcess>
#include <cmath>

#include "app/batch_files.hpp"
#include "common/constants.hpp"
#include "common/error.hpp"
#include "playback_support.hpp"

namespace dovrel {
namespace {

using namespace dovrel::testing;
namespace fs = std::filesystem;

TEST(BatchNames, StemIsPrefixAndAtLeastThreeDigits) {
    // The step from 999 to 1000 checks that three digits are a minimum width, not a limit.
    const std::pair<int, const char*> cases[] = {
        {1, "lofi_001"},     {7, "lofi_007"},     {42, "lofi_042"},        {999, "lofi_999"},
        {1000, "lofi_1000"}, {1234, "lofi_1234"}, {123456, "lofi_123456"},
    };
    for (const auto& [n, stem] : cases) EXPECT_EQ(song_stem(n), stem) << n;
}

TEST(BatchNames, DurationIsWholeMinutesAndTwoDigitSeconds) {
    struct Case {
        double seconds;
        int rate;
        const char* text;
    };
    // Part seconds are dropped, not rounded, so 59.99 stays at 0m59s. Minutes run past 60 with no
    // hours field: 3725 is 62 * 60 + 5. The 22050 row shows that the rate is used, since its
    // samples read at 44100 would last only 59.75 seconds.
    const Case cases[] = {
        {185.7, 44100, "3m05s"}, {0.0, 44100, "0m00s"},   {59.99, 44100, "0m59s"},
        {60.0, 44100, "1m00s"},  {119.5, 22050, "1m59s"}, {3725.0, 44100, "62m05s"},
    };
    for (const Case& c : cases) {
        // Rounding undoes any floating-point error in the product, so 185.7 seconds gives exactly
        // 8189370 samples.
        const auto samples = static_cast<std::size_t>(std::llround(c.seconds * c.rate));
        EXPECT_EQ(format_duration(samples, c.rate), c.text) << c.seconds;
    }
}

TEST(BatchNames, SavedStatusNamesTheSongTwiceWithAnEmDash) {
    // The cast may lose one sample, which cannot change the 185 whole seconds. The escaped bytes
    // are the em dash in UTF-8.
    EXPECT_EQ(song_saved_status(12, format_duration(std::size_t(185.7 * 44100), 44100)),
              "Song 12 saved (3m05s) \xE2\x80\x94 12 songs in output");
}

TEST(BatchNames, OutputFolderIsOnTheDesktop) {
    EXPECT_EQ(batch_output_dir("/home/ann"), fs::path("/home/ann/Desktop/dovrel-output"));
}

TEST(BatchNumbering, CountsOnlyExactLowerCaseSongNamesOfAnyKind) {
    TempDir dir;
    // Just the first two names count. Scores do not, and the others fail on letter case, on text
    // before the prefix or on an ending after .mp3.
    for (const char* name :
         {"lofi_001.mp3", "lofi_002.mp3", "lofi_001.dovrel", "lofi_002.dovrel", "notes.txt",
          "LOFI_003.mp3", "lofi_004.MP3", "xlofi_005.mp3", "lofi_006.mp3.bak"}) {
        write_file(dir.path() / name, "x");
    }
    EXPECT_EQ(count_songs(dir.path()), 2);
    fs::create_directory(dir.path() / "lofi_old.mp3");  // any kind of entry counts
    // The new name has no number in it either, so digits are not part of the match.
    EXPECT_EQ(count_songs(dir.path()), 3);
    // A missing folder counts as empty instead of raising an error.
    EXPECT_EQ(count_songs(dir.path() / "missing"), 0);
    EXPECT_EQ(count_songs(dir.path() / "notes.txt"), 0);  // not a folder
}

// A number whose song (either file) exists is skipped, so nothing is ever overwritten.
TEST(BatchNumbering, NextFreeNumberSkipsEveryTakenStem) {
    TempDir dir;
    write_file(dir.path() / "lofi_003.mp3", "x");
    write_file(dir.path() / "lofi_004.dovrel", "x");
    fs::create_directory(dir.path() / "lofi_005.mp3");
    write_file(dir.path() / "lofi_1000.mp3", "x");
    // From 3, the MP3, the lone score and the folder take 3, 4 and 5, which leaves 6. From 1 the
    // number itself is free, so the taken ones above it do not matter.
    const std::pair<int, int> cases[] = {{1, 1}, {3, 6}, {4, 6}, {6, 6}, {1000, 1001}};
    for (const auto& [from, expected] : cases) {
        EXPECT_EQ(next_free_song(dir.path(), from), expected) << "from " << from;
    }
}

// Decodes an MP3 with mpg123; returns the number of 16-bit mono samples, -1 on failure.
long decoded_samples(const fs::path& mp3) {
    QProcess p;
    // Raw samples go to standard output, mixed to mono, and quiet mode keeps messages out of the
    // way.
    p.start("mpg123", {"-q", "-m", "-s", QString::fromStdString(mp3.string())});
    // If the player cannot be started, the wait returns false, so that case gives -1 too.
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return -1;
    // Each 16-bit sample takes two bytes.
    return static_cast<long>(p.readAllStandardOutput().size() / 2);
}

TEST(BatchSave, WritesAPlayableMp3AndTheScoreTextUnderTheStem) {
    TempDir dir;
    std::vector<float> mix(SAMPLE_RATE);  // one second of 440 Hz
    for (std::size_t i = 0; i < mix.size(); ++i) {
        mix[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * i / SAMPLE_RATE));
    }
    const std::string score = "BPM 90\nTRACK lead {\n  C4:q E4:q\n}\n";
    const SavedSong saved = save_song(dir.path(), 7, mix, SAMPLE_RATE, score, std::nullopt);
    EXPECT_EQ(saved.mp3, dir.path() / "lofi_007.mp3");
    EXPECT_EQ(saved.score, dir.path() / "lofi_007.dovrel");
    EXPECT_EQ(read_file(saved.score), score);
    const long n = decoded_samples(saved.mp3);
    // The encoder pads a little at both ends; the length must still be about one second.
    EXPECT_GT(n, SAMPLE_RATE * 0.95);
    // For 44100 samples in, the length must lie between 41895 and 48510. A failed decode, at -1,
    // is caught by the lower bound.
    EXPECT_LT(n, SAMPLE_RATE * 1.1);
}

TEST(BatchSave, MissingFolderFailsWithAMessage) {
    TempDir dir;
    std::vector<float> mix(1000, 0.1f);
    try {
        save_song(dir.path() / "gone", 1, mix, SAMPLE_RATE, "x", std::nullopt);
        // Reached only if nothing was thrown. An exception of a type other than Error passes the
        // handler and fails the test as well.
        FAIL() << "saving into a missing folder succeeded";
    } catch (const Error& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
    }
    // Saving must not create the missing folder on its own.
    EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

}  // namespace
}  // namespace dovrel
