// Whole scores: tempo statements, track blocks and their options, comments, repeat groups in
// context, the Unicode rules of the reader, the two faults that end a parse, and the reference
// text read as a score.

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "score/repeats.hpp"
#include "score/score.hpp"

namespace dovrel {
namespace {

// Seventeen significant digits tell any two different finite doubles apart, so comparing the
// printed text is as strict as comparing the values. That is why 0.2 appears as
// 0.20000000000000001 in the tables below, while 1.0 prints as plain 1. The longest finite output
// has 24 characters, so 32 bytes leave room.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// A compact picture of a parse: "bpm=N" then per track " name(vol,lpf,rev)[names/beats ...]";
// chords list their names joined by ",". Options come from the events (an empty track shows
// "()"). Frequencies are checked by the token and note tests and by ChecksEveryField below.
std::string summary(const ParsedScore& score) {
    std::string out = "bpm=" + std::to_string(score.bpm);
    for (const Track& t : score.tracks) {
        out += " " + t.name + "(";
        // The options are taken from the first event alone, so a later event with other values
        // would not show here. The check also keeps front() from being called on an empty vector.
        if (!t.events.empty()) {
            const NoteEvent& e = t.events.front();
            out += num(e.vol) + "," + num(e.lpf) + "," + num(e.rev_amt);
        }
        out += ")[";
        for (std::size_t i = 0; i < t.events.size(); ++i) {
            const NoteEvent& e = t.events[i];
            if (i) out += " ";
            for (std::size_t k = 0; k < e.names.size(); ++k) out += (k ? "," : "") + e.names[k];
            out += "/" + num(e.beats);
        }
        out += "]";
    }
    return out;
}

// Literals are split where a letter or digit after a hex escape would otherwise be read as part of
// it: "\x1dBPM" would take the B as a third hex digit. Both fields are C strings, so a case cannot
// hold a NUL byte.
struct ScoreCase {
    const char* text;
    const char* expected;
};

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong row, and the
// trace names the score. An exception from parse_file leaves the loop, and the rows after it are
// not tried.
void run_cases(const ScoreCase* begin, const ScoreCase* end) {
    for (const ScoreCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->text);
        EXPECT_EQ(summary(parse_file(c->text)), c->expected);
    }
}

// A tempo statement has to fill its line apart from whitespace; otherwise it is ignored and 120
// stays, and the last valid one wins. Lines are judged after groups are expanded and blocks cut
// out, so "BP TRACK A { C4:q }M 90" leaves "BP M 90", which is no tempo, while "BPTRACK A { C4:q
// }M 90" leaves "BPM 90".
TEST(ParseFile, TempoStatements) {
    const ScoreCase cases[] = {
        {"", "bpm=120"},
        {"bpm 90", "bpm=90"},
        {"  BPM\t90  ", "bpm=90"},
        {"BPM 90\nBPM 100", "bpm=100"},
        {"BPM 86.5", "bpm=120"},
        {"BPM: 86", "bpm=120"},
        {"BPM 86 # slow", "bpm=120"},
        {"BPM90", "bpm=120"},
        {"BPM 0", "bpm=0"},
        {"BPM 0090", "bpm=90"},
        {"BPM 99999999999999999999999999999999", "bpm=18446744073709551615"},  // saturates
        {"TRACK A {\nBPM 90\n}", "bpm=120 A()[]"},  // inside a body: two dropped tokens
        {"TRACK Sub-Bass {\nBPM 90\n}", "bpm=90"},  // that header forms no block
        {"BPM 90 TRACK A { C4:q }", "bpm=90 A(1,1,0)[C4/1]"},
        {"TRACK A { C4:q } BPM 90", "bpm=90 A(1,1,0)[C4/1]"},
        {"BP TRACK A { C4:q }M 90", "bpm=120 A(1,1,0)[C4/1]"},
        {"BPTRACK A { C4:q }M 90", "bpm=90 A(1,1,0)[C4/1]"},  // cutting the block joins the line
        {"BPM 80\rBPM 90", "bpm=90"},
        {"BPM 80\r\nBPM 90\r\n", "bpm=90"},
        {"BPM 80\xC2\x85"
         "BPM\xC2\xA0"
         "90",
         "bpm=90"},  // NEL breaks the line, NBSP is whitespace
        {"BPM 80\x1d"
         "BPM 90",
         "bpm=90"},
        {"BPM 80\xE2\x80\xA9"
         "BPM 90\xE2\x80\xA8",
         "bpm=90"},
        {"BPM 80 \x1f", "bpm=120"},  // U+001F is no whitespace
        {"[BPM 95] x1", "bpm=95"},
        {"bPm\x0b"
         "77",
         "bpm=120"},  // VT breaks the line
    };
    run_cases(std::begin(cases), std::end(cases));
}

// VOL is a percentage (50 gives 0.5, 150 gives 1.5 with no upper clamp); LPF and REVERB are taken
// as written, and the defaults are 1, 1 and 0. A header that does not fit is skipped without an
// error, and the search goes on inside it, as "TRACK A-B { TRACK C" shows. Blocks are found before
// comments are removed, so a "}" in a comment closes the body. A repeated name keeps its first
// position but takes the last block's events.
TEST(ParseFile, TrackHeaders) {
    const ScoreCase cases[] = {
        {"TRACK Lead { C4:q }", "bpm=120 Lead(1,1,0)[C4/1]"},
        {"track lead vol 50 lpf .5 reverb 1 {c4:q}", "bpm=120 lead(0.5,0.5,1)[C4/1]"},
        {"TRACK A\nVOL 50\nLPF 0.2\n{\nC4:q\n}", "bpm=120 A(0.5,0.20000000000000001,0)[C4/1]"},
        {"TRACK A{C4:q}", "bpm=120 A(1,1,0)[C4/1]"},
        {"TRACK A VOL 150 { C4:q }", "bpm=120 A(1.5,1,0)[C4/1]"},
        {"TRACK A VOL 0 { C4:q }", "bpm=120 A(0,1,0)[C4/1]"},
        {"TRACK A LPF 5 { C4:q }", "bpm=120 A(1,5,0)[C4/1]"},
        {"TRACK A LPF 1. { C4:q }", "bpm=120 A(1,1,0)[C4/1]"},
        {"TRACK A LPF 00.5 { C4:q }", "bpm=120 A(1,0.5,0)[C4/1]"},
        {"TRACK A REVERB 0.25 { C4:q }", "bpm=120 A(1,1,0.25)[C4/1]"},
        {"TRACK A VOL 1"
         "000000000000000000000000000000000000000000000000 { C4:q }",
         "bpm=120 A(9.9999999999999999e+45,1,0)[C4/1]"},  // read whole (1e48 / 100), never wrapped
        {"TRACK A VOL 60 LPF 0.4 REVERB 0.3 {\nC4:q\n}",
         "bpm=120 A(0.59999999999999998,0.40000000000000002,0.29999999999999999)[C4/1]"},
        {"TRACK Pad LPF 0.3 VOL 50 { C4:q }", "bpm=120"},  // options out of order
        {"TRACK A VOL 50 VOL 60 { C4:q }", "bpm=120"},     // an option twice
        {"TRACK A VOL 50.5 { C4:q }", "bpm=120"},
        {"TRACK A VOL { C4:q }", "bpm=120"},
        {"TRACK A VOL50 { C4:q }", "bpm=120"},
        {"TRACK A VOL -5 { C4:q }", "bpm=120"},
        {"TRACK A LPF +1 { C4:q }", "bpm=120"},
        {"TRACK My Lead { C4:q }", "bpm=120"},
        {"TRACK Sub-Bass { C2:w }", "bpm=120"},
        {"TRACK A.B { C2:w }", "bpm=120"},
        {"TRACK A fast { C4:q }", "bpm=120"},
        {"TRACKA { C4:q }", "bpm=120"},
        {"TRACK A {}", "bpm=120"},
        {"TRACK A { C4:q", "bpm=120"},  // never closed
        {"TRACK A { }", "bpm=120 A()[]"},
        {"TRACKS A { C4:q }", "bpm=120"},
        {"TRACK TRACK A { C4:q }", "bpm=120 A(1,1,0)[C4/1]"},
        {"SOUNDTRACK X { C4:q }", "bpm=120 X(1,1,0)[C4/1]"},
        {"# TRACK Old { C4:q }", "bpm=120 Old(1,1,0)[C4/1]"},
        {"TRACK A-B { TRACK C { D4:q } }", "bpm=120 C(1,1,0)[D4/1]"},
        {"TRACK A {C4:q} TRACK B {D4:q} TRACK A {E4:q}", "bpm=120 A(1,1,0)[E4/1] B(1,1,0)[D4/1]"},
        {"TRACK A {C4:q} TRACK a {D4:q}", "bpm=120 A(1,1,0)[C4/1] a(1,1,0)[D4/1]"},
        {"TRACK A {C4:q} TRACK B {D4:q} TRACK A { }", "bpm=120 A()[] B(1,1,0)[D4/1]"},
        {"[TRACK A { C4:q }] x2", "bpm=120 A(1,1,0)[C4/1]"},
        {"TRACK A { C4:q { D4:q }", "bpm=120 A(1,1,0)[C4/1 D4/1]"},
        {"TRACK A { C4:q # note } D4:q }", "bpm=120 A(1,1,0)[C4/1]"},
        {"Track_1 TRACK x_Y_9 {R:q}", "bpm=120 x_Y_9(1,1,0)[R/1]"},
    };
    run_cases(std::begin(cases), std::end(cases));
}

// Track names accept letters and decimal digits of other scripts, whereas option numbers do not.
// Keywords match by case folding, not by likeness: the Kelvin sign equals k, but o with an umlaut
// is not o. Non-ASCII text is written as UTF-8 bytes, so the cases do not depend on the encoding
// of the source.
TEST(ParseFile, UnicodeNamesWhitespaceAndKeywords) {
    const ScoreCase cases[] = {
        {"TRACK Caf\xC3\xA9_\xD9\xA3 { C4:q }",
         "bpm=120 Caf\xC3\xA9_\xD9\xA3(1,1,0)[C4/1]"},  // letters, Arabic-Indic digit
        {"TRACK \xE9\x9F\xB3\xE6\xA5\xBD { C4:q }",
         "bpm=120 \xE9\x9F\xB3\xE6\xA5\xBD(1,1,0)[C4/1]"},
        {"TRACK A\xE2\x80\x94"
         "B { C4:q }",
         "bpm=120"},                                 // an em dash is no name character
        {"TRACK \xE2\x85\xA0 { C4:q }", "bpm=120"},  // Roman numeral one is no decimal digit
        {"TRAC\xE2\x84\xAA A { C4:q }", "bpm=120 A(1,1,0)[C4/1]"},  // Kelvin sign folds to k
        {"TRACK A v\xC3\xB6l 5 { C4:q }", "bpm=120"},
        {"TRACK\xE3\x80\x80"
         "A\xE2\x80\xA8VOL\xC2\xA0"
         "50{\xC2\x85"
         "C4:q\xE2\x80\x89"
         "D4:q}",
         "bpm=120 A(0.5,1,0)[C4/1 D4/1]"},
        {"TRACK A { C4:q \xFF D4:q }",
         "bpm=120 A(1,1,0)[C4/1 D4/1]"},  // a stray byte is a dropped token
        {"TRACK A\xFF { C4:q }", "bpm=120"},
        {"TRACK A VOL \xD9\xA5\xD9\xA0 { C4:q }", "bpm=120"},  // numbers take ASCII digits only
    };
    run_cases(std::begin(cases), std::end(cases));
}

// Groups are expanded before comments are stripped. In "[C4:q # hold] x2 D4:q" the comment of the
// first copy does not hide the second copy, but that of the last copy swallows D4:q. Only a
// lower-case x repeats: with X2 the brackets stay in the tokens, so "[C4:q" is dropped and "D4:h]"
// is kept with 1 beat instead of the 2 of a plain h.
TEST(ParseFile, CommentsAndRepeatGroupsInBodies) {
    const ScoreCase cases[] = {
        {"TRACK A {\nC4:q # D4:q\nE4:q\n}", "bpm=120 A(1,1,0)[C4/1 E4/1]"},
        {"TRACK A {\n#C4:q\nD4:q\n}", "bpm=120 A(1,1,0)[D4/1]"},
        {"TRACK A { F#5:h #x G4:q }", "bpm=120 A(1,1,0)[F#5/2]"},
        {"TRACK A { C4:q # x\rD4:q # y\r\nE4:q # z\x0c"
         "F4:q }",
         "bpm=120 A(1,1,0)[C4/1 D4/1 E4/1 F4/1]"},
        {"TRACK A { C4:q # x\xE2\x80\xA8"
         "D4:q # y\x1e"
         "E4:q }",
         "bpm=120 A(1,1,0)[C4/1 D4/1 E4/1]"},
        {"TRACK A { C4:q # x\xE2\x80\x83"
         "D4:q }",
         "bpm=120 A(1,1,0)[C4/1]"},  // em space breaks no line
        {"TRACK A { [C4:q D4:q] x2 }", "bpm=120 A(1,1,0)[C4/1 D4/1 C4/1 D4/1]"},
        {"TRACK A { [C4:q]x3 }", "bpm=120 A(1,1,0)[C4/1 C4/1 C4/1]"},
        {"TRACK A {\n[C4:q]\n x\n 2\n}", "bpm=120 A(1,1,0)[C4/1 C4/1]"},
        {"TRACK A { [C4:q] x0 D4:q }", "bpm=120 A(1,1,0)[D4/1]"},
        {"TRACK A { [[C4:q] x2 D4:q] x3 }",
         "bpm=120 A(1,1,0)[C4/1 C4/1 D4/1 C4/1 C4/1 D4/1 C4/1 C4/1 D4/1]"},
        {"TRACK A { [C4:q] X3 }", "bpm=120 A()[]"},
        {"TRACK A { [C4:q D4:h] X2 }", "bpm=120 A(1,1,0)[D4/1]"},
        {"TRACK A { [] x3 }", "bpm=120 A()[]"},
        {"TRACK A { [C4:q # hold] x2 D4:q }", "bpm=120 A(1,1,0)[C4/1 C4/1]"},
        {"TRACK A { K:q S:e K,S:q R:h }", "bpm=120 A(1,1,0)[K/1 S/0.5 K,S/1 R/2]"},
        {"TRACK A { C4:q C4 :q ,:q R4:q C4:q.3 }", "bpm=120 A(1,1,0)[C4/1 C4/1]"},
    };
    run_cases(std::begin(cases), std::end(cases));
}

TEST(ParseFile, ChecksEveryFieldOfAnEvent) {
    // The dotted half lasts 2 * 1.5 = 3 beats and the triplet eighth 0.5 * 2/3. K adds a name but
    // no frequency, so names and freqs can differ in length.
    const ParsedScore s =
        parse_file("BPM 86\nTRACK Keys VOL 25 LPF 0.5 REVERB 2 { C4,E4,G4:h. K,A4:e3 }");
    ASSERT_EQ(s.tracks.size(), 1u);
    const std::vector<NoteEvent> expected = {
        {{261.6255653005986, 329.6275569128699, 391.99543598174927},
         3.0,
         {"C4", "E4", "G4"},
         0.25,
         0.5,
         2.0},
        {{440.0}, 0.5 * 0.6666666666666666, {"K", "A4"}, 0.25, 0.5, 2.0},
    };
    EXPECT_EQ(s.bpm, 86u);
    EXPECT_EQ(s.tracks[0].name, "Keys");
    // This compares doubles exactly, with no tolerance, so the literals above must carry enough
    // digits to give the very same values.
    EXPECT_EQ(s.tracks[0].events, expected);
    // Comparing addresses shows that find points at the element inside the score, not at a copy.
    EXPECT_EQ(s.find("Keys"), &s.tracks[0]);
}

// Passes only when parse_file throws an Error of the given kind whose message contains the needle.
// The trace is cut to 200 characters because some callers pass scores as long as the note limit.
void expect_fatal(const std::string& text, ErrorKind kind, const std::string& needle) {
    SCOPED_TRACE(text.substr(0, 200));
    try {
        parse_file(text);
        ADD_FAILURE() << "parse accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), kind);
        EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
    }
}

// Steps are counted (tokens plus the commas inside them) over all blocks before any is read:
// one past the limit fails whichever way it is written, while ignored text costs nothing.
TEST(ParseFile, ScoresPastTheNoteLimitFailBeforeTheyAreRead) {
    const std::string n = std::to_string(MAX_SCORE_NOTES);
    const std::string past = std::to_string(MAX_SCORE_NOTES + 1);
    // The cases built from this need an even limit: 10 gives 5 + 5 + 1 = 11 steps, one too many,
    // but 11 would also give 11, which is still allowed.
    const std::string half = std::to_string(MAX_SCORE_NOTES / 2);
    // The whole chord is a single token with MAX_SCORE_NOTES commas, so it counts as the limit
    // plus one without any repeat group.
    const std::string chord = [] {
        std::string c = "TRACK A { ";
        for (std::size_t i = 0; i < MAX_SCORE_NOTES; ++i) c += "C4,";
        return c + "C4:q }";
    }();
    const std::string too_large[] = {
        "TRACK A { [R:x] x" + past + " }",
        "TRACK A { [R:x] x" + half + " }\nTRACK B { [R:x] x" + half + " R:x }",
        // A later block of the same name replaces the events, but both are read.
        "TRACK A { [R:x] x" + half + " }\nTRACK A { [R:x] x" + half + " C4:q }",
        chord,
        "TRACK A { [bogus] x" + past + " }",  // dropped tokens are counted as well
    };
    for (const std::string& score : too_large) {
        SCOPED_TRACE(score.substr(0, 80));
        expect_fatal(score, ErrorKind::Range, "Score too large");
        // The same message must also state the limit itself, hence a second parse with the number
        // as the needle.
        expect_fatal(score, ErrorKind::Range, n);
    }
    // Comments inside a body and text outside the blocks are not counted.
    const ParsedScore ok = parse_file("TRACK A { C4:q # " + std::string(MAX_SCORE_NOTES + 1, ',') +
                                      "\n D4:q }\n[x:y] x" + past);
    ASSERT_EQ(ok.tracks.size(), 1u);
    EXPECT_EQ(ok.tracks[0].events.size(), 2u);
}

TEST(ParseFile, OnlyTheTwoNamedFaultsEndAParse) {
    expect_fatal("TRACK A LPF 1.2.3 { C4:q }", ErrorKind::InvalidValue, "1.2.3");
    expect_fatal("TRACK A REVERB . { C4:q }", ErrorKind::InvalidValue, "REVERB");
    expect_fatal("TRACK A { C4:q }\nTRACK B LPF .. { C4:q }", ErrorKind::InvalidValue, "track B");
    expect_fatal("TRACK A { C4:q A1028:q }", ErrorKind::Range, "A1028");
    expect_fatal("TRACK A { K,A1028:w }", ErrorKind::Range, "A1028");
    // Expansion has a size limit of its own: 16 characters repeated 99999999999 times would need
    // about 1.6 TB.
    expect_fatal("[TRACK A { C4:q }] x99999999999", ErrorKind::Range, "MiB");

    // Not a block, so never converted; tokens of a dropped kind never fail the parse.
    EXPECT_EQ(summary(parse_file("TRACK A LPF 1.2.3 VOL 5 { C4:q }")), "bpm=120");
    EXPECT_EQ(summary(parse_file("A1028:q")), "bpm=120");
    // Infinite and zero frequencies pass through.
    const ParsedScore s = parse_file("TRACK A { C1028:q C-2000:q }");
    ASSERT_EQ(s.tracks.at(0).events.size(), 2u);
    // A1028 needs the factor 2^1024, which no double holds, and fails. C1028 lies nine semitones
    // lower, so its factor 2^1023.25 still fits, and only the product with 440 becomes infinite.
    EXPECT_EQ(s.tracks[0].events[0].freqs.at(0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(s.tracks[0].events[1].freqs.at(0), 0.0);
}

TEST(LanguageRef, IsTheTwentyThreeLineSummary) {
    const std::string ref(LANGUAGE_REF);
    ASSERT_FALSE(ref.empty());
    // The loop below stores a line when it meets its newline, so text after the last newline would
    // go uncounted without this check.
    EXPECT_EQ(ref.back(), '\n');
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < ref.size(); ++i)
        if (ref[i] == '\n') {
            lines.push_back(ref.substr(start, i - start));
            start = i + 1;
        }
    ASSERT_EQ(lines.size(), 23u);
    EXPECT_EQ(lines[0], "DOVREL REFERENCE");
    std::string rule;
    // U+2500 takes three bytes in UTF-8, so the rule is 48 bytes long but 16 characters wide, the
    // same as the heading above it.
    for (int i = 0; i < 16; ++i) rule += "\xE2\x94\x80";
    EXPECT_EQ(lines[1], rule);
    for (int i : {3, 8, 17}) EXPECT_EQ(lines[i], "") << i;
    // The keyword column is ten characters wide.
    for (int i = 10; i <= 16; ++i) {
        EXPECT_EQ(lines[i].substr(10, 2), "- ") << lines[i];
        EXPECT_EQ(lines[i][0], '\'');
    }
    EXPECT_EQ(lines[21], "  [C4,E4,G4:w] x4");
}

// The explanatory lines of the reference must stay inert when parsed: any that formed a block or a
// tempo line could change the single track or the 86 expected here. The x4 group gives four equal
// chords of 4 beats each.
TEST(LanguageRef, ReadsAsTheExampleScore) {
    const ParsedScore s = parse_file(LANGUAGE_REF);
    EXPECT_EQ(s.bpm, 86u);
    ASSERT_EQ(s.tracks.size(), 1u);
    EXPECT_EQ(s.tracks[0].name, "RhodesEP");
    const NoteEvent chord{{261.6255653005986, 329.6275569128699, 391.99543598174927},
                          4.0,
                          {"C4", "E4", "G4"},
                          0.6,
                          0.4,
                          0.0};
    EXPECT_EQ(s.tracks[0].events, std::vector<NoteEvent>(4, chord));
}

// Threads only read score and expected, and each writes its own slot of equal. The slots are ints
// because neighbouring elements of a vector<bool> may share storage and would race. An exception
// escaping a thread would end the whole test program.
TEST(ParseFile, SeveralThreadsAtOnceGetTheSameResult) {
    std::string score =
        std::string(LANGUAGE_REF) + "TRACK Caf\xC3\xA9 { [k,Bb2:e F#9:s C-1:q] x50 }\n";
    const ParsedScore expected = parse_file(score);
    std::vector<int> equal(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            int same = 0;
            // The comparison binds tighter than +=, so each equal parse adds 1 and a full match
            // ends at 50.
            for (int i = 0; i < 50; ++i) same += parse_file(score) == expected;
            equal[static_cast<std::size_t>(t)] = same;
        });
    // All threads must be joined before equal is read, since the join is what makes their writes
    // visible here.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(equal, std::vector<int>(4, 50));
    // Three tokens repeated 50 times make 150 events, which shows that the threads compared a
    // fully read score and not an empty one.
    EXPECT_EQ(expected.tracks.at(1).events.size(), 150u);
}

}  // namespace
}  // namespace dovrel
