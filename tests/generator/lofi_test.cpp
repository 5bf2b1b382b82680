// Song generator on scripted draws: the worked example line by line, token spelling, rounding
// and number writing, fallbacks and the text layout.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "generator/lofi.hpp"
#include "generator/lofi_parts.hpp"
#include "generator/lofi_tables.hpp"
#include "scripted_random.hpp"

namespace dovrel {
namespace {

using testing::ScriptedRandom;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Lead draws for one step that keeps a whole note: the note index, then a split draw >= 0.25.
void whole_step(ScriptedRandom& s, int notes, int index) {
    s.randint(0, notes - 1, index).random(0.9);
}

TEST(GenerateLofi, WorkedExampleFromScriptedDraws) {
    ScriptedRandom s;
    s.randint(0, 11, 3);  // key E flat
    s.randint(72, 82, 78);
    s.uniform(0.35, 0.5, 0.4372);
    s.uniform(0.75, 0.9, 0.8149);
    s.randint(2, 4, 2);  // two sections
    // Rows 3 then 8 (indices 2 and 7) by sample_indices: the first pick takes index 2 of the
    // pool 0..7, which swaps it with 0; the second draws from positions 1..7, where row 8 sits
    // at position 7, i.e. offset 6.
    s.randint(0, 7, 2).randint(0, 6, 6);
    // Section A, row 3 in E flat: Fm9, Bb9, Ebmaj9, Cm7.
    s.randint(0, 4, 2).random(0.5);                   // C, whole
    s.randint(0, 4, 2).random(0.1).randint(0, 4, 3);  // F then Ab, halves
    s.randint(0, 4, 2).random(0.9);                   // Bb
    s.randint(0, 3, 2).random(0.25);                  // G; exactly 0.25 keeps the whole note
    // Section B, row 8 in E flat: Ebm9, Abm7, Db9, Gbmaj9.
    s.randint(0, 4, 3).random(0.7);                      // Db
    s.randint(0, 3, 2).random(0.2499).randint(0, 3, 1);  // Eb then B, halves
    s.randint(0, 4, 1).random(0.3);                      // F
    s.randint(0, 4, 1).random(0.6);                      // Bb
    s.random(0.5);   // keys name: 50 of 100 falls in RhodesEP's 40..75
    s.random(0.85);  // lead name: 85 of 100 falls in GlassLead's 70..100

    const std::string song = generate_lofi("Random", "Lush", 3.0, s);

    const std::vector<std::string> expected = {
        "BPM 78",
        "",
        "TRACK RhodesEP VOL 70 LPF 0.44 REVERB 0.81 {",
        "    # Section A",
        "    [F3,Ab3,C4,Eb4,G4:w Bb3,D4,F4,Ab4,C5:w Eb3,G3,Bb3,D4,F4:w C2,Eb2,G2,Bb2:w] x7",
        "    # Section B",
        "    [Eb3,Gb3,Bb3,Db4,F4:w Ab3,B3,Eb4,Gb4:w Db2,F2,Ab2,B2,Eb3:w Gb3,Bb3,Db4,F4,Ab4:w] x7",
        "}",
        "",
        "TRACK SubBASS VOL 55 LPF 0.15 {",
        "    # Section A",
        "    [F2:w Bb2:w Eb2:w C2:w] x7",
        "    # Section B",
        "    [Eb2:w Ab2:w Db2:w Gb2:w] x7",
        "}",
        "",
        "TRACK GlassLead VOL 40 LPF 0.5 REVERB 0.86 {",
        "    # Section A",
        "    [C5:w F5:h Ab5:h Bb5:w G5:w] x7",
        "    # Section B",
        "    [Db5:w Eb5:h B5:h F5:w Bb5:w] x7",
        "}",
    };
    EXPECT_EQ(lines_of(song), expected);
    std::string joined;
    for (const std::string& line : expected) joined += line + "\n";
    EXPECT_EQ(song, joined);  // byte for byte, one final LF
    EXPECT_EQ(s.remaining(), 0u);
    EXPECT_EQ(s.unexpected(), 0);
}

TEST(BuildChord, SpellsNotesAcrossOctaveBorders) {
    struct Case {
        int root, base_oct, key;
        const char* quality;
        const char* token;
    };
    const Case cases[] = {
        {10, 3, 0, "maj9", "Bb3,D4,F4,A4,C5:w"},    // ninth above B flat climbs to octave 5
        {10, 2, 3, "dom9", "Db2,F2,Ab2,B2,Eb3:w"},  // seventh spelled B, ninth into octave 3
        {0, 3, 0, "min7", "C3,Eb3,G3,Bb3:w"},
        {0, 3, 11, "half_dim", "B3,D4,F4,A4:w"},  // root B: everything above climbs
        {9, 2, 3, "min7", "C2,Eb2,G2,Bb2:w"},     // key + root wraps past 12 into C
        {4, 3, 0, "maj7", "E3,Ab3,B3,Eb4:w"},     // black keys are always flats
        {7, 3, 0, "dom7", "G3,B3,D4,F4:w"},
        {2, 3, 0, "min9", "D3,F3,A3,C4,E4:w"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_build_chord(c.root, c.quality, c.base_oct, c.key), c.token)
            << c.quality << " root " << c.root << " key " << c.key;
}

TEST(BuildChord, UnknownQualityIsAnInvalidValue) {
    try {
        _build_chord(0, "sus4", 3, 0);
        FAIL() << "no failure";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
        EXPECT_NE(std::string(e.what()).find("sus4"), std::string::npos);
    }
}

TEST(BuildBassNote, RootInOctaveTwoOrAbove) {
    struct Case {
        int root, base_oct, key;
        const char* token;
    };
    const Case cases[] = {
        {10, 2, 3, "Db2:w"},  // octave max(2, 2 - 1)
        {0, 3, 0, "C2:w"},   {9, 2, 0, "A2:w"},
        {2, 3, 3, "F2:w"},   {0, 5, 11, "B4:w"},  // a higher base octave lowers by one
    };
    for (const Case& c : cases) EXPECT_EQ(_build_bass_note(c.root, c.base_oct, c.key), c.token);
}

TEST(BuildLeadNotes, ChoosesFromTheChordAndSplitsBelowAQuarter) {
    // Row 1 in C: Cmaj9 (C E G B D), Fmaj9 (F A C E G), G9 (G B D F A), Em7 (E G B D).
    ScriptedRandom s;
    s.randint(0, 4, 4).random(0.0).randint(0, 4, 4);  // D twice, as halves
    s.randint(0, 4, 1).random(0.24999).randint(0, 4, 0);
    s.randint(0, 4, 3).random(0.25);  // the boundary keeps a whole note
    s.randint(0, 3, 3).random(0.999);
    EXPECT_EQ(_build_lead_notes(PROGRESSIONS[0], 0, s), "D5:h D5:h A5:h F5:h F5:w D5:w");
    EXPECT_EQ(s.remaining(), 0u);
    EXPECT_EQ(s.unexpected(), 0);
}

TEST(BuildLeadNotes, SeededStepsStayInTheChordAndLastFourBeats) {
    SeededRandom rng(2024);
    std::set<std::string> durations;
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t row = static_cast<std::size_t>(trial) % PROGRESSIONS.size();
        const int key = trial % 12;
        std::istringstream tokens(_build_lead_notes(PROGRESSIONS[row], key, rng));
        std::string token;
        double beats = 0.0;
        std::size_t step = 0;
        double step_beats = 0.0;
        std::vector<double> step_lengths;
        while (tokens >> token) {
            const std::size_t colon = token.find(':');
            ASSERT_NE(colon, std::string::npos) << token;
            const std::string note = token.substr(0, colon - 1);
            ASSERT_EQ(token[colon - 1], '5') << token;
            const std::string dur = token.substr(colon + 1);
            durations.insert(dur);
            ASSERT_TRUE(dur == "w" || dur == "h") << token;
            // The note belongs to the chord of the current step.
            ASSERT_LT(step, 4u) << "more than four steps";
            const std::string chord = _build_chord(PROGRESSIONS[row][step].root_semi,
                                                   PROGRESSIONS[row][step].quality, 3, key);
            const std::string needle = note;
            bool found = false;
            std::istringstream notes(chord.substr(0, chord.size() - 2));
            std::string part;
            while (std::getline(notes, part, ','))
                found |= part.substr(0, part.size() - 1) == needle;
            EXPECT_TRUE(found) << token << " not in " << chord;
            const double len = dur == "w" ? 4.0 : 2.0;
            beats += len;
            step_beats += len;
            if (step_beats == 4.0) {
                ++step;
                step_beats = 0.0;
            }
        }
        EXPECT_EQ(step, 4u);
        EXPECT_EQ(beats, 16.0);
    }
    EXPECT_EQ(durations, (std::set<std::string>{"h", "w"}));  // both forms occur
}

TEST(Numbers, RoundToTwoDecimalsHalvesToEven) {
    struct Case {
        double in, out;
    };
    const Case cases[] = {
        {0.4372, 0.44},      {0.8149, 0.81},     {0.35, 0.35},
        {0.2999999, 0.3},    {0.125, 0.12},  // exact half in binary: to the even neighbour
        {0.375, 0.38},                       // exact half: even neighbour upwards
        {0.285, 0.28},                       // the double lies just below 0.285
        {0.44 + 0.15, 0.59}, {0.9 + 0.05, 0.95}, {0.98, 0.98},
    };
    for (const Case& c : cases) EXPECT_EQ(_round_two_decimals(c.in), c.out) << c.in;
}

TEST(Numbers, DecimalsWrittenAsShortAsTheyIdentify) {
    struct Case {
        double in;
        const char* text;
    };
    const Case cases[] = {
        {0.3, "0.3"},       {0.15, "0.15"}, {0.5, "0.5"},   {0.98, "0.98"}, {0.44, "0.44"},
        {0.1 + 0.2, "0.3"}, {0.9, "0.9"},   {0.05, "0.05"}, {1.0, "1.0"},   {0.40000001, "0.4"},
    };
    for (const Case& c : cases) EXPECT_EQ(_format_decimal(c.in), c.text) << c.in;
}

TEST(Numbers, RepeatCountRoundsHalvesToEvenWithFloorOfThree) {
    struct Case {
        double minutes;
        int bpm, sections;
        double repeats;
    };
    const Case cases[] = {
        {3.0, 78, 2, 7},   // 234 / 32 = 7.3125
        {2.0, 72, 2, 4},   // 4.5 goes to 4, not 5
        {2.0, 88, 2, 6},   // 5.5 goes to 6
        {2.0, 80, 4, 3},   // 2.5 rounds to 2, raised to the floor of 3
        {0.0, 70, 3, 3},   // no length asked: the floor
        {-2.0, 70, 2, 3},  // a negative target as well
        {6.0, 82, 2, 15},  // the longest of the callers' targets: 15.375
        {2.0, 65, 4, 3},   // the shortest: 2.03
    };
    for (const Case& c : cases)
        EXPECT_EQ(_repeat_count(c.minutes, c.bpm, c.sections), c.repeats)
            << c.minutes << " min at " << c.bpm << " with " << c.sections;
}

TEST(Numbers, LengthThatIsNoFiniteNumberIsRefused) {
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (double minutes : bad) {
        ScriptedRandom none;  // nothing may be drawn before the refusal
        try {
            generate_lofi("C", "Ambient", minutes, none);
            ADD_FAILURE() << "no failure for " << minutes;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
        }
        EXPECT_EQ(none.unexpected(), 0);
    }
}

TEST(Numbers, HugeTargetWritesTheWholeRepeatCount) {
    // A long target gives a long number, written out in digits (no exponent form that the
    // reader would not take as a count).
    EXPECT_EQ(_format_whole(_repeat_count(1e6, 80, 2)), "2500000");
    const std::string big = _format_whole(_repeat_count(1e30, 80, 2));
    EXPECT_EQ(big.find_first_not_of("0123456789"), std::string::npos) << big;
    EXPECT_GT(big.size(), 25u);
}

// Script for a one-section song: optional key draw, tempo, LPF, REVERB, the row, lead steps
// that keep whole notes on the first chord note, and both names at their first entries.
void script_short_song(ScriptedRandom& s, const StylePreset& style, std::optional<int> key_draw,
                       int bpm, double lpf, double reverb, int row) {
    if (key_draw) s.randint(0, 11, *key_draw);
    s.randint(style.bpm_lo, style.bpm_hi, bpm);
    s.uniform(style.lpf_lo, style.lpf_hi, lpf);
    s.uniform(style.reverb_lo, style.reverb_hi, reverb);
    s.randint(0, 7, row);
    for (const ProgressionStep& step : PROGRESSIONS[static_cast<std::size_t>(row)]) {
        int notes = 0;
        for (const ChordQuality& q : CHORD_QUALITIES)
            if (q.name == step.quality) notes = static_cast<int>(q.intervals().size());
        whole_step(s, notes, 0);
    }
    s.random(0.0).random(0.0);  // "KeysPAD", "Lead"
}

std::string first_chord(const std::string& song) {
    const std::size_t open = song.find('[');
    return song.substr(open + 1, song.find(' ', open) - open - 1);
}

TEST(GenerateLofi, NamedKeysAndTheFallbackToC) {
    struct Case {
        const char* key;
        const char* first_chord;  // row 1 starts on the key's maj9
    };
    const Case cases[] = {
        {"Bb", "Bb3,D4,F4,A4,C5:w"},    {"C", "C3,E3,G3,B3,D4:w"},
        {"Gb", "Gb3,Bb3,Db4,F4,Ab4:w"}, {"B", "B3,Eb4,Gb4,Bb4,Db5:w"},
        {"C#", "C3,E3,G3,B3,D4:w"},  // not a key name: C
        {"eb", "C3,E3,G3,B3,D4:w"},  // names match case-sensitively
        {"H", "C3,E3,G3,B3,D4:w"},      {"", "C3,E3,G3,B3,D4:w"},
        {"random", "C3,E3,G3,B3,D4:w"},  // only "Random" draws
    };
    for (const Case& c : cases) {
        ScriptedRandom s;
        script_short_song(s, STYLE_PRESETS[0], std::nullopt, 70, 0.3, 0.9, 0);
        const std::string song = generate_lofi(c.key, "Ambient", std::nullopt, s);
        EXPECT_EQ(first_chord(song), c.first_chord) << c.key;
        EXPECT_EQ(s.remaining(), 0u) << c.key;
        EXPECT_EQ(s.unexpected(), 0) << c.key;
    }
}

TEST(GenerateLofi, UnknownStyleComposesAsAmbient) {
    for (const char* style : {"Jazz", "ambient", "", "Lush "}) {
        SeededRandom a(99), b(99);
        EXPECT_EQ(generate_lofi("Random", style, 4.0, a),
                  generate_lofi("Random", "Ambient", 4.0, b))
            << style;
        ScriptedRandom s;  // and it draws from the Ambient ranges
        script_short_song(s, STYLE_PRESETS[0], 5, 68, 0.25, 0.95, 3);
        const std::string song = generate_lofi("Random", style, std::nullopt, s);
        EXPECT_NE(song.find("TRACK SubBASS"), std::string::npos);
        EXPECT_EQ(s.unexpected(), 0) << style;
    }
}

TEST(GenerateLofi, WithoutTargetOneSectionRepeatedFourTimes) {
    ScriptedRandom s;
    script_short_song(s, STYLE_PRESETS[0], 0, 72, 0.3, 0.9, 1);
    const std::string song = generate_lofi("Random", "Ambient", std::nullopt, s);
    const std::string expected =
        "BPM 72\n"
        "\n"
        "TRACK KeysPAD VOL 70 LPF 0.3 REVERB 0.9 {\n"
        "    # Section A\n"
        "    [C3,Eb3,G3,Bb3:w Ab2,C3,Eb3,G3,Bb3:w Eb3,G3,Bb3,D4:w Bb2,D3,F3,Ab3,C4:w] x4\n"
        "}\n"
        "\n"
        "TRACK SubBASS VOL 55 LPF 0.15 {\n"
        "    # Section A\n"
        "    [C2:w Ab2:w Eb2:w Bb2:w] x4\n"
        "}\n"
        "\n"
        "TRACK Lead VOL 40 LPF 0.45 REVERB 0.95 {\n"
        "    # Section A\n"
        "    [C5:w Ab5:w Eb5:w Bb5:w] x4\n"
        "}\n";
    EXPECT_EQ(song, expected);
    EXPECT_EQ(s.unexpected(), 0);
}

TEST(GenerateLofi, MinimalHasNoBassBlock) {
    ScriptedRandom s;
    script_short_song(s, STYLE_PRESETS[1], 7, 65, 0.15, 0.98, 6);
    const std::string song = generate_lofi("Random", "Minimal", std::nullopt, s);
    const std::string expected =
        "BPM 65\n"
        "\n"
        "TRACK KeysPAD VOL 70 LPF 0.15 REVERB 0.98 {\n"
        "    # Section A\n"
        "    [C3,E3,G3,B3,D4:w D3,Gb3,A3,C4,E4:w B3,D4,Gb4,A4:w E2,G2,B2,D3,Gb3:w] x4\n"
        "}\n"
        "\n"
        "TRACK Lead VOL 40 LPF 0.3 REVERB 0.98 {\n"
        "    # Section A\n"
        "    [C5:w D5:w B5:w E5:w] x4\n"
        "}\n";
    EXPECT_EQ(song, expected);
    EXPECT_EQ(s.unexpected(), 0);
}

TEST(GenerateLofi, LeadSettingsFollowTheKeysUpToTheirCaps) {
    struct Case {
        std::size_t style;
        double lpf, reverb;  // drawn before rounding
        const char* keys_header;
        const char* lead_header;
    };
    const Case cases[] = {
        {2, 0.35, 0.75, "LPF 0.35 REVERB 0.75 {", "LPF 0.5 REVERB 0.8 {"},  // Lush: LPF at cap
        {2, 0.4999, 0.8999, "LPF 0.5 REVERB 0.9 {", "LPF 0.5 REVERB 0.95 {"},
        {0, 0.25, 0.9499, "LPF 0.25 REVERB 0.95 {", "LPF 0.4 REVERB 0.98 {"},  // reverb cap
        {1, 0.3, 0.9, "LPF 0.3 REVERB 0.9 {", "LPF 0.45 REVERB 0.95 {"},
        {1, 0.154, 0.9749, "LPF 0.15 REVERB 0.97 {", "LPF 0.3 REVERB 0.98 {"},
        {0, 0.3449, 0.85, "LPF 0.34 REVERB 0.85 {", "LPF 0.49 REVERB 0.9 {"},
    };
    for (const Case& c : cases) {
        const StylePreset& style = STYLE_PRESETS[c.style];
        ScriptedRandom s;
        script_short_song(s, style, std::nullopt, style.bpm_lo, c.lpf, c.reverb, 0);
        const std::string song = generate_lofi("C", style.name, std::nullopt, s);
        EXPECT_NE(song.find("TRACK KeysPAD VOL 70 " + std::string(c.keys_header)),
                  std::string::npos)
            << song;
        EXPECT_NE(song.find("TRACK Lead VOL 40 " + std::string(c.lead_header)), std::string::npos)
            << song;
        EXPECT_EQ(s.unexpected(), 0);
    }
}

TEST(GenerateLofi, TrackNamesFollowTheirWeights) {
    struct Case {
        double keys_draw, lead_draw;
        const char* keys;
        const char* lead;
    };
    const Case cases[] = {
        {0.0, 0.0, "KeysPAD", "Lead"},          {0.3999, 0.3999, "KeysPAD", "Lead"},
        {0.4, 0.4, "RhodesEP", "PluckLead"},    {0.7499, 0.6999, "RhodesEP", "PluckLead"},
        {0.75, 0.7, "StringsPAD", "GlassLead"}, {0.9999, 0.9999, "StringsPAD", "GlassLead"},
    };
    for (const Case& c : cases) {
        ScriptedRandom s;
        s.randint(68, 76, 70).uniform(0.25, 0.4, 0.3).uniform(0.85, 0.95, 0.9).randint(0, 7, 0);
        for (int step = 0; step < 4; ++step) whole_step(s, step == 3 ? 4 : 5, 0);
        s.random(c.keys_draw).random(c.lead_draw);
        const std::string song = generate_lofi("C", "Ambient", std::nullopt, s);
        EXPECT_NE(song.find("TRACK " + std::string(c.keys) + " VOL 70"), std::string::npos);
        EXPECT_NE(song.find("TRACK " + std::string(c.lead) + " VOL 40"), std::string::npos);
        EXPECT_EQ(s.unexpected(), 0);
    }
}

TEST(GenerateLofi, TargetZeroGivesTwoToFourSectionsOfThreeRepeats) {
    for (int sections = 2; sections <= 4; ++sections) {
        ScriptedRandom s;
        s.randint(0, 11, 0).randint(68, 76, 76).uniform(0.25, 0.4, 0.3).uniform(0.85, 0.95, 0.9);
        s.randint(2, 4, sections);
        for (int i = 0; i < sections; ++i) s.randint(0, 7 - i, 0);  // rows 1, 2, 3, 4 in turn
        for (int i = 0; i < sections; ++i)
            for (const ProgressionStep& step : PROGRESSIONS[static_cast<std::size_t>(i)])
                whole_step(s, step.quality.ends_with('9') ? 5 : 4, 0);
        s.random(0.0).random(0.0);
        const std::string song = generate_lofi("Random", "Ambient", 0.0, s);
        EXPECT_EQ(s.remaining(), 0u);
        EXPECT_EQ(s.unexpected(), 0);

        const std::vector<std::string> lines = lines_of(song);
        std::vector<std::string> labels;
        int groups = 0;
        for (const std::string& line : lines) {
            if (line.starts_with("    # Section ")) labels.push_back(line.substr(14));
            if (line.starts_with("    [")) {
                ++groups;
                EXPECT_TRUE(line.ends_with("] x3")) << line;
            }
        }
        EXPECT_EQ(groups, 3 * sections);  // keys, bass and lead
        std::vector<std::string> expected_labels;
        for (int block = 0; block < 3; ++block)
            for (int i = 0; i < sections; ++i)
                expected_labels.push_back(std::string(1, char('A' + i)));
        EXPECT_EQ(labels, expected_labels);
        // Sections in the order drawn: row 1 starts on Cmaj9, row 2 on Cm7.
        EXPECT_NE(song.find("    [C3,E3,G3,B3,D4:w F3"), std::string::npos);
        EXPECT_NE(song.find("    [C3,Eb3,G3,Bb3:w Ab2"), std::string::npos);
    }
}

}  // namespace
}  // namespace dovrel
