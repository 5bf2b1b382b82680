// Naming, numbering, claiming and saving of numbered songs, on real folders with the real
// encoder and decoder.
#include "output/song_files.hpp"
#include "output/tags.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <numbers>
#include <set>
#include <thread>
#include <vector>

#include "common/constants.hpp"
#include "common/error.hpp"
#include "process_util.hpp"

namespace dovrel {
namespace {

using namespace dovrel::test;
namespace fs = std::filesystem;

TEST(SongNames, StemIsPrefixAndAtLeastThreeDigits) {
    const std::pair<int, const char*> cases[] = {
        {1, "lofi_001"},     {7, "lofi_007"},     {42, "lofi_042"},        {999, "lofi_999"},
        {1000, "lofi_1000"}, {1234, "lofi_1234"}, {123456, "lofi_123456"},
    };
    for (const auto& [n, stem] : cases) EXPECT_EQ(song_stem(n), stem) << n;
}

TEST(SongNames, DurationIsWholeMinutesAndTwoDigitSeconds) {
    struct Case {
        double seconds;
        int rate;
        const char* text;
    };
    const Case cases[] = {
        {185.7, 44100, "3m05s"}, {0.0, 44100, "0m00s"},   {59.99, 44100, "0m59s"},
        {60.0, 44100, "1m00s"},  {119.5, 22050, "1m59s"}, {3725.0, 44100, "62m05s"},
    };
    for (const Case& c : cases) {
        const auto samples = static_cast<std::size_t>(std::llround(c.seconds * c.rate));
        EXPECT_EQ(format_duration(samples, c.rate), c.text) << c.seconds;
    }
}

TEST(SongNames, SavedStatusNamesTheSongTwiceWithAnEmDash) {
    EXPECT_EQ(song_saved_status(12, format_duration(std::size_t(185.7 * 44100), 44100)),
              "Song 12 saved (3m05s) \xE2\x80\x94 12 songs in output");
}

TEST(SongNames, OutputFolderIsOnTheDesktop) {
    EXPECT_EQ(batch_output_dir("/home/ann"), fs::path("/home/ann/Desktop/dovrel-output"));
}

TEST(SongNumbering, CountsOnlyExactLowerCaseSongNamesOfAnyKind) {
    TempDir dir;
    for (const char* name :
         {"lofi_001.mp3", "lofi_002.mp3", "lofi_001.dovrel", "lofi_002.dovrel", "notes.txt",
          "LOFI_003.mp3", "lofi_004.MP3", "xlofi_005.mp3", "lofi_006.mp3.bak"}) {
        write_file(dir / name, "x");
    }
    EXPECT_EQ(count_songs(dir.path()), 2);
    fs::create_directory(dir / "lofi_old.mp3");  // any kind of entry counts
    EXPECT_EQ(count_songs(dir.path()), 3);
    EXPECT_EQ(count_songs(dir / "missing"), 0);
    EXPECT_EQ(count_songs(dir / "notes.txt"), 0);  // not a folder
}

// A number whose song (either file, of any kind, a dangling link too) exists is skipped, by the
// hint and by the claim alike, so nothing is ever overwritten.
TEST(SongNumbering, NextFreeNumberAndClaimSkipEveryTakenStem) {
    TempDir dir;
    write_file(dir / "lofi_003.mp3", "x");
    write_file(dir / "lofi_004.dovrel", "x");
    fs::create_directory(dir / "lofi_005.mp3");
    fs::create_symlink(dir / "nowhere", dir / "lofi_006.dovrel");
    write_file(dir / "lofi_1000.mp3", "x");
    const std::pair<int, int> cases[] = {{1, 1}, {3, 7}, {4, 7}, {7, 7}, {1000, 1001}};
    for (const auto& [from, expected] : cases) {
        EXPECT_EQ(next_free_song(dir.path(), from), expected) << "from " << from;
        SongClaim claim = claim_song(dir.path(), from, "TRACK a {\n}\n");
        EXPECT_EQ(claim.number(), expected) << "from " << from;
        EXPECT_EQ(claim.score(), dir / (song_stem(expected) + ".dovrel"));
        EXPECT_EQ(claim.mp3(), dir / (song_stem(expected) + ".mp3"));
    }
    EXPECT_EQ(read_file(dir / "lofi_004.dovrel"), "x");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nowhere")));
}

// A claim is its score file, complete from the moment it appears and put there by the claimer:
// while it is held the number is taken for everyone else; given up, the file goes and the
// number is free again. Nothing else is left in the folder.
TEST(SongClaims, HeldClaimTakesTheNumberAndReleaseFreesIt) {
    TempDir dir;
    const std::string score = "BPM 90\nTRACK lead {\n  C4:q\n}\n";
    std::optional<SongClaim> first = claim_song(dir.path(), 1, score);
    ASSERT_TRUE(first->held());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "lofi_001.dovrel")));
    EXPECT_EQ(read_file(dir / "lofi_001.dovrel"), score);
    EXPECT_FALSE(claim_exact_song(dir.path(), 1, "other"));
    EXPECT_EQ(read_file(dir / "lofi_001.dovrel"), score);
    SongClaim second = claim_song(dir.path(), 1, "second");
    EXPECT_EQ(second.number(), 2);
    EXPECT_EQ(read_file(dir / "lofi_002.dovrel"), "second");
    EXPECT_EQ(folder_names(dir.path()),
              (std::vector<std::string>{"lofi_001.dovrel", "lofi_002.dovrel"}));

    SongClaim moved = std::move(*first);  // the claim moves with its owner
    first.reset();
    EXPECT_TRUE(fs::exists(dir / "lofi_001.dovrel"));
    moved.release();
    EXPECT_FALSE(moved.held());
    EXPECT_FALSE(fs::exists(dir / "lofi_001.dovrel"));
    EXPECT_EQ(claim_song(dir.path(), 1, score).number(), 1);
}

// Many claimers racing for the same numbers: each number goes to exactly one of them.
TEST(SongClaims, RacingThreadsNeverShareANumber) {
    TempDir dir;
    constexpr int threads = 8, per_thread = 25;
    std::vector<std::vector<SongClaim>> held(threads);
    {
        std::vector<std::jthread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) held[t].push_back(claim_song(dir.path(), 1, std::to_string(t)));
            });
        }
    }
    std::set<int> numbers;
    for (const auto& claims : held) {
        for (const SongClaim& c : claims)
            EXPECT_TRUE(numbers.insert(c.number()).second) << c.number();
    }
    EXPECT_EQ(numbers.size(), std::size_t(threads * per_thread));
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), threads * per_thread);  // no gaps either
    // Each score file holds its own claimer's text, and no pending file is left over.
    for (int t = 0; t < threads; ++t)
        for (const SongClaim& c : held[t]) EXPECT_EQ(read_file(c.score()), std::to_string(t));
    EXPECT_EQ(folder_names(dir.path()).size(), std::size_t(threads * per_thread));
}

TEST(SongClaims, FolderThatRefusesFilesFailsWithAMessage) {
    TempDir dir;
    const fs::path cases[] = {dir / "missing", dir / "plain_file"};
    write_file(dir / "plain_file", "x");
    for (const fs::path& where : cases) {
        try {
            claim_song(where, 1, "x");
            ADD_FAILURE() << "claimed a number in " << where;
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(where.string()), std::string::npos) << e.what();
        }
    }
    if (::geteuid() != 0) {  // root writes into any folder
        fs::create_directory(dir / "read_only");
        fs::permissions(dir / "read_only", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_THROW(claim_song(dir / "read_only", 1, "x"), Error);
    }
}

std::vector<float> one_second_tone() {
    std::vector<float> mix(SAMPLE_RATE);
    for (std::size_t i = 0; i < mix.size(); ++i) {
        mix[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / SAMPLE_RATE));
    }
    return mix;
}

// Number of 16-bit mono samples mpg123 decodes from the file; -1 when it cannot.
long decoded_samples(const fs::path& mp3) {
    TempDir work;
    const RunResult r = run_program({"mpg123", "-q", "-m", "-s", mp3.string()}, work.path());
    if (r.exit_code != 0) return -1;
    return static_cast<long>(r.out.size() / 2);
}

TEST(SongSave, WritesAPlayableMp3AndTheScoreTextUnderTheStem) {
    TempDir dir;
    const std::vector<float> mix = one_second_tone();
    const std::string score = "BPM 90\nTRACK lead {\n  C4:q E4:q\n}\n";
    const SavedSong saved = save_song(dir.path(), 7, mix, SAMPLE_RATE, score, std::nullopt);
    EXPECT_EQ(saved.mp3, dir / "lofi_007.mp3");
    EXPECT_EQ(saved.score, dir / "lofi_007.dovrel");
    EXPECT_EQ(read_file(saved.score), score);
    EXPECT_EQ(read_score_tag(saved.mp3), score) << "the song carries its score";
    const long n = decoded_samples(saved.mp3);
    // The encoder pads a little at both ends; the length must still be about one second.
    EXPECT_GT(n, SAMPLE_RATE * 0.95);
    EXPECT_LT(n, SAMPLE_RATE * 1.1);
    EXPECT_EQ(folder_names(dir.path()),
              (std::vector<std::string>{"lofi_007.dovrel", "lofi_007.mp3"}));

    // Saving the same number again is refused and leaves the song as it was.
    const std::string mp3_before = read_file(saved.mp3);
    EXPECT_THROW(save_song(dir.path(), 7, mix, SAMPLE_RATE, "other", std::nullopt), Error);
    EXPECT_EQ(read_file(saved.score), score);
    EXPECT_EQ(read_file(saved.mp3), mp3_before);
}

TEST(SongSave, SavingIntoAClaimFillsTheClaimedFiles) {
    TempDir dir;
    write_file(dir / "lofi_001.mp3", "someone's song");
    SongClaim claim = claim_song(dir.path(), 1, "TRACK a {\n}\n");
    ASSERT_EQ(claim.number(), 2);
    const SavedSong saved = save_song(claim, one_second_tone(), SAMPLE_RATE, SongOptions{});
    EXPECT_FALSE(claim.held());
    claim.release();  // spent: releasing now removes nothing
    EXPECT_EQ(read_file(dir / "lofi_002.dovrel"), "TRACK a {\n}\n");
    EXPECT_GT(decoded_samples(saved.mp3), 0);
    EXPECT_EQ(read_file(dir / "lofi_001.mp3"), "someone's song");
}

// An encoder that fails leaves no file of the song: the claim is given up with it.
TEST(SongSave, FailedExportLeavesNoFileAndFreesTheNumber) {
    TempDir dir;
    std::vector<float> mix(1000, 0.1f);
    try {
        save_song(dir / "gone", 1, mix, SAMPLE_RATE, "x", std::nullopt);
        ADD_FAILURE() << "saving into a missing folder succeeded";
    } catch (const Error& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
    }
    EXPECT_FALSE(fs::exists(dir / "gone"));

    SongClaim claim = claim_song(dir.path(), 1, "x");
    EXPECT_THROW(save_song(claim, mix, /*rate=*/-5, SongOptions{}), Error);
    EXPECT_FALSE(claim.held());
    EXPECT_TRUE(fs::is_empty(dir.path())) << "files left after a failed save";
}

// A name that appears at the song's MP3 after its number was claimed (a file, a link to a file
// elsewhere, a dangling link) is never replaced: the save fails clearly, gives its number up,
// and leaves the planted entry exactly as it was.
TEST(SongSave, AnMp3PlantedAfterTheClaimIsNeverReplaced) {
    enum class Planted { File, LinkToFile, DanglingLink };
    for (Planted planted : {Planted::File, Planted::LinkToFile, Planted::DanglingLink}) {
        TempDir dir, elsewhere;
        const fs::path outside = elsewhere / "precious.mp3";
        write_file(outside, "precious");
        SongClaim claim = claim_song(dir.path(), 1, "TRACK a {\n}\n");
        const fs::path mp3 = dir / "lofi_001.mp3";
        switch (planted) {
            case Planted::File: write_file(mp3, "planted"); break;
            case Planted::LinkToFile: fs::create_symlink(outside, mp3); break;
            case Planted::DanglingLink: fs::create_symlink(elsewhere / "nothing", mp3); break;
        }
        try {
            save_song(claim, one_second_tone(), SAMPLE_RATE, SongOptions{});
            ADD_FAILURE() << "saved over a planted name";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("not overwritten"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(claim.held());
        EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"lofi_001.mp3"});
        EXPECT_EQ(read_file(outside), "precious");
        if (planted == Planted::File) {
            EXPECT_EQ(read_file(mp3), "planted");
        } else {
            EXPECT_TRUE(fs::is_symlink(mp3));
        }
        EXPECT_FALSE(fs::exists(elsewhere / "nothing"));
    }
}

}  // namespace
}  // namespace dovrel
