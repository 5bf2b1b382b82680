// The extended language of a score that opts in with "DOVREL 2": what the reader makes of each
// form, against scores that spell the same out in plain steps, the errors of parts, the
// findings of lint for malformed forms and the scanner's spans.

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "score/diagnostics.hpp"
#include "score/preview_cut.hpp"
#include "score/scanner.hpp"
#include "score/score.hpp"

namespace dovrel::test {
namespace {

// Reads a score and keeps just its tracks. A refused score throws Error out of here, and the
// callers index the result directly, so their texts must form at least one complete block.
std::vector<Track> tracks_of(const std::string& text) {
    return parse_file(text).tracks;
}

// A version line that is not taken raises no error: the score still reads, as version 1. Blanks
// around and between the words are free, and comments or tempo lines may come first, but another
// number or a trailing word makes the line void.
TEST(ExtendedLanguage, OnlyTheVersionLineBeforeTheFirstTrackOptsIn) {
    struct Case {
        std::string text;
        int version;
    };
    const Case cases[] = {
        {"DOVREL 2\nTRACK A { C4:q }", 2},
        {"  dovrel   2  \nTRACK A { C4:q }", 2},
        {"# song\nBPM 90\nDOVREL 2\nTRACK A { C4:q }", 2},
        {"TRACK A { C4:q }\nDOVREL 2\n", 1},  // after the first track: ignored text
        {"DOVREL 3\nTRACK A { C4:q }", 1},
        {"DOVREL 2 now\nTRACK A { C4:q }", 1},
        {"TRACK A { DOVREL 2 C4:q }", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_file(c.text).version, c.version) << c.text;
}

TEST(ExtendedLanguage, PlainScoresReadTheNewFormsAsBefore) {
    // Without the line, marks are unknown duration letters and dynamics tokens without ':'.
    const ParsedScore s = parse_file("TRACK A SWING 60 { C4:q }\nTRACK B { !p C4:e> $x }");
    EXPECT_EQ(s.version, 1);
    // Asserted rather than expected because the next lines index into the vector. The surviving
    // track is B.
    ASSERT_EQ(s.tracks.size(), 1U);  // the SWING header forms no block
    // Of B's three tokens just "C4:e>" becomes an event. "$x" names no part, yet it raises no
    // error here, while in a version 2 score an unknown part refuses the whole score.
    ASSERT_EQ(s.tracks[0].events.size(), 1U);
    EXPECT_EQ(s.tracks[0].events[0].beats, 1.0);  // "e>" is no known length: one beat
}

TEST(ExtendedLanguage, LevelsFollowTheLadderAndHairpinsRunByBeat) {
    // db[i] belongs to names[i], so both arrays must keep the same order. Neighbouring names lie 4
    // dB apart around mf at 0 dB, which equals the level 1.0 of events before any mark; f, for
    // example, gives 10^(4/20), about 1.585.
    const double db[] = {-16, -12, -8, -4, 0, 4, 8, 12};
    const char* names[] = {"ppp", "pp", "p", "mp", "mf", "f", "ff", "fff"};
    for (int i = 0; i < 8; ++i) {
        const auto t = tracks_of("DOVREL 2\nTRACK A { C4:q !" + std::string(names[i]) + " C4:q }");
        EXPECT_EQ(t[0].events[0].level, 1.0);
        EXPECT_NEAR(t[0].events[1].level, std::pow(10.0, db[i] / 20.0), 1e-12) << names[i];
    }
    // The number after !v is a percentage, so !v250 gives 2.5. The ends 0 and 400 are both
    // accepted; lint reports 401 as a bad dynamic. The accent is a flag of its own and leaves the
    // level at 2.5.
    const auto v = tracks_of("DOVREL 2\nTRACK A { !v0 C4:q !v250 C4:q> !v400 C4:q }");
    EXPECT_EQ(v[0].events[0].level, 0.0);
    EXPECT_EQ(v[0].events[1].level, 2.5);
    EXPECT_TRUE(v[0].events[1].accent);
    EXPECT_EQ(v[0].events[2].level, 4.0);

    // From !v20 at beat 0 to !v100 at beat 4: each event at the level of its start beat.
    const auto h = tracks_of("DOVREL 2\nTRACK A { !v20 !< C4:q C4:h C4:q !v100 C4:q !> C4:e }");
    // The events start at beats 0, 1, 3, 4 and 5. Inside the hairpin the level is 0.2 + 0.8 * beat
    // / 4, which gives 0.2, 0.4 and 0.8; a ramp by event count would put the third elsewhere,
    // since the half note lasts two beats. The closing !> has no dynamic after it, so the last
    // event stays at 1.0.
    const double expected[] = {0.2, 0.4, 0.8, 1.0, 1.0};
    ASSERT_EQ(h[0].events.size(), 5U);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(h[0].events[i].level, expected[i], 1e-12) << i;
}

TEST(ExtendedLanguage, TiesJoinStepsOfTheSamePitches) {
    struct Case {
        std::string tied, as_one;
    };
    // A tie adds up beats: a quarter and an eighth make 1.5, the dotted quarter. The order of
    // pitches within a chord does not matter. In the repeat row the tie also joins the copies to
    // each other and to the note after the group, 3 + 1 = 4 beats.
    const Case cases[] = {
        {"C4:q~ C4:e", "C4:q."},
        {"C4,E4,G4:h~ G4,C4,E4:h", "C4,E4,G4:w"},
        {"[C4:q~] x3 C4:q", "C4:w"},
        {"C4:q~ D4:q", "C4:q D4:q"},      // a different pitch: the tie is ignored
        {"K:q~ K:q", "K:q K:q"},          // drum hits are not held
        {"C4:q~", "C4:q"},                // nothing follows
        {"R:q~ R:q", "R:h"},
    };
    for (const Case& c : cases) {
        auto a = tracks_of("DOVREL 2\nTRACK A { " + c.tied + " }")[0].events;
        const auto b = tracks_of("DOVREL 2\nTRACK A { " + c.as_one + " }")[0].events;
        ASSERT_EQ(a.size(), b.size()) << c.tied;
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Exact comparison works here because sums of 0.5, 1 and 2 beats have no rounding
            // error in a double.
            EXPECT_EQ(a[i].beats, b[i].beats) << c.tied;
            EXPECT_EQ(a[i].freqs, b[i].freqs) << c.tied;
        }
    }
}

TEST(ExtendedLanguage, PartsReadAsTheirTokensWrittenInline) {
    struct Case {
        std::string parts, body, inline_body;
    };
    // A part need not hold notes. A dynamic, an open hairpin or a tie at its end acts on the
    // tokens that follow the use, just as if it were written there.
    const Case cases[] = {
        {"PART a { C4:q D4:e }", "$a $a", "C4:q D4:e C4:q D4:e"},
        {"PART a { C4:q }\nPART b { $a E4:h $a }", "$b", "C4:q E4:h C4:q"},
        {"PART a { [C4:e] x2 }", "[$a R:q] x2", "C4:e C4:e R:q C4:e C4:e R:q"},
        {"PART soft { !p }", "$soft C4:q", "!p C4:q"},
        {"PART up { !< }", "!p $up C4:q C4:q !f C4:q", "!p !< C4:q C4:q !f C4:q"},
        {"PART a { C4:q~ }", "$a C4:q", "C4:q~ C4:q"},
        {"PART a { C4:q }\nPART a { D4:q }", "$a", "D4:q"},  // the later part of a name wins
    };
    for (const Case& c : cases) {
        const ParsedScore a = parse_file("DOVREL 2\n" + c.parts + "\nTRACK A { " + c.body + " }");
        const ParsedScore b = parse_file("DOVREL 2\nTRACK A { " + c.inline_body + " }");
        // Compares whole tracks, but not the whole ParsedScore, because parts_used tells how the
        // score was written.
        EXPECT_EQ(a.tracks, b.tracks) << c.body;
        EXPECT_FALSE(a.parts_used.empty());
    }
}

TEST(ExtendedLanguage, UnknownAndSelfUsingPartsAreErrorsAtTheirPlace) {
    struct Case {
        std::string text, message;
    };
    // Lines and columns count from 1. A cycle is placed at the use that closes it, so a -> b -> a
    // points at the $a inside b. The last row shows that a bad use is refused even in a part that
    // no track plays.
    const Case cases[] = {
        {"DOVREL 2\nTRACK A { C4:q $verse }", "Line 2, column 16: no part is named 'verse'"},
        {"DOVREL 2\nPART a { $a }\nTRACK A { $a }", "Line 2, column 10: part 'a' uses itself (a -> a)"},
        {"DOVREL 2\nPART a { C4:q $b }\nPART b { $a }\nTRACK A { $a }",
         "Line 3, column 10: part 'a' uses itself (a -> b -> a)"},
        // Placed where it is written, before repeat groups were opened.
        {"DOVREL 2\n[R:q] x3\nTRACK A { [C4:q] x4 $x }", "Line 3, column 21: no part is named 'x'"},
        {"DOVREL 2\nPART a { $nope }\nTRACK A { C4:q }", "Line 2, column 10: no part is named 'nope'"},
    };
    for (const Case& c : cases) {
        try {
            parse_file(c.text);
            // Reached when parse_file returns normally; without it, a score that is wrongly
            // accepted would pass unnoticed.
            ADD_FAILURE() << "read: " << c.text;
        } catch (const Error& e) {
            // Compares the beginning of the message, so further text may follow it. A message that
            // is too short still fails, as substr then returns less than c.message.
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << c.text;
        }
    }
}

TEST(ExtendedLanguage, TempoMapAndSwingAreRead) {
    const ParsedScore s = parse_file(
        "DOVREL 2\nBPM 100\nBPM 80 AT 8.5 OVER 4\nBPM 140 AT 2\nTRACK A SWING 60 { C4:q }\n"
        "TRACK B VOL 50 SWING 90 { C4:q }\nTRACK C SWING 10 { C4:q }");
    EXPECT_EQ(s.bpm, 100U);
    ASSERT_EQ(s.tempo_map.size(), 2U);
    // The map is ordered by beat, not by line: the change at 2 is written after the one at 8.5. A
    // change without OVER has length 0, and the plain BPM line sets s.bpm without entering the
    // map.
    EXPECT_EQ(s.tempo_map[0], (TempoChange{2.0, 140, 0.0}));
    EXPECT_EQ(s.tempo_map[1], (TempoChange{8.5, 80, 4.0}));
    EXPECT_EQ(s.tracks[0].swing, 60U);
    EXPECT_EQ(s.tracks[1].swing, 75U);  // held to the range
    EXPECT_EQ(s.tracks[2].swing, 50U);
}

TEST(ExtendedLanguage, LintReportsMalformedForms) {
    struct Case {
        std::string text;
        std::string kind;
        std::size_t line, column;
    };
    // Findings point at the written source. The tie-mismatch rows name the note that carries the
    // tie, not the one after it; option-range names the value 80, not SWING; and the token dropped
    // from part p is placed in the part's body, not at $p.
    const Case cases[] = {
        {"DOVREL 2\nTRACK A { !loud C4:q }", "bad-dynamic", 2, 11},
        {"DOVREL 2\nTRACK A { !v401 C4:q }", "bad-dynamic", 2, 11},
        {"DOVREL 2\nTRACK A { C4:q~~ C4:q }", "repeated-articulation", 2, 15},
        {"DOVREL 2\nTRACK A { C4:q~ D4:q }", "tie-mismatch", 2, 11},
        {"DOVREL 2\nTRACK A { C4:q C4:q~ }", "tie-mismatch", 2, 16},
        {"DOVREL 2\nTRACK A { !p !< C4:q }", "open-hairpin", 2, 14},
        {"DOVREL 2\nTRACK A { $nothing }", "unknown-part", 2, 11},
        {"DOVREL 2\nPART a { $a }\nTRACK A { $a }", "part-cycle", 2, 10},
        {"DOVREL 2\nTRACK A SWING 80 { C4:q }", "option-range", 2, 15},
        {"DOVREL 2\nBPM 90 AT x\nTRACK A { C4:q }", "ignored-tempo", 2, 1},
        {"DOVREL 2\nBPM 90 AT 4 OVER\nTRACK A { C4:q }", "ignored-tempo", 2, 1},
        {"DOVREL 2\nPART { C4:q }\nTRACK A { C4:q }", "ignored-header", 2, 1},
        {"DOVREL 2\nPART p { C4 }\nTRACK A { $p }", "dropped-token", 2, 10},
        {"DOVREL 2\nBPM 90\nBPM 0 AT 2\nTRACK A { C4:w }", "render-refusal", 3, 1},
    };
    for (const Case& c : cases) {
        // Other findings may accompany the expected one, so the loop looks for a single match of
        // kind, line and column, and the full list is printed on failure.
        const std::vector<Diagnostic> found = diagnose_score(c.text);
        bool hit = false;
        for (const Diagnostic& d : found)
            hit = hit || (diagnostic_kind_name(d.kind) == c.kind && d.line == c.line &&
                          d.column == c.column);
        std::string all;
        for (const Diagnostic& d : found)
            all += std::string(diagnostic_kind_name(d.kind)) + " " + std::to_string(d.line) + ":" +
                   std::to_string(d.column) + " " + d.message + "\n";
        EXPECT_TRUE(hit) << c.text << "\n" << all;
    }
    // Well-formed forms draw no finding.
    const std::string clean =
        "DOVREL 2\nBPM 90\nBPM 60 AT 4 OVER 2\nPART riff { C4:e E4:e' }\n"
        "TRACK Lead SWING 60 { !p !< $riff G4:q~ G4:q !f C4:q> R:q }\n"
        "TRACK Bass { C2:h C2:q. R:e R:q }\n";
    // The hairpin runs from !p to !f, the tie joins equal pitches, and both tracks last 5 beats.
    EXPECT_TRUE(diagnose_score(clean).empty());
}

TEST(ExtendedLanguage, ScannerListsEveryFormWithItsSpan) {
    const std::string text =
        "DOVREL 2\nBPM 60 AT 4 OVER 2\nPART riff { C4:e' }\nTRACK Lead SWING 60 { !p !< $riff "
        "C4:q>~ C4:q !v90 }\n";
    const ScoreScan scan = scan_score(text);
    // True if some item of this kind covers exactly the written text. Position is not compared, so
    // "2" may be the version or the length after OVER.
    const auto has = [&](ScanKind kind, std::string_view written) {
        for (const ScanItem& it : scan.items)
            if (it.kind == kind && text.substr(it.begin, it.end - it.begin) == written)
                return true;
        return false;
    };
    EXPECT_TRUE(has(ScanKind::VersionLine, "DOVREL 2"));
    EXPECT_TRUE(has(ScanKind::Keyword, "DOVREL"));
    EXPECT_TRUE(has(ScanKind::Keyword, "AT"));
    EXPECT_TRUE(has(ScanKind::Keyword, "OVER"));
    EXPECT_TRUE(has(ScanKind::Number, "2"));
    EXPECT_TRUE(has(ScanKind::Keyword, "PART"));
    EXPECT_TRUE(has(ScanKind::PartName, "riff"));
    EXPECT_TRUE(has(ScanKind::PartBlock, "PART riff { C4:e' }"));
    EXPECT_TRUE(has(ScanKind::Keyword, "SWING"));
    EXPECT_TRUE(has(ScanKind::Number, "60"));
    EXPECT_TRUE(has(ScanKind::Dynamic, "!p"));
    EXPECT_TRUE(has(ScanKind::Dynamic, "!v90"));
    EXPECT_TRUE(has(ScanKind::Hairpin, "!<"));
    EXPECT_TRUE(has(ScanKind::PartUse, "$riff"));
    EXPECT_TRUE(has(ScanKind::Articulation, ">"));
    EXPECT_TRUE(has(ScanKind::Articulation, "~"));
    EXPECT_TRUE(has(ScanKind::Articulation, "'"));
    EXPECT_TRUE(has(ScanKind::Duration, "q"));
    // Version line, tempo change and part block must not also be listed as text between blocks.
    for (const ScanItem& it : scan.items)
        EXPECT_NE(it.kind, ScanKind::IgnoredText) << text.substr(it.begin, it.end - it.begin);

    // The editor colours them: the same kinds at the same bytes.
    std::vector<ScanKind> kinds;
    for (const ScoreSpan& sp : score_spans(text)) kinds.push_back(sp.kind);
    for (ScanKind k : {ScanKind::Dynamic, ScanKind::Hairpin, ScanKind::Articulation,
                       ScanKind::PartUse, ScanKind::PartName})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end());
}

TEST(ExtendedLanguage, PreviewKeepsThePartsBeforeTheFirstTrack) {
    const std::string text =
        "DOVREL 2\nPART a { C4:q }\nPART b {\n  D4:q\n}\nTRACK Lead {\n  $a $b\n}\nTRACK Bass { C2:h }\n";
    // The cut ends right after the closing brace of the first TRACK. Braces of the parts before it
    // must not end the cut, or $a and $b would have no track to play in.
    EXPECT_EQ(preview_cut(text),
              "DOVREL 2\nPART a { C4:q }\nPART b {\n  D4:q\n}\nTRACK Lead {\n  $a $b\n}");
    // The cut text must read by itself: had a part been lost, parse_file would throw for an
    // unknown part.
    EXPECT_EQ(parse_file(preview_cut(text)).tracks.size(), 1U);
    // A plain score is cut at the end of its first block.
    EXPECT_EQ(preview_cut("BPM 90\nTRACK A {\n C4:q\n}\nTRACK B { C4:q }"),
              "BPM 90\nTRACK A {\n C4:q\n}");
}

// Random DOVREL 2 texts of well-formed and malformed pieces: the scan stays within the text,
// and the reader refuses a score exactly when lint reports an error that ends the reading.
TEST(ExtendedLanguage, ReaderAndLintAgreeOnRandomScores) {
    // Braces and brackets are separate pieces, so blocks and groups may stay open or close twice.
    // Parts p and q can be missing, defined twice or use each other, and $zz never has a
    // definition.
    static const char* const PIECES[] = {
        "TRACK A ", "TRACK Beat ", "PART p ", "PART q ", "PART ", "{ ", " }", "SWING 60 ",
        "SWING 99 ", "VOL 50 ", "C4:q ", "C4:q~ ", "C4:e' ", "K:e> ", "R:q~ ", "C4:q>~' ",
        "C4:q~~ ", "!p ", "!fff ", "!v120 ", "!v999 ", "!x ", "!< ", "!> ", "$p ", "$q ",
        "$zz ", "[", "] x2 ", "\n", "BPM 90\n", "BPM 60 AT 4\n", "BPM 70 AT 2 OVER 3\n",
        "BPM 0 AT 1\n", "BPM 80 AT x\n", "# note\n", "E4,G4:h~ ", "G4,E4:h ",
    };
    // The fixed seed and the plain % instead of a library distribution give the same 2000 texts on
    // every platform, so a failure can be repeated.
    std::mt19937 rng(23);
    for (int round = 0; round < 2000; ++round) {
        std::string text = "DOVREL 2\n";
        const int n = static_cast<int>(rng() % 30);
        for (int k = 0; k < n; ++k) text += PIECES[rng() % std::size(PIECES)];
        SCOPED_TRACE(text);
        const ScoreScan scan = scan_score(text);
        for (const ScanItem& it : scan.items) {
            // Together with the next check this keeps both ends inside the text; an empty item is
            // allowed.
            ASSERT_LE(it.begin, it.end);
            ASSERT_LE(it.end, text.size());
        }
        for (const ScoreSpan& sp : score_spans(text))
            ASSERT_LE(static_cast<std::size_t>(sp.start + sp.length), text.size());
        bool reads = true;
        try {
            parse_file(text);
        } catch (const Error&) {
            reads = false;
        }
        // These three kinds must match a thrown Error. Others, such as a malformed dynamic, must
        // leave the score readable, so a reader that became stricter than lint fails here just as
        // a laxer one does.
        bool ends_reading = false;
        for (const Diagnostic& d : diagnose_score(text))
            ends_reading |= d.kind == DiagnosticKind::ParseFailure ||
                            d.kind == DiagnosticKind::UnknownPart ||
                            d.kind == DiagnosticKind::PartCycle;
        EXPECT_EQ(reads, !ends_reading);
    }
}

}  // namespace
}  // namespace dovrel::test
