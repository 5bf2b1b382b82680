/*
 * Joins randomly drawn fragments into one text with no grammar between them, so that sound blocks,
 * broken ones and tokens run together all turn up. The caller owns the generator, and its state
 * alone decides the text: a fixed seed gives the same run of scores each time, and successive
 * calls continue that run.
 */
#pragma once
// Random score texts built from the pieces of the language, faults included: headers that fit
// and that do not, braces, brackets with and without counts, good and bad tokens, comments,
// tempo lines, line breaks of every kind and characters beyond ASCII.

#include <iterator>
#include <random>
#include <string>

namespace dovrel::test {

inline std::string random_score(std::mt19937& rng) {
    // Adding, removing or reordering pieces changes the texts every seed yields. Spaces are part
    // of some pieces and absent from others, so neighbours may merge: "C4:q" then "3" gives
    // "C4:q3". Multi-byte characters are kept whole, so the joined text stays valid UTF-8.
    static const char* const PIECES[] = {"TRACK ",
                                         "A",
                                         "Sub-Bass",
                                         " VOL 50",
                                         " LPF 0.5",
                                         " REVERB .",
                                         " VOL50",
                                         "{",
                                         "}",
                                         "{ ",
                                         " }",
                                         "[",
                                         "]",
                                         " x2",
                                         " X2",
                                         "x0",
                                         "C4:q",
                                         "X4:q",
                                         "R,C4:q",
                                         ":q",
                                         "C4:z",
                                         "q]",
                                         "# ",
                                         "\n",
                                         "\r\n",
                                         " ",
                                         "  ",
                                         "BPM 90",
                                         "BPM 9.5",
                                         "\xC3\xA9",
                                         "\xE2\x80\xA8",
                                         "K:e",
                                         "C--1:q",
                                         "3",
                                         ".",
                                         ",",
                                         "A1028:q",
                                         "SOUNDTRACK B ",
                                         "tracks"};
    std::string score;
    // The remainder is 0 to 39, so a score has 1 to 40 pieces and is never empty. Plain
    // remainders, unlike the standard distributions, give the same draws with every standard
    // library.
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) score += PIECES[rng() % std::size(PIECES)];
    return score;
}

}  // namespace dovrel::test
