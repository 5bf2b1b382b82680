// Tokens: the duration part, rests, drum hits, chords and the tokens that are dropped.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.hpp"
#include "score/score.hpp"

namespace dovrel {
namespace {

// Equal temperament around A4 = 440 Hz: C4 lies nine semitones below, so 440 * 2^(-9/12) = 261.63.
// All digits matter, since the tests compare doubles with exact equality.
constexpr double C4 = 261.6255653005986;
constexpr double E4 = 329.6275569128699;
constexpr double G4 = 391.99543598174927;

// The two lists can differ in length: names has an entry for every part of the token, upper-cased
// and in written order, while freqs has one for pitched notes only. "K,C4:q" gives two names and
// one frequency, and a lone rest or drum gives an empty freqs.
struct TokenCase {
    const char* token;
    std::vector<double> freqs;
    double beats;
    std::vector<std::string> names;
};

TEST(ParseToken, ReadsNotesChordsRestsAndDrums) {
    const TokenCase cases[] = {
        {"A4:h", {440.0}, 2.0, {"A4"}},
        {"C4:q", {C4}, 1.0, {"C4"}},
        {"c4:q", {C4}, 1.0, {"C4"}},
        {"bb3:q", {233.08188075904496}, 1.0, {"BB3"}},
        {"Bb3:e", {233.08188075904496}, 0.5, {"BB3"}},
        {"F#5:h", {739.9888454232688}, 2.0, {"F#5"}},
        {"C5:q:h", {C4}, 2.0, {"C5:Q"}},  // split at the last colon; "5:q" is no octave
        {"C4:q#x", {C4}, 1.0, {"C4"}},
        {"R:q", {}, 1.0, {"R"}},
        {"r:e", {}, 0.5, {"R"}},
        {"K:q", {}, 1.0, {"K"}},
        {"k,s:e", {}, 0.5, {"K", "S"}},
        {"K,C4:q", {C4}, 1.0, {"K", "C4"}},
        {"C4,E4,G4:q", {C4, E4, G4}, 1.0, {"C4", "E4", "G4"}},
        {"C4,C4:q", {C4, C4}, 1.0, {"C4", "C4"}},
        {"G4,k,E4:s", {G4, E4}, 0.25, {"G4", "K", "E4"}},
        {"\xC5\xBF:q", {}, 1.0, {"S"}},  // long s upper-cases to S: a snare
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.token);
        const TokenResult r = parse_token(c.token);
        EXPECT_EQ(r.freqs, c.freqs);
        EXPECT_EQ(r.beats, c.beats);
        EXPECT_EQ(r.names, c.names);
    }
}

// A mark's letter gives the base length, a dot multiplies it by 1.5 and a 3 by 2/3, each once at
// most and wherever it stands. So "w.." is 4 * 1.5 = 6 and "q.3" is 1 * 1.5 * 2/3 = 1. A mark with
// no known length letter, or an empty one, counts as a quarter note.
TEST(ParseToken, DurationMarksAndKeys) {
    const struct {
        const char* duration;
        double beats;
    } cases[] = {
        {"w", 4.0},
        {"h", 2.0},
        {"q", 1.0},
        {"e", 0.5},
        {"s", 0.25},
        {"t", 0.125},
        {"x", 0.0625},
        {"", 1.0},
        {"Q", 1.0},
        {"z", 1.0},
        {"qq", 1.0},
        {"\xC3\xA9", 1.0},
        {"q.", 1.5},
        {".q", 1.5},
        {".", 1.5},
        {"w..", 6.0},
        {"t.", 0.1875},
        {"q3", 0.6666666666666666},
        {"3q", 0.6666666666666666},
        {"q33", 0.6666666666666666},
        {"3", 0.6666666666666666},
        {"q.3", 1.0},
        {"h3", 1.3333333333333333},
        {"e3", 0.3333333333333333},
    };
    for (const auto& c : cases) {
        const std::string token = std::string("C4:") + c.duration;
        SCOPED_TRACE(token);
        EXPECT_EQ(parse_token(token).beats, c.beats);
    }
}

// R and drum letters have their meaning only as a whole part, and R only as the whole token;
// elsewhere they are read as note letters and refused.
TEST(ParseToken, MalformedTokensFailWithInvalidValue) {
    const struct {
        const char* token;
        const char* message;  // empty: any message
    } cases[] = {
        {"C4", "Missing duration in token: C4"},
        {"{", "Missing duration in token: {"},
        {"R,C4:q", "Invalid note letter: R"},  // a rest inside a chord
        {"R4:q", "Invalid note letter: R"},
        {"K4:q", "Invalid note letter: K"},
        {"[C4:q", "Invalid note letter: ["},
        {"C4,X4:q", "Invalid note letter: X"},  // no partial chord
        {":q", ""},
        {"C4,,E4:q", ""},
        {"C4,:q", ""},
        {"C--1:q", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        try {
            parse_token(c.token);
            // Records the failure without leaving the test, so the remaining tokens are still
            // tried.
            ADD_FAILURE() << "token accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
            if (*c.message) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
}

// Each octave doubles the frequency, so A1028 would be 440 * 2^1024, beyond the largest double.
// The valid C4 in front shows that one overflowing note fails the whole chord, and with a
// different kind than malformed text.
TEST(ParseToken, OverflowingNoteIsARangeFailure) {
    try {
        parse_token("C4,A1028:q");
        FAIL() << "token accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Range);
    }
}

}  // namespace
}  // namespace dovrel
