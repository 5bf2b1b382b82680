// Songs that carry their score: ID3v2 tags written into real MP3 files made by the real `lame`,
// read back, and decoded by the real `mpg123` to the same samples as before tagging.
#include "output/pending_file.hpp"
#include "output/tags.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "output/export.hpp"
#include "process_util.hpp"
#include "synth/mix.hpp"

namespace dovrel {
namespace {

using namespace dovrel::test;
namespace fs = std::filesystem;

const fs::path DOVREL = fs::path(DOVREL_BIN_DIR) / "dovrel";
const fs::path TOOL = fs::path(DOVREL_BIN_DIR) / "dovrel-tool";

const std::string SHORT_SCORE = "BPM 120\nTRACK lead {\nC4:q E4:q G4:h\n}\n";

// One real MP3 of a short score, encoded once and copied for each test.
const std::string& untagged_mp3() {
    static const std::string bytes = [] {
        TempDir dir;
        const Mix mix = synthesize_mix(std::nullopt, false, SHORT_SCORE);
        export_mp3(mix.samples, dir / "plain.mp3", mix.rate);
        return read_file(dir / "plain.mp3");
    }();
    return bytes;
}

std::string big_score() {
    std::string s = "BPM 90\n# A long score: many commented bars of a slow melody.\n";
    int bar = 0;
    while (s.size() < 100 * 1024) {
        s += "# bar " + std::to_string(++bar) + "\n";
        s += "TRACK lead" + std::to_string(bar) + " {\nC4:q E4:q G4:q B4:q\n}\n";
    }
    return s;
}

TEST(ScoreTags, RoundTripKeepsTitleSoftwareScoreAndTheAudio) {
    struct Case {
        const char* what;
        std::string title;
        std::string score;
    } cases[] = {
        {"plain", "song", SHORT_SCORE},
        {"non-ASCII and several lines", "Caf\u00e9 \u2014 \u266a \u65e5\u672c",
         "# Gr\u00fc\u00dfe \u2713\nBPM 80\n\nTRACK pad {\n  C3,E3,G3:w\n}\n\n"},
        {"about 100 KB", "long", big_score()},
        {"empty", "", ""},
    };
    const std::optional<WavInfo> before = [] {
        TempDir dir;
        write_file(dir / "plain.mp3", untagged_mp3());
        return decode_mp3(dir / "plain.mp3");
    }();
    ASSERT_TRUE(before.has_value());
    ASSERT_FALSE(before->samples.empty());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path mp3 = dir / "song.mp3";
        write_file(mp3, untagged_mp3());
        EXPECT_EQ(read_score_tag(mp3), std::nullopt) << "lame writes no score";

        write_score_tags(mp3, c.title, c.score);
        const SongTags tags = read_song_tags(mp3);
        EXPECT_EQ(tags.title, c.title);
        EXPECT_EQ(tags.encoding_software, "Dovrel");
        ASSERT_TRUE(tags.score.has_value());
        EXPECT_EQ(tags.score->size(), c.score.size());
        EXPECT_TRUE(*tags.score == c.score);
        EXPECT_TRUE(is_mp3_file(mp3));

        const std::optional<WavInfo> after = decode_mp3(mp3);
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->rate, before->rate);
        EXPECT_EQ(after->channels, before->channels);
        EXPECT_TRUE(after->samples == before->samples) << "the tag changes no sample";

        // Tagging again replaces the frames instead of adding more.
        write_score_tags(mp3, "again", "BPM 60\n");
        const SongTags again = read_song_tags(mp3);
        EXPECT_EQ(again.title, "again");
        EXPECT_EQ(again.score, std::optional<std::string>("BPM 60\n"));
        EXPECT_EQ(std::count_if(fs::directory_iterator(dir.path()), fs::directory_iterator(),
                                [](const auto&) { return true; }),
                  1)
            << "no temporary file is left beside the song";
    }
}

TEST(ScoreTags, ALinkToASongTagsTheSongAndStaysALink) {
    TempDir dir;
    write_file(dir / "song.mp3", untagged_mp3());
    fs::create_symlink("song.mp3", dir / "link.mp3");
    write_score_tags(dir / "link.mp3", "linked", SHORT_SCORE);
    EXPECT_TRUE(fs::is_symlink(dir / "link.mp3"));
    EXPECT_EQ(read_score_tag(dir / "song.mp3"), std::optional<std::string>(SHORT_SCORE));
}

TEST(ScoreTags, FilesThatAreNoTaggedMp3) {
    TempDir dir;
    write_file(dir / "score.dovrel", SHORT_SCORE);
    write_file(dir / "untagged.mp3", untagged_mp3());

    // A score file is no MP3 and cannot be tagged; it stays as it was.
    EXPECT_FALSE(is_mp3_file(dir / "score.dovrel"));
    EXPECT_EQ(read_score_tag(dir / "score.dovrel"), std::nullopt);
    EXPECT_THROW(write_score_tags(dir / "score.dovrel", "t", "x"), Error);
    EXPECT_EQ(read_file(dir / "score.dovrel"), SHORT_SCORE);

    // The encoder's own file is an MP3 by its frame sync, without a tag.
    EXPECT_TRUE(is_mp3_file(dir / "untagged.mp3"));
    EXPECT_EQ(read_score_tag(dir / "untagged.mp3"), std::nullopt);

    // Missing files: no MP3, and reading fails with a message.
    EXPECT_FALSE(is_mp3_file(dir / "missing.mp3"));
    EXPECT_THROW(read_score_tag(dir / "missing.mp3"), Error);
    EXPECT_THROW(write_score_tags(dir / "missing.mp3", "t", "x"), Error);
    EXPECT_FALSE(fs::exists(dir / "missing.mp3"));
}

TEST(ScoreTags, ContentDecidesNotTheName) {
    using namespace std::string_literals;
    const struct {
        std::string head;
        bool mp3;
    } cases[] = {
        {"ID3\x04\x00\x00\x00\x00\x08\x5b"s, true},  // our own tag
        {"ID3\x03\x00\x40\x00\x01\x7f\x7f"s, true},
        {"\xFF\xFB\x90\x64"s, true},  // MPEG-1 layer III, as lame writes 44.1 kHz
        {"\xFF\xF3\x64\xC4"s, true},  // MPEG-2 layer III, 22.05 kHz
        {"\xFF\xE3\x18\xC4"s, true},  // MPEG-2.5 layer III
        {"BPM 120\nTRACK a { C4:q }"s, false},
        {"\xEF\xBB\xBFTRACK a { C4:q }"s, false},  // UTF-8 byte order mark
        {"\xFF\xFE"
         "B\0P\0M\0"s,
         false},                                      // UTF-16 text
        {"ID3 is a tag format\n"s, false},            // text that merely starts so
        {"ID3\x04\x00\x00\x00\x00\x80\x00"s, false},  // no seven-bit size
        {"\xFF\xEB"s, false},                         // the reserved MPEG version
        {""s, false},
        {"\xFF"s, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_mp3_content(c.head), c.mp3) << c.head;
}

// Makes a file unwritable even for root (the immutable attribute, where the file system has it)
// and undoes that at the end, so the folder can be removed.
class Unwritable {
  public:
    explicit Unwritable(const fs::path& p) : path_(p) {
        std::error_code ignored;  // an immutable file refuses even this
        fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                        ignored);
        set_immutable(true);
    }
    ~Unwritable() { set_immutable(false); }
    // Whether the file really refuses writing here.
    bool effective() const { return ::access(path_.c_str(), W_OK) != 0; }

  private:
    void set_immutable(bool on) {
        if (::geteuid() != 0) return;
        const int fd = ::open(path_.c_str(), O_RDONLY);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }
    fs::path path_;
};

TEST(ScoreTags, ReadOnlySongIsReportedAndLeftWhole) {
    TempDir dir;
    const fs::path mp3 = dir / "song.mp3";
    write_file(mp3, untagged_mp3());
    Unwritable guard(mp3);
    if (!guard.effective()) GTEST_SKIP() << "this file system cannot make a file read-only";

    EXPECT_THROW(write_score_tags(mp3, "t", SHORT_SCORE), Error);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(tag_exported_song(mp3, "t", SHORT_SCORE));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("is saved without its score tag"), std::string::npos) << err;
    EXPECT_NE(err.find(mp3.string()), std::string::npos) << err;
    EXPECT_TRUE(read_file(mp3) == untagged_mp3()) << "the song is as the encoder wrote it";
}

TEST(ScoreTags, CommandLineSongCarriesItsScore) {
    TempDir dir;
    const std::string score = "# caf\u00e9\r\n" + SHORT_SCORE;
    write_file(dir / "my tune.dovrel", score);
    const RunResult r = run_program({DOVREL.string(), "my tune.dovrel", "out.mp3"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const SongTags tags = read_song_tags(dir / "out.mp3");
    EXPECT_EQ(tags.title, "my tune");
    EXPECT_EQ(tags.encoding_software, "Dovrel");
    EXPECT_EQ(tags.score, std::optional<std::string>(score)) << "the score as the file holds it";
    EXPECT_TRUE(decode_mp3(dir / "out.mp3").has_value());
}

// A song carries its score or is not saved: when the tag cannot be written, the output keeps
// what it held before.
TEST(ScoreTags, CommandLineSongThatCannotBeTaggedIsNotSaved) {
    TempDir dir;
    write_file(dir / "song.dovrel", SHORT_SCORE);
    write_file(dir / "out.mp3", "the earlier song");
    // The real encoder, then its file made unwritable before the tag comes.
    fs::create_directory(dir / "bin");
    fs::copy_file(DOVREL, dir / "bin" / "dovrel");
    write_script(dir / "bin" / "lame",
                 "lame \"$@\" || exit $?\nfor last; do :; done\nchmod a-w \"$last\"\n"
                 "chattr +i \"$last\" 2>/dev/null\nexit 0");
    const RunResult r =
        run_program({(dir / "bin" / "dovrel").string(), "song.dovrel", "out.mp3"}, dir.path());
    // An immutable pending file cannot be removed by the program: lift the attribute so the
    // folder can go.
    bool refused = false;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        if (!is_pending_file_name(e.path().filename().string())) continue;
        refused = true;
        Unwritable lift(e.path());
    }
    if (!refused && r.exit_code == 0) GTEST_SKIP() << "this file system cannot make a file read-only";
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("\"out.mp3\" was not written"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "out.mp3"), "the earlier song");
}

TEST(ScoreTags, BatchToolSongsCarryTheirScores) {
    TempDir dir;
    const RunResult r = run_program(
        {TOOL.string(), "batch", (dir / "out").string(), "--count", "2", "--minutes", "0.1"},
        dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* stem : {"lofi_001", "lofi_002"}) {
        SCOPED_TRACE(stem);
        const fs::path mp3 = dir / "out" / (std::string(stem) + ".mp3");
        const SongTags tags = read_song_tags(mp3);
        EXPECT_EQ(tags.title, stem);
        EXPECT_EQ(tags.encoding_software, "Dovrel");
        const std::string score = read_file(dir / "out" / (std::string(stem) + ".dovrel"));
        ASSERT_FALSE(score.empty());
        EXPECT_EQ(tags.score, std::optional<std::string>(score));
    }
}

}  // namespace
}  // namespace dovrel
