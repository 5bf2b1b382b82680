// Reading score files: whole files in, strict UTF-8, failures that name the file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "score/text_file.hpp"
#include "score/text_place.hpp"
#include "tests/support/temp_dir.hpp"

namespace dovrel {
namespace {

using test::TempDir;

TEST(ReadTextFile, ReturnsTheWholeFileUnchanged) {
    TempDir dir;
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "TRACK Caf\xC3\xA9 { C4:q }\r\n\xE2\x80\xA8\xF0\x9F\x8E\xB5\n";
    const struct {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"empty.dovrel", "", ""},
        {"plain.dovrel", "BPM 90\nTRACK A { C4:q }\n", "BPM 90\nTRACK A { C4:q }\n"},
        {"nul.dovrel", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"bom.dovrel",
         "\xEF\xBB\xBF"
         "BPM 90\n",
         "BPM 90\n"},  // a leading byte order mark is dropped
        {"inner-bom.dovrel", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
        {"big.dovrel", big, big},  // larger than one read buffer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_text_file(dir.write(c.name, c.bytes)), c.text);
    }
}

// The bad byte's line and column are counted as the reader counts them: every line break of the
// language ends a line (a file of CR alone has as many lines as one of LF), columns count
// characters, and a byte order mark is no character.
TEST(ReadTextFile, RejectsInvalidUtf8NamingFileOffsetLineAndColumn) {
    TempDir dir;
    const struct {
        const char* bytes;
        std::size_t offset, line, column;
    } cases[] = {
        {"C4:q \xFF", 5, 1, 6},         // never valid
        {"\x80", 0, 1, 1},              // lone continuation byte
        {"ab\xC0\x80", 2, 1, 3},        // overlong NUL
        {"\xE0\x80\xAF", 0, 1, 1},      // overlong slash
        {"\xED\xA0\x80", 0, 1, 1},      // UTF-16 surrogate
        {"\xF4\x90\x80\x80", 0, 1, 1},  // above U+10FFFF
        {"\xF5\x80\x80\x80", 0, 1, 1},
        {"ok\xE2\x82", 2, 1, 3},  // cut off at the end
        {"\xC3\xA9\xC3", 2, 1, 2},
        {"A\nB\nC\n\xFF", 6, 4, 1},
        {"A\rB\rC\r  \xFF", 8, 4, 3},
        {"A\r\nB\r\n\xFF", 6, 3, 1},
        {"A\xE2\x80\xA8" "B\xC2\x85\xFF", 7, 3, 1},
        {"\v\f\x1C\x1D\x1E\xFF", 5, 6, 1},
        {"\xC3\xA9\xE2\x99\xAA \xFF", 6, 1, 4},
        {"\xEF\xBB\xBFok \xFF", 3, 1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto path = dir.write("bad.dovrel", c.bytes);
        try {
            read_text_file(path);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidTextError& e) {
            const std::string msg = e.what();
            EXPECT_EQ(e.kind(), ErrorKind::Io);
            EXPECT_NE(msg.find(path.string()), std::string::npos) << msg;
            EXPECT_NE(msg.find("not valid UTF-8"), std::string::npos) << msg;
            EXPECT_EQ(e.offset(), c.offset);
            EXPECT_EQ(std::make_pair(e.place().line, e.place().column),
                      std::make_pair(c.line, c.column));
            const std::string where = "at byte offset " + std::to_string(c.offset) + " (line " +
                                      std::to_string(c.line) + ", column " +
                                      std::to_string(c.column) + ")";
            EXPECT_NE(msg.find(where), std::string::npos) << msg;
        }
        if (!std::string_view(c.bytes).starts_with("\xEF\xBB\xBF")) {
            EXPECT_EQ(find_invalid_utf8(c.bytes), c.offset);
        }
    }
}

// Places of many offsets, asked in any order, agree with each one asked alone and with a walk
// from the start; a place between the CR and LF of a line break stays on the line they end.
TEST(TextPlace, ManyOffsetsInOneWalkAgreeWithEachAlone) {
    const std::string text = "ab\r\ncd\xE2\x80\xA8\xC3\xA9" "f\rg\n";
    const std::vector<std::size_t> offsets = {14, 0, 3, 2, 4, 13, 9, 6, 11, 12, 1, 3};
    const std::vector<TextPlace> places = places_of(text, offsets);
    ASSERT_EQ(places.size(), offsets.size());
    const struct {
        std::size_t offset, line, column, before;
    } expected[] = {
        {0, 1, 1, 0},  {1, 1, 2, 1},  {2, 1, 3, 2},  {3, 1, 4, 3},   {4, 2, 1, 4},
        {6, 2, 3, 6},  {9, 3, 1, 7},  {11, 3, 2, 8}, {12, 3, 3, 9},  {13, 4, 1, 10},
        {14, 4, 2, 11},
    };
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        SCOPED_TRACE(offsets[k]);
        EXPECT_EQ(places[k], place_of(text, offsets[k]));
        for (const auto& e : expected) {
            if (e.offset == offsets[k]) {
                EXPECT_EQ(places[k], (TextPlace{e.line, e.column, e.before}));
            }
        }
    }
}

TEST(ReadTextFile, MissingFileAndFolderFailWithTheReason) {
    TempDir dir;
    // A pipe that nothing writes to and a device that never ends are refused, not waited on.
    const std::filesystem::path pipe = dir.path() / "pipe.dovrel";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const struct {
        std::filesystem::path path;
        const char* reason;
    } cases[] = {
        {dir.path() / "missing.dovrel", "No such file or directory"},
        {dir.path(), "it is a folder"},
        {pipe, "it is a named pipe"},
        {"/dev/zero", "it is a device or socket"},
    };
    for (const auto& c : cases) {
        try {
            read_text_file(c.path);
            ADD_FAILURE() << "accepted " << c.path;
        } catch (const Error& e) {
            const std::string msg = e.what();
            EXPECT_EQ(e.kind(), ErrorKind::Io);
            EXPECT_NE(msg.find(c.path.string()), std::string::npos) << msg;
            EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
        }
    }
}

}  // namespace
}  // namespace dovrel
