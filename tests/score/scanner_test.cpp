// The located scan against the reader, the diagnostics and the colours, over random texts, the
// fuzzing corpus and generated songs: the reader's result rebuilt from the scan's items is what
// `parse_file` returns; every diagnostic stands on something the scan says the reader drops,
// ignores or refuses; and the coloured token parts are exactly the written bytes of the tokens
// the reader reads.

#include "score/preview_cut.hpp"
#include "score/scanner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/random.hpp"
#include "generator/lofi.hpp"
#include "random_scores.hpp"
#include "score/diagnostics.hpp"
#include "score/score.hpp"

namespace dovrel {
namespace {

using S = ScanKind;
using V = Verdict;

std::optional<ParsedScore> try_parse(const std::string& text) {
    try {
        return parse_file(text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The texts of the parts of `kind` that follow item i, joined (a part that was written in
// pieces, such as a count built by a repeat group, comes as several items).
std::string joined_parts(const ScoreScan& scan, std::size_t& i, ScanKind kind) {
    std::string out;
    while (i < scan.items.size() && scan.items[i].kind == kind)
        out += scan.text_of(scan.items[i++]);
    return out;
}

std::uint64_t whole_number(const std::string& digits) {
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return ec == std::errc::result_out_of_range ? std::numeric_limits<std::uint64_t>::max() : v;
}

// The reader's result as the scan's items tell it: blocks in order with their header parts and
// the tokens read (each read again by `parse_token`), and the last tempo statement. Empty when
// an item says the reader refuses the score.
std::optional<ParsedScore> rebuilt(const ScoreScan& scan) {
    ParsedScore score;
    for (const ScanItem& it : scan.items)
        if (it.verdict == V::Refused) return std::nullopt;
    Track* track = nullptr;
    double vol = 1.0, lpf = 1.0, rev = 0.0;
    for (std::size_t i = 0; i < scan.items.size();) {
        const ScanItem& it = scan.items[i++];
        if (it.kind == S::Block) {
            joined_parts(scan, i, S::Keyword);  // TRACK
            const std::string name = joined_parts(scan, i, S::TrackName);
            vol = lpf = 1.0;
            rev = 0.0;
            while (i < scan.items.size() && scan.items[i].kind == S::Keyword) {
                // VOL, LPF or REVERB, told by its first letter.
                const char key = static_cast<char>(joined_parts(scan, i, S::Keyword)[0] | 0x20);
                const double value = std::strtod(joined_parts(scan, i, S::Number).c_str(), nullptr);
                if (key == 'v')
                    vol = value / 100.0;
                else if (key == 'l')
                    lpf = value;
                else
                    rev = value;
            }
            track = nullptr;
            for (Track& t : score.tracks)
                if (t.name == name) track = &t;
            if (!track) track = &score.tracks.emplace_back(Track{name, {}});
            track->events.clear();
        } else if (it.kind == S::Token && it.verdict == V::Read) {
            const TokenResult r = parse_token(scan.text_of(it));
            track->events.push_back(NoteEvent{r.freqs, r.beats, r.names, vol, lpf, rev});
        } else if (it.kind == S::TempoLine && it.verdict == V::Read) {
            joined_parts(scan, i, S::TempoLine);  // the rest of a line a block was cut from
            joined_parts(scan, i, S::Keyword);    // BPM
            score.bpm = whole_number(joined_parts(scan, i, S::Number));
        }
    }
    return score;
}

// The item kinds a diagnostic of each kind stands on.
bool stands_on(DiagnosticKind d, const ScanItem& it) {
    switch (d) {
        case DiagnosticKind::DroppedToken:
            return it.kind == S::Token && it.verdict == V::Dropped;
        case DiagnosticKind::IgnoredHeader:
            return it.kind == S::Header && it.verdict == V::Dropped;
        case DiagnosticKind::IgnoredTempo:
            return it.kind == S::TempoLine && it.verdict == V::Dropped;
        case DiagnosticKind::StrayBracket:
            return it.kind == S::Bracket && it.verdict == V::Dropped;
        case DiagnosticKind::TextAfterBlock:
        case DiagnosticKind::IgnoredText:
            return (it.kind == S::IgnoredText || it.kind == S::Comment) && it.verdict == V::Ignored;
        case DiagnosticKind::ReplacedTrack:
            return it.kind == S::Block && it.verdict == V::Dropped;
        case DiagnosticKind::ParseFailure:
            return it.verdict == V::Refused;
        case DiagnosticKind::RenderRefusal:  // the tempo, block or token a render refuses
            return it.verdict == V::Read;
        case DiagnosticKind::OptionRange:  // an option of a block the reader takes in
            return it.kind == S::Block && it.verdict == V::Read;
        case DiagnosticKind::UnknownDuration:  // notes on what the reader does read
        case DiagnosticKind::TrackLength:
        case DiagnosticKind::DefaultOctave:
        case DiagnosticKind::RepeatedMark:
            return true;
        case DiagnosticKind::VoiceChoice:  // the name of a block the reader takes in
            return it.kind == S::Block && it.verdict == V::Read;
        case DiagnosticKind::OverriddenTempo:  // a tempo line the reader reads, then replaces
            return it.kind == S::TempoLine && it.verdict == V::Read;
        case DiagnosticKind::InvalidText:  // a file's bytes, before there is a text to scan
            return false;
        // The extended language's findings stand on its own marks.
        case DiagnosticKind::BadDynamic:
            return it.kind == S::Dynamic || (it.kind == S::Token && it.verdict == V::Dropped);
        case DiagnosticKind::RepeatedArticulation:
        case DiagnosticKind::TieMismatch:
            return it.kind == S::Articulation;
        case DiagnosticKind::OpenHairpin:
            return it.kind == S::Hairpin;
        case DiagnosticKind::UnknownPart:
        case DiagnosticKind::PartCycle:
            return it.kind == S::PartUse;
    }
    return false;
}

bool refused_whole(const ScoreScan& scan) {
    return scan.items.size() == 1 && scan.items[0].kind == S::Score &&
           scan.items[0].verdict == V::Refused;
}

void check_text(const std::string& text) {
    SCOPED_TRACE(text.size() < 400 ? text : text.substr(0, 400) + "...");
    const ScoreScan scan = scan_score(text);
    for (const ScanItem& it : scan.items) {
        ASSERT_LE(it.begin, it.end);
        ASSERT_LE(it.end, text.size());
        ASSERT_LE(it.read_end, scan.read_text.size());
    }

    // The reader's result, rebuilt.
    const std::optional<ParsedScore> parsed = try_parse(text);
    const std::optional<ParsedScore> again = rebuilt(scan);
    ASSERT_EQ(again.has_value(), parsed.has_value());
    if (parsed) {
        EXPECT_EQ(*again, *parsed);
    }

    // Every diagnostic stands on an item that is not read, or a render refuses. A score with no
    // block is refused as a whole, at its start.
    const bool any_block = std::any_of(
        scan.items.begin(), scan.items.end(),
        [](const ScanItem& it) { return it.kind == S::Block && it.verdict == V::Read; });
    for (const Diagnostic& d : diagnose_score(text)) {
        if (d.kind == DiagnosticKind::RenderRefusal && !any_block && d.offset == 0) continue;
        bool found = false;
        for (const ScanItem& it : scan.items)
            found |= stands_on(d.kind, it) && it.begin <= d.offset &&
                     (d.offset < it.end || (it.begin == it.end && d.offset == it.begin));
        EXPECT_TRUE(found) << diagnostic_kind_name(d.kind) << " at " << d.offset << ": "
                           << d.message;
    }

    // The coloured token parts are the written bytes of the tokens read, in every copy.
    if (refused_whole(scan)) return;  // nothing is read; the editor still colours what is written
    std::set<std::size_t> read, coloured;
    for (const ScanItem& it : scan.items)
        if (it.verdict == V::Read && (it.kind == S::Note || it.kind == S::Drum ||
                                      it.kind == S::Rest || it.kind == S::Duration))
            for (std::size_t b = it.begin; b < it.end; ++b) read.insert(b);
    for (const ScoreSpan& sp : score_spans(text))
        if (sp.kind == S::Note || sp.kind == S::Drum || sp.kind == S::Rest ||
            sp.kind == S::Duration)
            for (int b = sp.start; b < sp.start + sp.length; ++b)
                coloured.insert(static_cast<std::size_t>(b));
    EXPECT_EQ(coloured, read);
}

TEST(ScoreScan, AgreesWithReaderDiagnosticsAndColoursOnRandomScores) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 3000; ++round) check_text(test::random_score(rng));
    // Longer texts, where groups nest and blocks meet.
    std::mt19937 long_rng(77);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        for (int k = 0; k < 5; ++k) text += test::random_score(long_rng);
        check_text(text);
    }
}

TEST(ScoreScan, AgreesWithReaderDiagnosticsAndColoursOnTheFuzzingCorpus) {
    const std::filesystem::path corpus =
        std::filesystem::path(DOVREL_SOURCE_DIR) / "fuzz/corpus/parse";
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
        SCOPED_TRACE(entry.path().filename().string());
        check_text(bytes);
        ++files;
    }
    EXPECT_GT(files, 100u);
}

TEST(ScoreScan, AgreesWithReaderDiagnosticsAndColoursOnGeneratedSongs) {
    for (std::string_view style : STYLE_NAMES) {
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
            SeededRandom rng(seed);
            check_text(generate_lofi("Random", style, 2.5, rng));
        }
    }
}

// Repeat groups whose copies read differently, and groups that only the reader's pass-by-pass
// expansion finds: each written place is coloured as the reader reads it.
TEST(ScoreScan, ColoursFollowTheExpansionOfRepeatGroups) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"only the middle copy is a token", "TRACK A { X[C4:q] x3,R:q }"},
        {"a count made by a group", "TRACK A { [P] [x2] x1 C4:q [D4:q] x1[2] x1 }"},
        {"an inner group of no copies empties the outer", "TRACK A { [[C4:q] x0] x2 E4:q }"},
        {"no copies", "TRACK A { [C4:q] x0 D4:q }"},
        {"a comment before a group ends only the first copy", "TRACK A { # c [C4:q] x2 }"},
        {"a token split by the copies", "TRACK A { [C4:] x2q }"},
        {"a block in every copy", "[TRACK A { C4:q }] x4"},
        {"a block closed in the next copy", "TRACK A { [C4:q } TRACK B { D4:q] x4 }"},
        {"the last copy joins the text after it", "TRACK A { [C4:q] x5:e }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check_text(c.text);
    }
    // A group that is expanded zero times leaves nothing to read, and so nothing to colour but
    // its marks; the token after it is read.
    const std::string zero = "TRACK A { [C4:q] x0 D4:q }";
    std::vector<ScoreSpan> expected = {
        {0, 5, S::Keyword}, {6, 1, S::TrackName}, {10, 1, S::Repeat},  {15, 1, S::Repeat},
        {17, 2, S::Repeat}, {20, 2, S::Note},     {23, 1, S::Duration}};
    EXPECT_EQ(score_spans(zero), expected);
}

TEST(ScoreScan, ItemsSayWhyWhatIsNotReadIsNot) {
    const ScoreScan scan =
        scan_score("BPM 9.5\nTRACK A { C4:q X4:q # c }\nTRACK Sub-Bass { C2:w }\n[C4:q\n");
    auto find = [&](ScanKind kind, Verdict verdict) -> const ScanItem* {
        for (const ScanItem& it : scan.items)
            if (it.kind == kind && it.verdict == verdict) return &it;
        return nullptr;
    };
    const struct {
        ScanKind kind;
        Verdict verdict;
        std::string text;    // the text as read
        std::string reason;  // a piece of the reason
    } expected[] = {
        {S::TempoLine, V::Dropped, "BPM 9.5", "extra text '.5' after the tempo"},
        {S::Token, V::Read, "C4:q", ""},
        {S::Token, V::Dropped, "X4:q", "unknown note letter 'X'"},
        {S::Comment, V::Ignored, "# c", ""},
        {S::Header, V::Dropped, "TRACK Sub-Bass", "may hold only letters, digits and '_'"},
        {S::Bracket, V::Dropped, "[", "no closing ']'"},
        {S::Block, V::Read, "TRACK A { C4:q X4:q # c }", ""},
    };
    for (const auto& e : expected) {
        const ScanItem* it = find(e.kind, e.verdict);
        ASSERT_NE(it, nullptr) << e.text;
        EXPECT_EQ(scan.text_of(*it), e.text);
        EXPECT_NE(it->reason.find(e.reason), std::string::npos) << it->reason;
        EXPECT_EQ(it->reason.empty(), e.reason.empty()) << it->reason;
    }
}

// The window's Preview cut: the lines up to the one that closes the first
// level of braces.
TEST(PreviewCut, KeepsTheLinesUpToTheEndOfTheFirstBlock) {
    const struct {
        const char* text;
        const char* cut;
    } cases[] = {
        {"BPM 90\nTRACK A {\nC4:q\n}\nTRACK B {\nD4:q\n}", "BPM 90\nTRACK A {\nC4:q\n}"},
        {"TRACK A { C4:q } TRACK B { D4:q }\nTRACK C {\n}", "TRACK A { C4:q } TRACK B { D4:q }"},
        {"no braces\nat all", "no braces\nat all"},
        {"} first\nTRACK A {\n}", "} first"},
        {"TRACK A {{\n}\n}\nrest", "TRACK A {{\n}"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(preview_cut(c.text), c.cut) << c.text;
}

}  // namespace
}  // namespace dovrel
