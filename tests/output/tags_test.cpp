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
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "output/export.hpp"
#include "process_util.hpp"
#include "synth/mix.hpp"
#include "tests/support/id3_craft.hpp"

namespace dovrel {
namespace {

using namespace dovrel::test;
namespace fs = std::filesystem;

// Checks that a score stored in the tag of an MP3 comes back unchanged, and that a tag which
// cannot be read or written faithfully is refused with the song left whole. The shared MP3 from
// untagged_mp3 is copied into a temporary folder for a test, given a tag by write_score_tags or by
// hand-built frames, and read back with read_song_tags or read_score_tag. Other tests run the two
// built programs named here, so these must exist in DOVREL_BIN_DIR first. They compare exit code,
// output and files, which covers the way from the command line to the tag and back.
const fs::path DOVREL = fs::path(DOVREL_BIN_DIR) / "dovrel";
const fs::path TOOL = fs::path(DOVREL_BIN_DIR) / "dovrel-tool";

// This is both the music inside the shared MP3 and the text that many tests store in its tag.
const std::string SHORT_SCORE = "BPM 120\nTRACK lead {\nC4:q E4:q G4:h\n}\n";

// One real MP3 of a short score, encoded once and copied for each test.
const std::string& untagged_mp3() {
    // The lambda runs at the first call and its result is kept for the life of the process. The
    // bytes are read into memory because the temporary folder goes when the lambda returns.
    static const std::string bytes = [] {
        TempDir dir;
        const Mix mix = synthesize_mix(std::nullopt, false, SHORT_SCORE);
        // Passing no text leaves the score out of the file, which the tests rely on when they
        // expect an untagged song.
        encode_mp3(MixToEncode{mix.samples, {}}, mix.output_rate, dir / "plain.mp3", std::nullopt)
            .commit();
        return read_file(dir / "plain.mp3");
    }();
    return bytes;
}

std::string big_score() {
    std::string s = "BPM 90\n# A long score: many commented bars of a slow melody.\n";
    int bar = 0;
    // The size is tested before a bar is added, so the result ends a little past 102400 bytes.
    // Nothing in it varies between calls, which lets a test call this once to write the score and
    // again to compare.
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
    // The audio is decoded once before tagging, as the reference that the decoded samples of each
    // case are compared with.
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
        // Without this check the test could pass on a score that was already in the file.
        EXPECT_EQ(read_score_tag(mp3), std::nullopt) << "lame writes no score";

        write_score_tags(mp3, c.title, c.score);
        const SongTags tags = read_song_tags(mp3);
        EXPECT_EQ(tags.title, c.title);
        EXPECT_EQ(tags.encoding_software, "Dovrel");
        // The empty score makes this matter: it has to come back as a score with no characters,
        // not as no score.
        ASSERT_TRUE(tags.score.has_value());
        EXPECT_EQ(tags.score->size(), c.score.size());
        // A plain truth test keeps a failure from printing 100 KB of text; the size comparison
        // above says how far off the score is.
        EXPECT_TRUE(*tags.score == c.score);
        EXPECT_EQ(song_file_kind(mp3), std::optional<std::string>("an MP3 file"));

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
        // The predicate accepts everything, so this counts the entries in the folder, which must
        // be the song alone.
        EXPECT_EQ(std::count_if(fs::directory_iterator(dir.path()), fs::directory_iterator(),
                                [](const auto&) { return true; }),
                  1)
            << "no temporary file is left beside the song";
    }
}

TEST(ScoreTags, ALinkToASongTagsTheSongAndStaysALink) {
    TempDir dir;
    write_file(dir / "song.mp3", untagged_mp3());
    // The target is relative, so it is resolved from the link's own folder and not from the
    // working directory of the test.
    fs::create_symlink("song.mp3", dir / "link.mp3");
    write_score_tags(dir / "link.mp3", "linked", SHORT_SCORE);
    // Putting a new file in place under the link's name would turn the link into a second song and
    // leave the real one untagged. Reading the score through song.mp3 rules that out.
    EXPECT_TRUE(fs::is_symlink(dir / "link.mp3"));
    EXPECT_EQ(read_score_tag(dir / "song.mp3"), std::optional<std::string>(SHORT_SCORE));
}

TEST(ScoreTags, FilesThatAreNoTaggedMp3) {
    TempDir dir;
    write_file(dir / "score.dovrel", SHORT_SCORE);
    write_file(dir / "untagged.mp3", untagged_mp3());

    // A score file is no MP3 and cannot be tagged; it stays as it was.
    EXPECT_EQ(song_file_kind(dir / "score.dovrel"), std::nullopt);
    EXPECT_EQ(read_score_tag(dir / "score.dovrel"), std::nullopt);
    EXPECT_THROW(write_score_tags(dir / "score.dovrel", "t", "x"), Error);
    EXPECT_EQ(read_file(dir / "score.dovrel"), SHORT_SCORE);

    // The encoder's own file is an MP3 by its frame sync, without a tag.
    EXPECT_EQ(song_file_kind(dir / "untagged.mp3"), std::optional<std::string>("an MP3 file"));
    EXPECT_EQ(read_score_tag(dir / "untagged.mp3"), std::nullopt);

    // Missing files: no MP3, and reading fails with a message.
    EXPECT_EQ(song_file_kind(dir / "missing.mp3"), std::nullopt);
    // A missing file is treated in two ways: asking for its kind gives nothing, as above, while
    // reading or writing tags throws. The failed write must not create the file either.
    EXPECT_THROW(read_score_tag(dir / "missing.mp3"), Error);
    EXPECT_THROW(write_score_tags(dir / "missing.mp3", "t", "x"), Error);
    EXPECT_FALSE(fs::exists(dir / "missing.mp3"));
}

TEST(ScoreTags, ContentDecidesNotTheName) {
    using namespace std::string_literals;
    // A frame header begins with eleven set bits, followed by two for the version and two for the
    // layer. FF FB, FF F3 and FF E3 differ in the version and share the layer bits 01, layer III.
    // FF FE also has the eleven set bits, but its layer bits are 11, so they tell UTF-16 text from
    // audio. FF EB has the reserved version 01. That literal text is split after FF FE because the
    // B would otherwise be read as another hex digit.
    const struct {
        // The first bytes of a file. For a tag they include four size bytes that must stay below
        // 0x80. The sentence starting with "ID3" passes that test, as it is plain ASCII, so it has
        // to be refused by the bytes between.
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
        // Taking the write bits away is enough for an ordinary user. Root is not bound by them,
        // hence the attribute set next.
        fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                        ignored);
        set_immutable(true);
    }
    // Clearing the attribute is needed before the file can be deleted. The write bits stay off,
    // which does no harm: deleting a file takes write permission on its folder, not on the file.
    ~Unwritable() { set_immutable(false); }
    // Whether the file really refuses writing here.
    bool effective() const { return ::access(path_.c_str(), W_OK) != 0; }

  private:
    void set_immutable(bool on) {
        // Changing the attribute takes a privilege that ordinary users lack, and for them the mode
        // bits already do the work.
        if (::geteuid() != 0) return;
        // Opening for reading is enough for these requests, and opening for writing would fail on
        // the very files this class protects.
        const int fd = ::open(path_.c_str(), O_RDONLY);
        if (fd < 0) return;
        int flags = 0;
        // The current flags are fetched first and one bit is changed, so other attributes of the
        // file survive. If the file system does not know these flags, nothing is set.
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }
    // The destructor opens the file again by this path, so the file must not be moved while the
    // object lives.
    fs::path path_;
};

TEST(ScoreTags, ReadOnlySongIsReportedAndLeftWhole) {
    TempDir dir;
    const fs::path mp3 = dir / "song.mp3";
    write_file(mp3, untagged_mp3());
    // The guard is declared after the folder and so destroyed before it, which lifts the attribute
    // in time for the folder to be removed.
    Unwritable guard(mp3);
    if (!guard.effective()) GTEST_SKIP() << "this file system cannot make a file read-only";

    EXPECT_THROW(write_score_tags(mp3, "t", SHORT_SCORE), Error);
    EXPECT_TRUE(read_file(mp3) == untagged_mp3()) << "the song is as it was";
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"song.mp3"});
}

TEST(ScoreTags, CommandLineSongCarriesItsScore) {
    TempDir dir;
    // The carriage return and the accented letter would show a line-ending or character conversion
    // anywhere between the score file and the tag.
    const std::string score = "# caf\u00e9\r\n" + SHORT_SCORE;
    write_file(dir / "my tune.dovrel", score);
    // The program runs inside the folder with relative names. The title expected below is the
    // score's file name without its extension, space included.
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
    // The program is copied so that it runs from a folder where a script named lame lies beside
    // it.
    fs::copy_file(DOVREL, dir / "bin" / "dovrel");
    // The script passes its arguments to the real lame and gives up with the same status if that
    // fails. The empty loop leaves the last argument, the output file, in "last". chattr may fail
    // for want of privilege or support, so its errors are hidden and the script ends with 0; the
    // encoding must look successful for the tagging step to be reached.
    write_script(dir / "bin" / "lame",
                 "lame \"$@\" || exit $?\nfor last; do :; done\nchmod a-w \"$last\"\n"
                 "chattr +i \"$last\" 2>/dev/null\nexit 0");
    const RunResult r =
        run_program({(dir / "bin" / "dovrel").string(), "song.dovrel", "out.mp3"}, dir.path());
    // An immutable pending file cannot be removed by the program: lift the attribute so the
    // folder can go.
    bool refused = false;
    // A pending file still lying here shows that the program could not remove it, which means the
    // attribute took hold.
    for (const auto& e : fs::directory_iterator(dir.path())) {
        if (!is_pending_file_name(e.path().filename().string())) continue;
        refused = true;
        // The constructor sets the attribute once more, and the destructor at the end of this pass
        // clears it. Clearing is what this object is for.
        Unwritable lift(e.path());
    }
    // Success with no pending file left means that the protection had no effect, as for root on a
    // file system without the attribute. A failed exit is still judged by the checks below.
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
        // Two empty texts would be equal, so the score must hold something before the comparison
        // means anything.
        ASSERT_FALSE(score.empty());
        EXPECT_EQ(tags.score, std::optional<std::string>(score));
    }
}

// ---- tags written by other programs: compression, unsynchronisation, hostile sizes ----

// The real MP3 with a hand-built tag in front of its audio.
fs::path song_with_tag(const TempDir& dir, const std::string& tag) {
    return dir.write("song.mp3", with_tag(untagged_mp3(), tag));
}

// The message of the Error that reading the song's tags throws; fails the test when none is
// thrown or the kind differs.
std::string refusal(const fs::path& mp3, ErrorKind kind) {
    // The message is returned even when the kind is wrong, so the caller can still check its
    // wording. If nothing is thrown, the empty result makes those checks fail as well.
    try {
        read_song_tags(mp3);
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), kind) << e.what();
        return e.what();
    }
    ADD_FAILURE() << "the tags were read";
    return "";
}

// UTF-16 with its byte order mark FF FE: bytes that unsynchronisation changes.
const std::string TITLE_FRAME_FIELDS = std::string(
    "\x01\xFF\xFE"
    "a\0 \0t\0i\0t\0l\0e\0",
    17);

TEST(ForeignTags, CompressedAndUnsynchronisedScoreFramesReadBack) {
    // Long enough that its zlib stream holds FF bytes too.
    const std::string score = "# caf\u00e9 \u266a\r\n" + big_score() + "# \u00ff\u00fe end\n";
    const std::string z = zlib_of(score_fields(score));
    const auto plain = [&](int v) { return id3_frame(v, "TIT2", 0, TITLE_FRAME_FIELDS); };
    // The two versions count an extended header differently. In 2.3 the size is a plain number
    // that leaves out its own four bytes, so 6 stands for ten bytes in all.
    const std::string v3_extended = big_endian32(6) + std::string(6, '\0');
    // In 2.4 the size uses seven bits per byte and counts the whole header: four bytes of size,
    // one for the number of flag bytes and one of flags make 6.
    const std::string v4_extended = syncsafe32(6) + std::string("\x01\x00", 2);
    const std::string v4_body =
        plain(4) + compressed_frame(4, "TXXX", score_fields(score).size(), z);
    // The frame flag 0x0B joins compression (0x08), unsynchronisation (0x02) and a length field
    // before the data (0x01). On the tag, 0x80 stands for unsynchronisation and 0x50 for an
    // extended header (0x40) with a footer (0x10). The cases wrap the same title and score in
    // different ways, so one pair of expectations serves them.
    const struct Case {
        const char* what;
        std::string tag;
    } cases[] = {
        {"2.3 compressed",
         id3_tag(3, 0, plain(3) + compressed_frame(3, "TXXX", score_fields(score).size(), z))},
        {"2.4 compressed", id3_tag(4, 0, v4_body)},
        {"2.4 compressed, the frame unsynchronised",
         id3_tag(4, 0,
                 plain(4) + id3_frame(4, "TXXX", 0x0B,
                                      unsynchronised(syncsafe32(score_fields(score).size()) + z)))},
        {"2.4 with every frame unsynchronised by the tag's flag",
         id3_tag(4, 0x80,
                 id3_frame(4, "TIT2", 0x02, unsynchronised(TITLE_FRAME_FIELDS)) +
                     id3_frame(4, "TXXX", 0x0B,
                               unsynchronised(syncsafe32(score_fields(score).size()) + z)))},
        {"2.3 uncompressed, the whole tag unsynchronised",
         id3_tag(3, 0x80, unsynchronised(plain(3) + id3_frame(3, "TXXX", 0, score_fields(score))))},
        {"2.3 with an extended header",
         id3_tag(3, 0x40, v3_extended + plain(3) + id3_frame(3, "TXXX", 0, score_fields(score)))},
        {"2.4 with an extended header and a footer",
         id3_tag(4, 0x50, v4_extended + v4_body) + "3DI\x04" + std::string("\0\x50", 2) +
             syncsafe32(static_cast<std::uint32_t>(v4_extended.size() + v4_body.size()))},
        {"2.3 with a title frame named the 2.2 way, padded with a NUL",
         id3_tag(3, 0,
                 id3_frame(3, std::string("TT2\0", 4), 0, TITLE_FRAME_FIELDS) +
                     id3_frame(3, "TXXX", 0, score_fields(score)))},
        {"2.4 with padding after the frames", id3_tag(4, 0, v4_body + std::string(4096, '\0'))},
    };
    // Unsynchronisation puts a zero byte after certain FF bytes. On a stream without FF it would
    // change nothing, and those cases would pass even if the reader did not undo it.
    ASSERT_NE(z.find('\xFF'), std::string::npos) << "the unsynchronised cases need FF bytes";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path mp3 = song_with_tag(dir, c.tag);
        const SongTags tags = read_song_tags(mp3);
        EXPECT_EQ(tags.title, "a title");
        EXPECT_EQ(tags.score, std::optional<std::string>(score));
        EXPECT_EQ(read_score_tag(mp3), std::optional<std::string>(score));
    }
}

TEST(ForeignTags, TagsThatWouldInflatePastAnyScoreAreRefusedBeforeInflating) {
    const std::uint32_t MiB = 1u << 20;
    // This is a good score placed ahead of an oversized frame in one case. The tag must still be
    // refused, so finding the score first does not excuse what follows.
    const std::string small = id3_frame(4, "TXXX", 0, score_fields(SHORT_SCORE));
    // The expected numbers follow from the sizes: 200 * 1048576 = 209715200, and the tag header
    // adds ten bytes to that in the last case. The three frames of 50 MiB pass one by one but not
    // as 150 MiB together; the message then names the size of one frame, 52428800, not the sum.
    // The long runs of zeros compress to very little, so the files themselves stay small.
    const struct Case {
        const char* what;
        std::string tag;
        const char* message;
    } cases[] = {
        // What the frame states is believed no further than the budget of a tag.
        {"2.3 frame stating 4 GiB",
         id3_tag(3, 0, compressed_frame(3, "TXXX", 0xFFFFFFFF, zlib_of_zeros(1024))),
         "would inflate to 4294967295 bytes"},
        {"2.4 frame stating 200 MiB",
         id3_tag(4, 0, small + compressed_frame(4, "TXXX", 200 * MiB, zlib_of_zeros(200))),
         "would inflate to 209715200 bytes"},
        // A stream that holds more than its frame states stops where the statement ends.
        {"2.4 frame stating 1000 bytes that holds 1 GiB",
         id3_tag(4, 0, compressed_frame(4, "TXXX", 1000, zlib_of_zeros(1024))),
         "inflates past the 1000 bytes it states"},
        {"2.3 frame stating 1000 bytes that holds 1 GiB",
         id3_tag(3, 0, compressed_frame(3, "APIC", 1000, zlib_of_zeros(1024))),
         "inflates past the 1000 bytes it states"},
        // Each frame within the budget, together past it.
        {"three frames of 50 MiB",
         id3_tag(4, 0,
                 compressed_frame(4, "TXXX", 50 * MiB, zlib_of_zeros(50)) +
                     compressed_frame(4, "PRIV", 50 * MiB, zlib_of_zeros(50)) +
                     compressed_frame(4, "GEOB", 50 * MiB, zlib_of_zeros(50))),
         "would inflate to 52428800 bytes"},
        // A header that states more than any score's tag can hold, with or without the bytes.
        {"a header stating 200 MiB",
         "ID3\x04" + std::string(2, '\0') + syncsafe32(200 * MiB) + small,
         "is larger than any score Dovrel reads (209715210 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path mp3 = song_with_tag(dir, c.tag);
        // An oversized tag is reported as a Range error, whereas damaged text in the next test is
        // an InvalidValue.
        const std::string message = refusal(mp3, ErrorKind::Range);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_NE(message.find(mp3.string()), std::string::npos) << message;
        EXPECT_THROW(read_score_tag(mp3), Error);
    }
}

TEST(ForeignTags, ScoreThatIsNotValidUtf8IsRefusedNotEmptied) {
    const struct Case {
        const char* what;
        std::string text;
        int version;
        bool compressed;
        // The count is in bytes of the score itself, whatever the tag version or compression. "BPM
        // 90" and its line break fill offsets 0 to 6, so the bad byte is at 7. For C3 28 that is
        // the lead byte C3, not the 28 that fails to continue it.
        std::size_t offset;  // of the first bad byte in the score
    } cases[] = {
        {"a lone continuation byte", "BPM 90\n\x80 TRACK", 4, false, 7},
        {"a lead byte without its continuation", "BPM 90\n\xC3\x28", 4, false, 7},
        {"a sequence cut by the end", "BPM 90\n\xE2\x82", 3, false, 7},
        {"a surrogate", "TRACK a { }\n\xED\xA0\x80", 4, true, 12},
        {"an overlong NUL", "\xC0\x80", 3, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fields = score_fields(c.text);
        // The compressed rows show that the text is checked after inflating, with the offset still
        // counted in the score.
        const std::string frame =
            c.compressed ? compressed_frame(c.version, "TXXX", fields.size(), zlib_of(fields))
                         : id3_frame(c.version, "TXXX", 0, fields);
        TempDir dir;
        const fs::path mp3 = song_with_tag(dir, id3_tag(c.version, 0, frame));
        const std::string message = refusal(mp3, ErrorKind::InvalidValue);
        EXPECT_NE(
            message.find("holds a score that is not valid UTF-8 text (invalid byte at offset " +
                         std::to_string(c.offset) + " of the score)"),
            std::string::npos)
            << message;
        EXPECT_NE(message.find(mp3.string()), std::string::npos) << message;
    }

    // Bad bytes in another user-text frame are not the score's business.
    TempDir dir;
    // The damaged frame comes first and has the same frame name as the score's; its description,
    // "comment", is what sets it apart. The reader has to pass over it and go on to the score.
    const fs::path mp3 = song_with_tag(
        dir, id3_tag(4, 0,
                     id3_frame(4, "TXXX", 0, user_text_fields("comment", "\xC3\x28")) +
                         id3_frame(4, "TXXX", 0, score_fields(SHORT_SCORE))));
    EXPECT_EQ(read_score_tag(mp3), std::optional<std::string>(SHORT_SCORE));
}

// ---- dovrel-tool extract: the score a song carries, through the real program ----

TEST(ExtractTool, PrintsTheScoreASongCarriesByteForByteOrSaysWhyNot) {
    // The spaces before the line break, the carriage return and the closing tab would be lost to
    // trimming or line-ending conversion.
    const std::string written = "# caf\u00e9 \u266a  \r\n" + SHORT_SCORE + "\t\n";
    // The length is given because the literal holds a NUL: 17 bytes up to the first line break,
    // the NUL, and 14 more make 32.
    const std::string with_nul = std::string("TRACK a { C4:q }\n\0# after a NUL\n", 32);
    const struct Case {
        const char* what;
        // The lambdas that capture do so by reference, so the strings above must outlive the
        // table, as they do here.
        std::function<std::string(const TempDir&)> setup;  // makes the file, returns its name
        int exit_code;
        std::string out;      // standard output on success
        // This is null in the rows that succeed, and the loop reads it only when a failure is
        // expected.
        const char* message;  // part of the one line on standard error on failure
    } cases[] = {
        {"a song made by dovrel",
         [&](const TempDir& dir) {
             dir.write("tune.dovrel", written);
             const RunResult r =
                 run_program({DOVREL.string(), "tune.dovrel", "tune.mp3"}, dir.path());
             // An ASSERT cannot stand here, since it returns without a value and this lambda must
             // return a name.
             EXPECT_EQ(r.exit_code, 0) << r.err;
             return std::string("tune.mp3");
         },
         0, written, nullptr},
        {"an exported song tagged with a long score",
         [](const TempDir& dir) {
             dir.write("long.mp3", untagged_mp3());
             write_score_tags(dir / "long.mp3", "long", big_score());
             return std::string("long.mp3");
         },
         0, big_score(), nullptr},
        {"a score with a NUL byte, which the tag keeps as a field separator",
         [&](const TempDir& dir) {
             dir.write("nul.mp3", untagged_mp3());
             write_score_tags(dir / "nul.mp3", "nul", with_nul);
             return std::string("nul.mp3");
         },
         0, with_nul, nullptr},
        {"a compressed score frame written by another program",
         [&](const TempDir& dir) {
             const std::string fields = score_fields(written);
             dir.write(
                 "other.mp3",
                 with_tag(
                     untagged_mp3(),
                     id3_tag(3, 0, compressed_frame(3, "TXXX", fields.size(), zlib_of(fields)))));
             return std::string("other.mp3");
         },
         0, written, nullptr},
        {"an MP3 without a score",
         [](const TempDir& dir) {
             dir.write("plain.mp3", untagged_mp3());
             return std::string("plain.mp3");
         },
         1, "", "\"plain.mp3\" is an MP3 file that carries no Dovrel score"},
        {"a score file, which is no MP3",
         [](const TempDir& dir) {
             // The name ends in .mp3 but the content is score text, so the refusal has to come
             // from the content.
             dir.write("score.mp3", SHORT_SCORE);
             return std::string("score.mp3");
         },
         1, "", "\"score.mp3\" is no song file"},
        {"a missing file", [](const TempDir&) { return std::string("missing.mp3"); }, 1, "",
         "Cannot read \"missing.mp3\": No such file or directory"},
        {"a folder",
         [](const TempDir& dir) {
             fs::create_directory(dir / "songs.mp3");
             return std::string("songs.mp3");
         },
         1, "", "Cannot read \"songs.mp3\": it is a folder"},
        {"a score that is not valid UTF-8",
         [](const TempDir& dir) {
             // C3 opens a two-byte character and the parenthesis cannot continue it. The hex
             // escape ends there as well, as a parenthesis is no hex digit.
             dir.write(
                 "bad.mp3",
                 with_tag(untagged_mp3(),
                          id3_tag(4, 0, id3_frame(4, "TXXX", 0, score_fields("BPM 9\xC3(\n")))));
             return std::string("bad.mp3");
         },
         1, "", "\"bad.mp3\" holds a score that is not valid UTF-8 text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string name = c.setup(dir);
        // Running in the folder with a bare name lets the expected messages quote the name without
        // a path.
        const RunResult r = run_program({TOOL.string(), "extract", name}, dir.path());
        ASSERT_EQ(r.exit_code, c.exit_code) << r.err;
        if (c.exit_code == 0) {
            EXPECT_EQ(r.out.size(), c.out.size());
            EXPECT_TRUE(r.out == c.out) << "the score as it was saved, byte for byte";
            EXPECT_EQ(r.err, "");
        } else {
            // A failure must leave standard output empty, so that a redirected score file does not
            // end up holding part of a score or a message.
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            // One line break in total, together with the text ending in one, means exactly one
            // complete line.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_TRUE(r.err.ends_with('\n')) << r.err;
        }
    }
}

}  // namespace
}  // namespace dovrel
