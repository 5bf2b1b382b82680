// The diagnostic pass: each kind of finding at its written line and column, findings inside
// repeat groups reported once where they are written, agreement with what the reader really
// does, silence on clean scores, and `dovrel-tool lint` as a user runs it.

#include "score/diagnostics.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/random.hpp"
#include "generator/lofi.hpp"
#include "random_scores.hpp"
#include "score/scanner.hpp"
#include "score/score.hpp"
#include "score/unicode.hpp"
#include "tests/support/run_program.hpp"

namespace dovrel {
namespace {

using K = DiagnosticKind;
using namespace dovrel::test;

struct Expected {
    std::size_t line, column, length;
    K kind;
    std::string message_part;  // a piece the message must hold
};

struct Case {
    std::string name;
    std::string score;
    std::vector<Expected> expected;  // in text order
};

// A score without a block gets no song: the render's refusal, at the start of the text.
const Expected NO_BLOCK{1, 1, 1, K::RenderRefusal, "No valid TRACK blocks found"};

// A clean two-track frame around a body under test, so that only the body's findings show.
std::string in_track(const std::string& body) {
    return "TRACK A { " + body + " }\n";
}

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"CleanScore",
         "BPM 90\n# intro\nTRACK A VOL 50 { C4:q R:q K,S:e k:e }\nTRACK B { D4:h D4:q }\n",
         {}},
        {"NoColon", in_track("C4:q F4"), {{1, 16, 2, K::DroppedToken, "missing duration"}}},
        {"UnknownLetter",
         in_track("X4:q"),
         {{1, 11, 4, K::DroppedToken, "unknown note letter 'X'"}}},
        {"RestInChord",
         in_track("R,C4:q"),
         {{1, 11, 6, K::DroppedToken, "unknown note letter 'R' (a rest stands alone"}}},
        {"DrumWithOctave",
         in_track("K4:q"),
         {{1, 11, 4, K::DroppedToken, "drum hit takes no octave"}}},
        {"EmptyNoteNames",
         in_track(":q C4,,E4:q C4,:q"),
         {{1, 11, 2, K::DroppedToken, "empty note name"},
          {1, 14, 8, K::DroppedToken, "empty note name"},
          {1, 23, 5, K::DroppedToken, "empty note name"}}},
        {"TwoDashOctave", in_track("C--1:q"), {{1, 11, 6, K::DroppedToken, "more than one '-'"}}},
        {"UnknownDurations",
         in_track("C4:z C4: C4:Q C4:q.3 C4:3"),
         {{1, 14, 1, K::UnknownDuration, "unknown duration 'z'"},
          {1, 16, 3, K::UnknownDuration, "no length letter"},
          {1, 23, 1, K::UnknownDuration, "unknown duration 'Q'"},
          {1, 35, 1, K::UnknownDuration, "no length letter"}}},
        {"NoteBeforeColonKeepsItsDuration",  // the octave text "5:q" is no number
         in_track("C5:q:h"),
         {{1, 11, 4, K::DefaultOctave, "note 'C5:q' plays as C4: its octave '5:q'"}}},
        {"OctavesThatAreNoNumberPlayInOctaveFour",
         in_track("C5v80:q C5~:q C4.5,E4:q BB3:q C:q C-1:q Cb4:q"),
         {{1, 11, 5, K::DefaultOctave, "note 'C5v80' plays as C4: its octave '5v80' is no whole"},
          {1, 19, 3, K::DefaultOctave, "note 'C5~' plays as C4"},
          {1, 25, 4, K::DefaultOctave, "note 'C4.5' plays as C4"},
          {1, 35, 3, K::DefaultOctave, "note 'BB3' plays as B4"}}},
        {"EveryTempoLineButTheLastIsOverridden",
         "BPM 90\nTRACK A { C4:q }\n  BPM 100\n[BPM 120\n] x2\nBPM 140\n",
         {{1, 1, 6, K::OverriddenTempo, "the later 'BPM 140' on line 6 sets the tempo"},
          {3, 3, 7, K::OverriddenTempo, "the later 'BPM 140' on line 6 sets the tempo"},
          {4, 2, 7, K::OverriddenTempo, "the later 'BPM 140' on line 6 sets the tempo"}}},
        {"ATempoLineRepeatedByAGroupOverridesNothing", "[BPM 120\n] x2\nTRACK A { C4:q }\n",
         {}},
        {"MarksWrittenTwiceCountOnce",
         in_track("C4:q.. D4:e33 E4:q.3 F4:q3.3."),
         {{1, 14, 3, K::RepeatedMark, "the dot is written more than once in 'q..'; it counts "
                                      "once, so 'C4:q..' lasts 1.5 beats"},
          {1, 21, 3, K::RepeatedMark, "'D4:e33' lasts 0.3333 beats"},
          {1, 35, 5, K::RepeatedMark, "the dot is written more than once in 'q3.3.'"},
          {1, 35, 5, K::RepeatedMark, "'3' is written more than once in 'q3.3.'; it counts once, "
                                      "so 'F4:q3.3.' lasts 1 beat"}}},
        {"CommentEndsTheLine", "TRACK A { C4:q # X4 Y\n D4:q }\n", {}},
        {"HyphenInName",
         "TRACK Sub-Bass { C2:w }\n",
         {{1, 1, 14, K::IgnoredHeader, "the track name 'Sub-Bass' may hold only"}, NO_BLOCK}},
        {"OptionsOutOfOrder",
         "TRACK Pad LPF 0.3 VOL 50 { C4:q }\n",
         {{1, 1, 21, K::IgnoredHeader, "order VOL, LPF, REVERB"}, NO_BLOCK}},
        {"OptionTwice",
         "TRACK A VOL 50 VOL 60 { C4:q }\n",
         {{1, 1, 18, K::IgnoredHeader, "VOL is given twice"}, NO_BLOCK}},
        {"VolumeWithPoint",
         "TRACK A VOL 50.5 { C4:q }\n",
         {{1, 1, 16, K::IgnoredHeader, "VOL must be a whole number"}, NO_BLOCK}},
        {"OptionWithoutValue",
         "TRACK A VOL { C4:q }\n",
         {{1, 1, 11, K::IgnoredHeader, "VOL has no value"}, NO_BLOCK}},
        {"GluedOptionValue",
         "TRACK A VOL50 { C4:q }\n",
         {{1, 1, 13, K::IgnoredHeader, "VOL must be separated from its value by whitespace"},
          NO_BLOCK}},
        {"TwoWordName",
         "TRACK My Lead { C4:q }\n",
         {{1, 1, 13, K::IgnoredHeader, "'Lead' stands before"}, NO_BLOCK}},
        {"EmptyBody",
         "TRACK A {}\n",
         {{1, 1, 10, K::IgnoredHeader, "the body '{}' is empty"}, NO_BLOCK}},
        {"NoClosingBrace",
         "TRACK A { C4:q\n",
         {{1, 1, 9, K::IgnoredHeader, "no closing '}'"}, NO_BLOCK}},
        {"KeywordGluedToWord",
         "TRACKS A { C4:q }\n",
         {{1, 1, 6, K::IgnoredHeader, "followed by whitespace and a track name"}, NO_BLOCK}},
        {"DoubledKeywordStopsBeforeTheBlock",
         "TRACK TRACK A { C4:q }\n",
         {{1, 1, 5, K::IgnoredHeader, "'A' stands before '{'"}}},
        {"HeaderOverLinesMarksItsFirstLine",
         "TRACK A\nBPM 90\n{ C4:q }\n",
         {{1, 1, 7, K::IgnoredHeader, "'BPM' stands before '{'"}, NO_BLOCK}},
        {"ProseWithTrackInsideWordIsNoHeader", "# the soundtracks of my youth\n", {NO_BLOCK}},
        {"FailedHeaderAroundAGoodBlock",
         "TRACK A-B { TRACK C { D4:q } }\n",
         {{1, 1, 9, K::IgnoredHeader, "'A-B'"}, {1, 30, 1, K::TextAfterBlock, "text '}'"}}},
        {"TempoWithExtraText",
         "BPM 86.5\n  BPM: 86\nBPM 86 # slow\nBPM\n" + in_track("C4:q"),
         {{1, 1, 8, K::IgnoredTempo, "extra text '.5'"},
          {2, 3, 7, K::IgnoredTempo, "separated from the tempo by whitespace"},
          {3, 1, 13, K::IgnoredTempo, "extra text '# slow'"},
          {4, 1, 3, K::IgnoredTempo, "followed by a whole number"}}},
        {"TempoAfterBlockOnItsLineIsFine", "TRACK A { C4:q } BPM 90\n", {}},
        {"TextAfterABlockSpoilsTheTempoLineAroundIt",
         "BPM 90 TRACK A { C4:q } extra\n",
         {{1, 1, 6, K::IgnoredTempo, "extra text 'extra' after the tempo"}}},
        {"TextAfterClosingBrace",
         "TRACK A { C4:q # note } D4:q }\n",
         {{1, 25, 6, K::TextAfterBlock, "text 'D4:q }' after the block's closing '}'"}}},
        {"TextBetweenBlocksOnOneLineIsReportedPieceByPiece",
         "TRACK A { C4:q } x TRACK B { C4:q } y\n",
         {{1, 18, 1, K::TextAfterBlock, "text 'x' after"},
          {1, 37, 1, K::TextAfterBlock, "text 'y' after"}}},
        {"StrayTextOutsideBlocks",
         "C4:q E4:q\n" + in_track("C4:q"),
         {{1, 1, 9, K::IgnoredText, "outside any track block"}}},
        {"BracketsWithoutGroups",
         in_track("[C4:q] X3 [] x2 C4:q]"),
         {{1, 11, 6, K::DroppedToken, "unknown note letter '['"},
          {1, 11, 1, K::StrayBracket, "lower-case 'x'"},
          {1, 18, 2, K::DroppedToken, "missing duration"},
          {1, 21, 2, K::DroppedToken, "missing duration"},
          {1, 21, 1, K::StrayBracket, "'[]' is empty"},
          {1, 24, 2, K::DroppedToken, "missing duration"},
          {1, 30, 2, K::UnknownDuration, "unknown duration 'q]'"},
          {1, 31, 1, K::StrayBracket, "']' closes no repeat group"}}},
        {"UnclosedBracket",
         in_track("[C4:q D4:q"),
         {{1, 11, 5, K::DroppedToken, "unknown note letter '['"},
          {1, 11, 1, K::StrayBracket, "no closing ']'"}}},
        {"RepeatedFaultReportedOnceWhereWritten",
         "TRACK A {\n  [C4:q X4:q [D4:q Y4:q] x2] x3\n}\n",
         {{2, 9, 4, K::DroppedToken, "'X4:q'"}, {2, 20, 4, K::DroppedToken, "'Y4:q'"}}},
        {"FaultAfterARepeatGroupKeepsItsColumn",
         "TRACK A {\n  [C4:q D4:q] x4 Z4:q\n}\n",
         {{2, 18, 4, K::DroppedToken, "'Z4:q'"}}},
        {"BlockInsideRepeatIsNoReplacement", "[TRACK A { C4:q }] x2\n", {}},
        {"ReplacedTrack",
         "TRACK A { C4:q }\nTRACK B { D4:q }\nTRACK A { E4:q }\n",
         {{1, 7, 1, K::ReplacedTrack, "the later block replaces"}}},
        {"TrackLengths",
         "TRACK A { C4:w }\nTRACK Bb { C4:h C4:q. }\nTRACK C { [C4:e] x8 }\nTRACK D { }\n",
         {{2, 7, 2, K::TrackLength, "'Bb' lasts 3.5 beats; the other tracks last 4 beats"},
          {4, 7, 1, K::TrackLength, "'D' lasts 0 beats"}}},
        {"TripletsAddUpToTheSameLength", "TRACK A { C4:h }\nTRACK B { [C4:q3] x3 }\n", {}},
        {"ColumnsCountCharacters",
         "# ünïcödé ♪\nTRACK Lé { ♪ C4:q }\n",
         {{2, 12, 1, K::DroppedToken, "'♪'"}}},
        {"CarriageReturnLineBreaks",
         "BPM 80\r\nTRACK A {\r\n C4:q\r\n Q4:q }\r\n",
         {{4, 2, 4, K::DroppedToken, "unknown note letter 'Q'"}}},
        {"CarriageReturnsAloneBreakLines",
         "BPM 80\rTRACK A {\r C4:q\r Q4:q }\r",
         {{4, 2, 4, K::DroppedToken, "unknown note letter 'Q'"}}},
        {"OtherLineBreaksCountAsLines",
         "TRACK A {\xE2\x80\xA8 X:q\xC2\x85 Y:q }",
         {{2, 2, 3, K::DroppedToken, "'X'"}, {3, 2, 3, K::DroppedToken, "'Y'"}}},
        {"OptionsBeyondTheirRanges",
         "TRACK A VOL 150 LPF 5 REVERB 1.5 { C4:q }\n"
         "TRACK B VOL 101 LPF 1.0001 REVERB 1.00000001 { C4:q }\n",
         {{1, 13, 3, K::OptionRange, "VOL 150 in track 'A' is beyond its range 0-100"},
          {1, 21, 1, K::OptionRange, "LPF 5 in track 'A' is beyond its range 0-1"},
          {1, 30, 3, K::OptionRange, "REVERB 1.5 in track 'A' is beyond its range 0-1"},
          {2, 13, 3, K::OptionRange, "VOL 101"},
          {2, 21, 6, K::OptionRange, "LPF 1.0001"},
          {2, 35, 10, K::OptionRange, "REVERB 1.00000001"}}},
        {"OptionsAtTheEdgesOfTheirRanges",
         "TRACK A VOL 100 LPF 1. REVERB 1 { C4:q }\nTRACK B VOL 0 LPF 0 REVERB .0 { C4:q }\n"
         "TRACK C VOL 0100 LPF 01.000 REVERB 0000.5 { C4:q }\n",
         {}},
        {"OptionBeyondItsRangeInARepeatedBlockIsReportedOnce",
         "[TRACK A VOL 200 { C4:q }] x2\n",
         {{1, 14, 3, K::OptionRange, "VOL 200"}}},
        {"BadOptionValueEndsTheParse",
         "TRACK A LPF 1.2.3 { C4:q }\n",
         {{1, 13, 5, K::ParseFailure, "Invalid LPF value '1.2.3'"}}},
        {"OverflowingNoteEndsTheParse",
         in_track("A1028:q C1028:q"),
         {{1, 11, 7, K::ParseFailure, "too high"}}},
        {"RunawayRepeatEndsTheParse",
         in_track("[C4:q] x99999999999"),
         {{1, 1, 1, K::ParseFailure, "Score too large"}}},
        // Each block alone is within the note limit; the second takes the count past it, so the
        // reader refuses the score and the finding stands at that block's name.
        {"NotesPastTheLimitEndTheParse",
         "TRACK A { [R:x] x2000000 R:x }\nTRACK Big { [R:x] x2000001 }\n",
         {{2, 7, 3, K::ParseFailure, "more than 4000000 notes, drum hits and rests"}}},
    };
    return table;
}

class Diagnose : public ::testing::TestWithParam<Case> {};

TEST_P(Diagnose, ReportsEachFindingWhereItIsWritten) {
    const Case& c = GetParam();
    const std::vector<Diagnostic> found = diagnose_score(c.score);
    std::string listing;
    for (const Diagnostic& d : found)
        listing += std::to_string(d.line) + ":" + std::to_string(d.column) + "+" +
                   std::to_string(d.length) + " " + std::string(diagnostic_kind_name(d.kind)) +
                   " " + d.message + "\n";
    ASSERT_EQ(found.size(), c.expected.size()) << listing;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Diagnostic& d = found[i];
        const Expected& e = c.expected[i];
        EXPECT_EQ(std::tie(d.line, d.column, d.length, d.kind),
                  std::tie(e.line, e.column, e.length, e.kind))
            << "finding " << i << "\n"
            << listing;
        EXPECT_NE(d.message.find(e.message_part), std::string::npos) << "finding " << i << "\n"
                                                                     << listing;
        // The byte range names the same text as line, column and length.
        ASSERT_LE(d.offset + d.size, c.score.size());
        EXPECT_GE(d.size, 1u);
        // Every finding of the table lies on one line: it ends `length` characters on.
        EXPECT_EQ(std::make_pair(d.end_line, d.end_column),
                  std::make_pair(d.line, d.column + d.length))
            << "finding " << i << "\n"
            << listing;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Diagnose, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// A refusal of the whole score stands on its first character; when that is a line break, the
// span ends at the start of the next line.
TEST(Diagnose, ASpanEndingWithALineBreakEndsOnTheNextLine) {
    const std::vector<Diagnostic> found = diagnose_score("\n" + in_track("[C4:q] x99999999999"));
    ASSERT_EQ(found.size(), 1u);
    const Diagnostic& d = found[0];
    EXPECT_EQ(d.kind, K::ParseFailure);
    EXPECT_EQ(std::make_tuple(d.line, d.column, d.end_line, d.end_column),
              std::make_tuple(1u, 1u, 2u, 1u));
}

std::optional<ParsedScore> try_parse(const std::string& text) {
    try {
        return parse_file(text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The pass agrees with the reader: the parse is the same with and without it, a parse fails
// exactly when a ParseFailure is reported, and blanking out what is reported as dropped or
// ignored leaves the parse as it was.
TEST(Diagnose, AgreesWithWhatTheReaderDoes) {
    const std::vector<K> blankable = {K::DroppedToken, K::IgnoredHeader, K::IgnoredTempo,
                                      K::TextAfterBlock, K::IgnoredText};
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::optional<ParsedScore> before = try_parse(c.score);
        const std::vector<Diagnostic> found = diagnose_score(c.score);
        const std::optional<ParsedScore> after = try_parse(c.score);
        EXPECT_EQ(before, after);

        bool failure = false;
        for (const Diagnostic& d : found) failure |= d.kind == K::ParseFailure;
        EXPECT_EQ(failure, !before.has_value());
        if (!before) continue;

        std::string blanked = c.score;
        for (const Diagnostic& d : found)
            if (std::find(blankable.begin(), blankable.end(), d.kind) != blankable.end())
                blanked.replace(d.offset, d.size, d.size, ' ');
        EXPECT_EQ(try_parse(blanked), before) << blanked;
    }
}

// Random texts built from the pieces of the language, faults included: the pass never throws,
// every finding names text that exists, its line and column agree with its byte offset (counted
// here by a plain walk from the start), and without repeat groups, blanking the tokens reported
// as dropped and the text reported behind a block leaves the parse as it was. (Blanking other
// ignored text can let a header around it fit, so random texts do not try that.)
TEST(Diagnose, HoldsOnRandomScores) {
    std::mt19937 rng(2024);
    const std::vector<K> blankable = {K::DroppedToken, K::TextAfterBlock};
    for (int round = 0; round < 3000; ++round) {
        const std::string score = random_score(rng);
        SCOPED_TRACE(score);

        std::vector<Diagnostic> found;
        ASSERT_NO_THROW(found = diagnose_score(score));
        // Line and column of a byte, by a walk from the start; false when it is inside a
        // character.
        auto walk_to = [&](std::size_t offset, std::size_t& line, std::size_t& column) {
            std::size_t i = 0;
            line = column = 1;
            while (i < offset) {
                const std::size_t lb = text::line_break_len_at(score, i);
                if (lb) {
                    ++line;
                    column = 1;
                    i += lb;
                } else {
                    ++column;
                    i += text::decode_at(score, i).len;
                }
            }
            return i == offset;
        };
        for (const Diagnostic& d : found) {
            ASSERT_LE(d.offset + d.size, score.size());
            std::size_t line = 0, column = 0;
            EXPECT_TRUE(walk_to(d.offset, line, column))
                << "offset inside a character: " << d.message;
            EXPECT_EQ(std::make_pair(d.line, d.column), std::make_pair(line, column)) << d.message;
            EXPECT_TRUE(walk_to(d.offset + d.size, line, column))
                << "end inside a character: " << d.message;
            EXPECT_EQ(std::make_pair(d.end_line, d.end_column), std::make_pair(line, column))
                << d.message;
        }

        const std::optional<ParsedScore> parsed = try_parse(score);
        bool failure = false;
        for (const Diagnostic& d : found) failure |= d.kind == K::ParseFailure;
        EXPECT_EQ(failure, !parsed.has_value());
        if (!parsed || score.find('[') != std::string::npos) continue;
        std::string blanked = score;
        for (const Diagnostic& d : found)
            if (std::find(blankable.begin(), blankable.end(), d.kind) != blankable.end())
                blanked.replace(d.offset, d.size, d.size, ' ');
        EXPECT_EQ(try_parse(blanked), parsed) << blanked;
    }
}

// Random DOVREL 2 scores: the version line, then pieces of the extended language (parts, part
// uses, levels, hairpins, marks, tempo changes, SWING) among plain ones, faults included.
std::string random_extended_score(std::mt19937& rng) {
    static const char* const PIECES[] = {"PART a { ",
                                         "PART b {",
                                         "PART ",
                                         "TRACK Lead ",
                                         "TRACK Bass SWING 60 ",
                                         " SWING 90",
                                         "{ ",
                                         " }",
                                         "\n",
                                         " ",
                                         "C4:q ",
                                         "C4:q~ ",
                                         "C4:q>> ",
                                         "R:q~ ",
                                         "E4,C4:q ",
                                         "!p ",
                                         "!v300 ",
                                         "!< ",
                                         "!> ",
                                         "!zz ",
                                         "$a ",
                                         "$b ",
                                         "$zz ",
                                         "C4:",
                                         "Q4:q ",
                                         "C4:q.. ",
                                         "[C4:q~] x2 ",
                                         "# c\n",
                                         "BPM 90\n",
                                         "BPM 0 AT 2\n",
                                         "BPM 80 AT x\n",
                                         "junk ",
                                         "]",
                                         "TRACK Lead { C4:q }\n",
                                         "TRACK Bass { R:h }\n"};
    std::string score = "DOVREL 2\n";
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) score += PIECES[rng() % std::size(PIECES)];
    return score;
}

// The pass follows the located scan's walk, so whatever the scan says the reader drops or
// refuses must come out as a finding at its place, with the scan's reason: every dropped token
// and malformed mark, refused token, ignored header and tempo line, stray bracket and replaced
// block. (A walk that told its pieces in another order or left one out would lose findings or
// put them on the wrong block.)
TEST(Diagnose, ReportsWhatTheScanSaysTheReaderDrops) {
    std::mt19937 rng(31);
    std::vector<std::string> texts;
    for (int round = 0; round < 2000; ++round) texts.push_back(random_score(rng));
    for (int round = 0; round < 2000; ++round) texts.push_back(random_extended_score(rng));
    std::size_t checked = 0;
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const ScoreScan scan = scan_score(text);
        const std::vector<Diagnostic> found = diagnose_score(text);
        // The tokens of parts are looked at only once every part use resolves.
        const bool parts_fault = std::any_of(found.begin(), found.end(), [](const Diagnostic& d) {
            return d.kind == K::UnknownPart || d.kind == K::PartCycle;
        });
        std::vector<std::pair<std::size_t, std::size_t>> part_blocks;  // in the text as read
        for (const ScanItem& it : scan.items)
            if (it.kind == ScanKind::PartBlock)
                part_blocks.emplace_back(it.read_begin, it.read_end);
        const auto in_part = [&](const ScanItem& it) {
            return std::any_of(part_blocks.begin(), part_blocks.end(), [&](const auto& b) {
                return b.first <= it.read_begin && it.read_begin < b.second;
            });
        };
        const auto before = [&](const ScanItem& it) {
            return it.read_begin > 0 ? static_cast<unsigned char>(scan.read_text[it.read_begin - 1])
                                     : '\n';
        };
        for (const ScanItem& it : scan.items) {
            K kind{};
            std::string message = it.reason;
            if (it.kind == ScanKind::Token && it.verdict != Verdict::Read) {
                if (parts_fault && in_part(it)) continue;
                kind = it.verdict == Verdict::Refused ? K::ParseFailure
                       : scan.text_of(it)[0] == '!'   ? K::BadDynamic
                                                      : K::DroppedToken;
            } else if (it.kind == ScanKind::Header && it.verdict == Verdict::Dropped) {
                // Inside a word ("soundtracks") a keyword is no attempt at a header.
                const unsigned char c = before(it);
                if (c >= 0x80 || std::isalnum(c) || c == '_') continue;
                kind = K::IgnoredHeader;
            } else if (it.kind == ScanKind::TempoLine && it.verdict == Verdict::Dropped) {
                if (before(it) == '}') continue;  // the rest of a line a block was cut from
                kind = K::IgnoredTempo;
                message = "tempo line ignored: " + message;
            } else if (it.kind == ScanKind::Bracket && it.verdict == Verdict::Dropped) {
                kind = K::StrayBracket;
            } else if (it.kind == ScanKind::Block && it.verdict == Verdict::Dropped) {
                kind = K::ReplacedTrack;
            } else {
                continue;
            }
            ++checked;
            const bool reported = std::any_of(found.begin(), found.end(), [&](const Diagnostic& d) {
                return d.kind == kind && it.begin <= d.offset &&
                       d.offset < std::max(it.end, it.begin + 1) &&
                       d.message.find(message) != std::string::npos;
            });
            EXPECT_TRUE(reported) << diagnostic_kind_name(kind) << " at " << it.begin << ": "
                                  << message;
        }
    }
    EXPECT_GT(checked, texts.size());  // the texts hold what the check is about
}

// Songs the generator writes, and the example shipped with the program, draw no finding.
TEST(Diagnose, CleanGeneratedSongsAndTheExampleDrawNothing) {
    for (std::string_view style : STYLE_NAMES) {
        for (std::uint64_t seed = 1; seed <= 4; ++seed) {
            for (const std::optional<double> minutes :
                 {std::optional<double>{}, std::optional(2.5)}) {
                SeededRandom rng(seed);
                const std::string song = generate_lofi("Random", style, minutes, rng);
                const auto found = diagnose_score(song);
                EXPECT_TRUE(found.empty())
                    << style << " seed " << seed << ": " << (found.empty() ? "" : found[0].message);
            }
        }
    }
    const std::string demo = read_all(std::string(DOVREL_SOURCE_DIR) + "/examples/demo.dovrel");
    ASSERT_FALSE(demo.empty());
    EXPECT_TRUE(diagnose_score(demo).empty());
}

// ---- dovrel-tool lint ----

ToolRun lint(const TempDir& dir, const std::string& file, const std::string& options = "") {
    return run_tool(dir, "lint " + options + (options.empty() ? "" : " ") + quote(file));
}

const char* const WITH_WARNINGS =
    "BPM 86 # slow\n"
    "TRACK Lead {\n"
    "  [C4:q X4:q] x2 é:q\n"
    "}\n"
    "TRACK Sub-Bass { C2:w }\n";

TEST(LintTool, PrintsFindingsInCompilerForm) {
    TempDir dir;
    const std::string bad = dir.write("bad.dovrel", WITH_WARNINGS).string();
    const ToolRun r = lint(dir, bad);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              bad + ":1:1: warning: tempo line ignored: extra text '# slow' after the tempo\n" +
                  bad + ":3:9: warning: token 'X4:q' dropped: unknown note letter 'X'\n" + bad +
                  ":3:18: warning: token 'é:q' dropped: unknown note letter 'É'\n" + bad +
                  ":5:1: warning: TRACK header forms no block: the track name 'Sub-Bass' may "
                  "hold only letters, digits and '_'; the text is ignored\n");

    const std::string fatal = dir.write("fatal.dovrel", "TRACK A REVERB . { C4:q }\n").string();
    const ToolRun f = lint(dir, fatal);
    EXPECT_EQ(f.status, 2);
    EXPECT_NE(f.out.find(fatal + ":1:16: error: Invalid REVERB value '.'"), std::string::npos)
        << f.out;
}

// 0 while the score renders (under --strict only when nothing is found), 1 for warnings under
// --strict, 2 when the score cannot render or the file cannot be read, and 2 for a command line
// lint cannot use.
TEST(LintTool, ExitStatusSaysWhetherTheScoreRenders) {
    TempDir dir;
    const std::string good =
        dir.write("good.dovrel", "BPM 90\nTRACK A { C4:q D4:q }\nTRACK B { [K:e S:e] x2 }\n")
            .string();
    const std::string warned = dir.write("warned.dovrel", WITH_WARNINGS).string();
    const std::string fatal = dir.write("fatal.dovrel", "TRACK A { A1028:q }\n").string();
    const std::string missing = (dir.path() / "missing.dovrel").string();
    const struct Case {
        std::string file;
        const char* options;
        int status;
        bool prints;  // findings on standard output
    } cases[] = {
        {good, "", 0, false},          {good, "--strict", 0, false},
        {good, "--json", 0, true},     {warned, "", 0, true},
        {warned, "--strict", 1, true}, {warned, "--json --strict", 1, true},
        {fatal, "", 2, true},          {fatal, "--strict --json", 2, true},
        {missing, "", 2, false},       {missing, "--json", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " " + c.options);
        const ToolRun r = lint(dir, c.file, c.options);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(!r.out.empty(), c.prints) << r.out;
        if (c.file == missing) {
            EXPECT_NE(r.err.find("missing.dovrel"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
    // A good score under --json is an empty list.
    EXPECT_EQ(lint(dir, good, "--json").out, "[]\n");

    for (const char* args : {"lint", "lint --strict", "lint --bogus x.dovrel"}) {
        SCOPED_TRACE(args);
        const ToolRun r = run_tool(dir, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Run 'dovrel-tool lint --help' for usage."), std::string::npos)
            << r.err;
    }
}

// --json gives each finding where it starts and where it ends (the character after its last),
// with the line and column the compiler form prints.
TEST(LintTool, PrintsFindingsAsJsonWithWhereTheyEnd) {
    TempDir dir;
    const std::string bad =
        dir.write("bad.dovrel", std::string(WITH_WARNINGS) + "TRACK C LPF 1.2.3 { C4:h }\n")
            .string();
    const ToolRun r = lint(dir, bad, "--json");
    ASSERT_EQ(r.status, 2) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    const struct Expected {
        std::size_t line, column, end_line, end_column;
        const char* severity;
        const char* kind;
    } expected[] = {
        {1, 1, 1, 14, "warning", "ignored-tempo"},  {3, 9, 3, 13, "warning", "dropped-token"},
        {3, 18, 3, 21, "warning", "dropped-token"}, {5, 1, 5, 15, "warning", "ignored-header"},
        {6, 13, 6, 18, "error", "parse-failure"},
    };
    ASSERT_EQ(json.size(), std::size(expected)) << r.out;
    const ToolRun text = lint(dir, bad);
    for (std::size_t i = 0; i < json.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& f = json[i];
        const Expected& e = expected[i];
        EXPECT_EQ(f.at("file"), bad);
        EXPECT_EQ(f.at("line"), e.line);
        EXPECT_EQ(f.at("column"), e.column);
        EXPECT_EQ(f.at("end_line"), e.end_line);
        EXPECT_EQ(f.at("end_column"), e.end_column);
        EXPECT_EQ(f.at("severity"), e.severity);
        EXPECT_EQ(f.at("kind"), e.kind);
        // The same finding, in the same words, as the compiler form prints it.
        const std::string line = bad + ":" + std::to_string(e.line) + ":" +
                                 std::to_string(e.column) + ": " + e.severity + ": " +
                                 f.at("message").get<std::string>() + "\n";
        EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
    }
}

// A score the reader refuses for its size is an error of lint, not silence.
TEST(LintTool, ReportsAScoreTooLargeToReadAsAnError) {
    TempDir dir;
    const std::string big =
        dir.write("big.dovrel", "TRACK Chord { [C4,E4,G4,B4:q] x1000001 }\n").string();
    const ToolRun r = lint(dir, big);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, big +
                         ":1:7: error: Score too large: its track blocks hold more than 4000000 "
                         "notes, drum hits and rests (the count passes it in track 'Chord'); "
                         "the score cannot be read\n");
}

// Bytes that are not valid UTF-8 stop the score; lint reports them as an error finding at their
// line and column, counted as the reader counts lines, in both forms, and says nothing on
// standard error.
TEST(LintTool, ReportsBytesThatAreNoTextWhereTheyStand) {
    TempDir dir;
    const struct Case {
        const char* name;
        std::string bytes;
        std::size_t line, column;
    } cases[] = {
        {"lf", "BPM 90\nTRACK A {\n C4:q\n D4:q \xC3\x28 }\n", 4, 7},
        {"cr", "BPM 90\rTRACK A {\r C4:q\r D4:q \xC3\x28 }\r", 4, 7},
        {"crlf", "BPM 90\r\nTRACK A {\r\n C4:q\r\n D4:q \xC3\x28 }\r\n", 4, 7},
        {"unicode-breaks", "TRACK A {\xE2\x80\xA8 C4:q\xC2\x85\x0B\xC3\xA9 \xFF }", 4, 3},
        {"first-byte", "\x80TRACK A { C4:q }\n", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.write(std::string(c.name) + ".dovrel", c.bytes).string();
        const ToolRun plain = lint(dir, file);
        EXPECT_EQ(plain.status, 2);
        EXPECT_EQ(plain.err, "");
        const std::string at = ":" + std::to_string(c.line) + ":" + std::to_string(c.column) + ":";
        EXPECT_TRUE(plain.out.starts_with(file + at + " error: File '" + file +
                                          "' is not valid UTF-8 text: invalid byte 0x"))
            << plain.out;
        EXPECT_NE(plain.out.find("(line " + std::to_string(c.line) + ", column " +
                                 std::to_string(c.column) + ")\n"),
                  std::string::npos)
            << plain.out;

        const ToolRun json = lint(dir, file, "--json");
        EXPECT_EQ(json.status, 2);
        EXPECT_EQ(json.err, "");
        const auto found = nlohmann::json::parse(json.out);
        ASSERT_EQ(found.size(), 1u) << json.out;
        EXPECT_EQ(found[0].at("line"), c.line);
        EXPECT_EQ(found[0].at("column"), c.column);
        EXPECT_EQ(found[0].at("end_line"), c.line);
        EXPECT_EQ(found[0].at("end_column"), c.column + 1);
        EXPECT_EQ(found[0].at("severity"), "error");
        EXPECT_EQ(found[0].at("kind"), "invalid-text");
        EXPECT_EQ(plain.out, file + at + " error: " + found[0].at("message").get<std::string>() +
                                 "\n");
    }
}

// A track whose voice a keyword inside a word picks gets a note at its name, in both forms; a
// note is no warning, so even a strict lint passes, and the kept track is the one noted.
TEST(LintTool, NotesTheVoiceATrackNamePicks) {
    TempDir dir;
    const std::string file = dir.write("deep.dovrel",
                                       "TRACK DeepPad { C4:w }\nTRACK RhodesEP { C4:w }\n"
                                       "TRACK Street { D4:w }\nTRACK Street { E4:w }\n")
                                 .string();
    const ToolRun r = lint(dir, file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, file + ":1:7: note: track 'DeepPad' plays the rhodes voice: the keyword 'EP' "
                            "stands inside its name, and the first keyword found picks the voice\n" +
                         file + ":3:7: warning: track 'Street' is written again later; the later "
                                "block replaces these notes\n" +
                         file + ":4:7: note: track 'Street' plays the strings voice: the keyword "
                                "'STR' stands inside its name, and the first keyword found picks "
                                "the voice\n");
    EXPECT_EQ(lint(dir, file, "--strict").status, 1);  // for the replaced block, not the notes
    const std::string notes_only =
        dir.write("notes.dovrel", "TRACK DeepPad { C4:w }\n").string();
    EXPECT_EQ(lint(dir, notes_only, "--strict").status, 0);
    const auto found = nlohmann::json::parse(lint(dir, notes_only, "--json").out);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].at("severity"), "note");
    EXPECT_EQ(found[0].at("kind"), "voice-choice");
    EXPECT_EQ(found[0].at("column"), 7);
}

// A track option beyond the range the reference gives it is a warning: the score still renders,
// so lint's status is 0, and 1 under --strict.
TEST(LintTool, WarnsOfOptionsBeyondTheirRanges) {
    TempDir dir;
    const std::string file =
        dir.write("loud.dovrel", "TRACK Pad VOL 250 LPF 2 REVERB 3 { C4:q }\n").string();
    const ToolRun r = lint(dir, file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              file + ":1:15: warning: VOL 250 in track 'Pad' is beyond its range 0-100: the "
                     "track plays louder than full volume\n" +
                  file + ":1:23: warning: LPF 2 in track 'Pad' is beyond its range 0-1: the "
                         "filter opens no further than 1, so it plays as LPF 1\n" +
                  file + ":1:32: warning: REVERB 3 in track 'Pad' is beyond its range 0-1: its "
                         "echoes come back louder than the sound itself\n");
    EXPECT_EQ(lint(dir, file, "--strict").status, 1);
}

}  // namespace
}  // namespace dovrel
