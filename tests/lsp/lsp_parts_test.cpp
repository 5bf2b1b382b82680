// The server's parts in-process: the protocol's places in a text, and the framing of messages
// as bytes arrive in pieces.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/lsp/framing.hpp"
#include "tools/lsp/score_features.hpp"
#include "tools/lsp/text_map.hpp"

namespace dovrel::lsp {
namespace {

TEST(TextMap, PlacesCountUtf16UnitsOnProtocolLines) {
    // "é" is two bytes and one unit, "€" three bytes and one unit, the clef four bytes and two
    // units; lines end at LF, CR LF and CR, not at the score's other breaks (U+2028 here).
    const std::string text =
        "a\xC3\xA9"
        "b\n"  // line 0
        "\xE2\x82\xAC"
        "c\r\n"  // line 1
        "\xF0\x9D\x84\x9E"
        "d\r"  // line 2
        "e\xE2\x80\xA8"
        "f";  // line 3
    const TextMap map(text);
    ASSERT_EQ(map.line_count(), 4u);
    struct Case {
        std::size_t offset;
        Position at;
    };
    const Case cases[] = {
        {0, {0, 0}},  {1, {0, 1}},  {2, {0, 1}},  // inside "é": at "é"
        {3, {0, 2}},  {4, {0, 3}},  {5, {1, 0}},  {8, {1, 1}},
        {9, {1, 2}},  {10, {1, 2}},  // the LF of CR LF belongs to the line break
        {11, {2, 0}}, {15, {2, 2}}, {16, {2, 3}}, {17, {3, 0}},
        {18, {3, 1}}, {21, {3, 2}}, {22, {3, 3}}, {99, {3, 3}},
    };
    std::vector<std::size_t> offsets;
    for (const Case& c : cases) {
        EXPECT_EQ(map.position_of(c.offset), c.at) << c.offset;
        offsets.push_back(c.offset);
    }
    // Many at once, in any order, come out as one by one.
    std::vector<std::size_t> reversed(offsets.rbegin(), offsets.rend());
    const std::vector<Position> all = map.positions_of(reversed);
    for (std::size_t i = 0; i < reversed.size(); ++i)
        EXPECT_EQ(all[i], map.position_of(reversed[i]));
    // And back: a character past the end of a line is its end; a line past the last is none.
    EXPECT_EQ(map.offset_of({0, 2}), 3u);
    EXPECT_EQ(map.offset_of({2, 2}), 15u);
    EXPECT_EQ(map.offset_of({2, 1}), 11u);  // between the halves of the clef: at the clef
    EXPECT_EQ(map.offset_of({1, 50}), 9u);
    EXPECT_EQ(map.offset_of({3, 3}), 22u);
    EXPECT_FALSE(map.offset_of({4, 0}));
}

std::string frame(const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Feeds `stream` in pieces of `piece` bytes and collects what comes out.
std::vector<Frame> read_all(const std::string& stream, std::size_t piece, std::size_t limit) {
    FrameReader reader(limit);
    std::vector<Frame> out;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        reader.feed(stream.data() + at, std::min(piece, stream.size() - at));
        while (auto f = reader.next()) out.push_back(*f);
    }
    return out;
}

TEST(FrameReader, FramesAndFaultsComeOutWhateverTheSizeOfThePieces) {
    struct Case {
        std::string name;
        std::string stream;
        std::vector<Frame::Kind> kinds;
        std::vector<std::string> bodies;  // of the messages, in order
    };
    const std::string huge(300, 'x');
    const Case cases[] = {
        {"two frames",
         frame("{}") + frame("[1]"),
         {Frame::Kind::Message, Frame::Kind::Message},
         {"{}", "[1]"}},
        {"other headers and any case",
         "content-type: x\r\nCONTENT-LENGTH:  2\r\n\r\n{}" + frame("3"),
         {Frame::Kind::Message, Frame::Kind::Message},
         {"{}", "3"}},
        {"no length",
         "Content-Type: x\r\n\r\n" + frame("1"),
         {Frame::Kind::BadHeader, Frame::Kind::Message},
         {"1"}},
        {"length no number",
         "Content-Length: 1e3\r\n\r\n" + frame("2"),
         {Frame::Kind::BadHeader, Frame::Kind::Message},
         {"2"}},
        {"line without colon",
         "Content-Length 2\r\n\r\n" + frame("2"),
         {Frame::Kind::BadHeader, Frame::Kind::Message},
         {"2"}},
        {"body over the limit is passed over",
         frame(huge) + frame("4"),
         {Frame::Kind::TooLarge, Frame::Kind::Message},
         {"4"}},
        {"header without end",
         std::string(9000, 'h') + "\r\n\r\n" + frame("5"),
         {Frame::Kind::BadHeader, Frame::Kind::BadHeader, Frame::Kind::Message},
         {"5"}},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.stream.size()}) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
            const std::vector<Frame> got = read_all(c.stream, piece, 100);
            std::vector<Frame::Kind> kinds;
            std::vector<std::string> bodies;
            for (const Frame& f : got) {
                kinds.push_back(f.kind);
                if (f.kind == Frame::Kind::Message)
                    bodies.push_back(f.body);
                else
                    EXPECT_FALSE(f.fault.empty());
            }
            // A header without end is told once per piece of the limit it passes; what matters
            // is that the frame after it is read.
            if (c.name == "header without end") {
                ASSERT_FALSE(kinds.empty());
                EXPECT_EQ(kinds.back(), Frame::Kind::Message);
                EXPECT_EQ(kinds.front(), Frame::Kind::BadHeader);
            } else {
                EXPECT_EQ(kinds, c.kinds);
            }
            EXPECT_EQ(bodies, c.bodies);
        }
    }
}

TEST(FrameReader, ATruncatedFrameIsHeldAsUnfinished) {
    FrameReader reader;
    const std::string part = "Content-Length: 10\r\n\r\n{\"a\"";
    reader.feed(part.data(), part.size());
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.mid_frame());
    FrameReader whole;
    const std::string f = frame("{}");
    whole.feed(f.data(), f.size());
    EXPECT_TRUE(whole.next());
    EXPECT_FALSE(whole.mid_frame());
}

TEST(ScoreDocument, AShortTextKeepsItsPlacesWhereverTheDocumentMoves) {
    // Fifteen bytes: the string holds them inside itself, so a move carries them elsewhere, and
    // the document left behind takes other bytes (two-byte characters) in their old place.
    ScoreDocument first("TRACK A { D5\n}\n");
    ScoreDocument moved(std::move(first));
    first = ScoreDocument("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
    ScoreDocument assigned("C");
    assigned = std::move(moved);
    moved = ScoreDocument("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
    EXPECT_EQ(assigned.map().position_of(12), (Position{0, 12}));
    EXPECT_EQ(assigned.map().offset_of({0, 12}), 12u);
    const Json items = completion_json(assigned, 12)["items"];
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items[0]["textEdit"]["range"], Json({{"start", {{"line", 0}, {"character", 10}}},
                                                   {"end", {{"line", 0}, {"character", 12}}}}));
}

// The extended language in an editor: hover on its marks, a part's use leading to its block,
// parts among the symbols, and part names completed after "$". The places are found in the text
// itself, and the part's block is the scanner's own region.
TEST(ScoreDocument, AnExtendedScoreHoversItsMarksAndLeadsFromAPartToItsBlock) {
    const std::string text =
        "DOVREL 2\nBPM 90\nPART chorus { C4:q~ C4:e E4:q' }\n"
        "TRACK Keys { !pp $chorus !< G4:q> !ff A4:h }\n";
    const ScoreDocument doc(text);
    const auto hover_at = [&](std::string_view what, std::size_t skip = 0) {
        const std::size_t at = text.find(what) + skip;
        const Json h = hover_json(doc, at);
        return h.is_null() ? std::string() : h["contents"]["value"].get<std::string>();
    };
    struct Case {
        std::string_view at;
        std::size_t skip;
        std::string_view says;
    };
    const Case cases[] = {
        {"!pp", 1, "25.1"},        {"!pp", 1, "-12 dB"},  {"!ff", 0, "+8 dB"},
        {"!<", 0, "crescendo"},    {"~", 0, "tie"},       {"'", 0, "staccato"},
        {"q>", 1, "+4 dB"},        {"$chorus", 2, "PART chorus"},
        {"DOVREL", 0, "extended language"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.at) + " -> " + std::string(c.says));
        EXPECT_NE(hover_at(c.at, c.skip).find(c.says), std::string::npos) << hover_at(c.at, c.skip);
    }

    const ScanItem* block = nullptr;
    for (const ScanItem& it : doc.analysis().scan.items)
        if (it.kind == ScanKind::PartBlock) block = &it;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(definition_json(doc, text.find("$chorus") + 3),
              range_json(doc.map(), block->begin, block->end));
    EXPECT_EQ(block->begin, text.find("PART"));

    std::vector<std::string> symbols;
    for (const Json& s : symbols_json(doc)) symbols.push_back(s["name"].get<std::string>());
    EXPECT_EQ(symbols, (std::vector<std::string>{"chorus", "Keys"}));

    // "$ch" typed in the body.
    const std::string typing = text.substr(0, text.find("$chorus") + 3);
    const ScoreDocument partial(typing + " }\n");
    const Json items = completion_json(partial, typing.size())["items"];
    ASSERT_EQ(items.size(), 1u) << items.dump();
    EXPECT_EQ(items[0]["label"], "$chorus");
}

}  // namespace
}  // namespace dovrel::lsp
