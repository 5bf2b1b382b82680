// Note names to frequencies: letters, accidentals across octave borders, octave texts, and the
// extremes of the formula.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/error.hpp"
#include "score/score.hpp"

namespace dovrel {
namespace {

struct FreqCase {
    const char* name;
    double hz;
};

TEST(NoteToFreq, NamesGiveTheirEqualTemperedFrequency) {
    const FreqCase cases[] = {
        {"A4", 440.0},
        {"a4", 440.0},
        {"A5", 880.0},
        {"A3", 220.0},
        {"C4", 261.6255653005986},
        {"c4", 261.6255653005986},
        {"bb3", 233.08188075904496},  // lower-case b after the letter is a flat
        {"Bb3", 233.08188075904496},
        {"BB3", 493.8833012561241},  // upper-case B is no flat; octave text "B3" means octave 4
        {"F#5", 739.9888454232688},
        {"Cb4", 246.94165062806206},  // flats and sharps cross octave borders
        {"B#3", 261.6255653005986},
        {"E#4", 349.2282314330039},
        {"Fb4", 329.6275569128699},
        {"C", 261.6255653005986},  // no octave text: octave 4
        {"C04", 261.6255653005986},
        {"C4.5", 261.6255653005986},  // anything but a plain number means octave 4
        {"C+1", 261.6255653005986},
        {"C-", 261.6255653005986},
        {"C--", 261.6255653005986},
        {"C--x", 261.6255653005986},
        {"C5:q", 261.6255653005986},
        {"C-1", 8.175798915643707},
        {"C-2000", 0.0},
        {"C-99999999999999999999999999999999999999999", 0.0},  // saturates, never wraps
        {"C1028", std::numeric_limits<double>::infinity()},
        {"G#1027", std::numeric_limits<double>::infinity()},
        {"Ab1028", std::numeric_limits<double>::infinity()},  // just below the overflow bound
    };
    for (const FreqCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(note_to_freq(c.name), c.hz);
    }
}

TEST(NoteToFreq, OctavesDoubleTheFrequency) {
    for (const char* letter : {"C", "D", "E", "F", "G", "A", "B", "F#", "Bb"}) {
        for (int octave = 0; octave < 9; ++octave) {
            const double low = note_to_freq(std::string(letter) + std::to_string(octave));
            const double high = note_to_freq(std::string(letter) + std::to_string(octave + 1));
            EXPECT_NEAR(high / low, 2.0, 1e-12) << letter << octave;
        }
    }
}

struct FaultCase {
    const char* name;
    ErrorKind kind;
    const char* message;  // empty: any message
};

TEST(NoteToFreq, MalformedNamesAndOverflowFail) {
    const FaultCase cases[] = {
        {"H4", ErrorKind::InvalidValue, "Invalid note letter: H"},
        {"r4", ErrorKind::InvalidValue, "Invalid note letter: R"},
        {"K4", ErrorKind::InvalidValue, "Invalid note letter: K"},
        {"S2", ErrorKind::InvalidValue, "Invalid note letter: S"},
        {"[C4", ErrorKind::InvalidValue, "Invalid note letter: ["},
        {"\xC3\x9F"
         "4",
         ErrorKind::InvalidValue, "Invalid note letter: SS"},  // sharp s upper-cases to SS
        {"", ErrorKind::InvalidValue, ""},
        {"C--1", ErrorKind::InvalidValue, ""},
        {"A1028", ErrorKind::Range, ""},  // 2^1024 overflows a double
        {"B1028", ErrorKind::Range, ""},
        {"C99999999999999999999999999999999999999999", ErrorKind::Range, ""},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            note_to_freq(c.name);
            ADD_FAILURE() << "no failure";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind);
            if (*c.message) {
                EXPECT_STREQ(e.what(), c.message);
            }
            EXPECT_NE(std::string(e.what()), "");
        }
    }
}

}  // namespace
}  // namespace dovrel
