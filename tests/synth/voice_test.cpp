/*
 * Checks how a track name and note names pick a voice, and what samples that voice then produces.
 * The tests call generate_samples with a PhaseAccum, the phase memory that carries carrier,
 * vibrato, drift and kick phases from one event to the next, so the order of calls on one
 * accumulator is part of what is checked. Expected values come from formulas written out here or
 * from the per-sample model in the test utilities. The voice table is checked against its
 * keywords, the reference text and the list of model cases, so a change to the table has to be
 * matched in these places.
 */
#include "synth/voice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "score/score.hpp"
#include "synth/instruments.hpp"
#include "synth/track.hpp"
#include "synth/vecmath.hpp"
#include "synth_test_util.hpp"

namespace dovrel {
namespace {

using test::ConstantRandom;
using test::midi;
using test::model_voice;
using test::ModelMemory;
using test::PI2;

// Neither a drum letter nor a rest, so the choice of instrument falls through to the track name.
const std::vector<std::string> NOTE{"X"};

// ---- instrument choice ---------------------------------------------------------------------

TEST(DetectInstrument, KeywordRulesOnUpperCasedName) {
    struct Case {
        const char* track;
        Instrument expected;
    };
    // Names holding two keywords pin the precedence: "SleepyPad" holds EP and PAD and must give
    // rhodes, "BassPad" holds BASS and PAD and must give bass. Reordering the table's rows can
    // change these results. Names without a keyword, such as "CHORDS" or "Drums", end at the lead
    // voice.
    const Case cases[] = {
        {"KeysPAD", instrument("pad")},
        {"RhodesEP", instrument("rhodes")},
        {"StringsPAD", instrument("strings")},
        {"SubBASS", instrument("bass")},
        {"Lead", instrument("lead")},
        {"PluckLead", instrument("pluck")},
        {"GlassLead", instrument("glass")},
        {"deep", instrument("rhodes")},
        {"SleepyPad", instrument("rhodes")},
        {"street", instrument("strings")},
        {"subtle", instrument("bass")},
        {"BassPad", instrument("bass")},
        {"CHORDS", instrument("lead")},
        {"bell", instrument("glass")},
        {"Beat", instrument("lead")},
        {"Drums", instrument("lead")},
        // Full case mapping: "ß" upper-cases to "SS", so "baß" holds BASS.
        {"baß", instrument("bass")},
        {"\xC3\xA9p", instrument("lead")},  // "ép": É is no E
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_detect_instrument(NOTE, c.track), c.expected)
            << c.track << " gave " << instrument_name(_detect_instrument(NOTE, c.track));
    }
}

TEST(DetectInstrument, DrumLetterBeatsTheTrackName) {
    // One drum letter anywhere among the names turns the whole event into a drum event, even with
    // a pitched note listed before it.
    EXPECT_EQ(_detect_instrument(std::vector<std::string>{"C4", "K"}, "SubBASS"),
              Instrument::drum());
    EXPECT_EQ(_detect_instrument(std::vector<std::string>{"S"}, "RhodesEP"), Instrument::drum());
    // Only the exact letters count.
    EXPECT_EQ(_detect_instrument(std::vector<std::string>{"KS"}, "x"), instrument("lead"));
    // A rest is no drum letter, so it goes on to the name "x", which holds no keyword and gives
    // the fallback.
    EXPECT_EQ(_detect_instrument(std::vector<std::string>{"R"}, "x"), instrument("lead"));
}

// A name whose voice comes from a keyword standing inside another word gets a note naming the
// voice and the keyword; a name that says what it plays, or holds no keyword, gets none.
TEST(DetectInstrument, NotesTheVoiceAKeywordInsideAWordPicks) {
    struct Case {
        const char* track;
        const char* note_part;  // nullptr: no note
    };
    // The silent cases mark where a keyword counts as a word of its own: at a change of case,
    // after an underscore, at the end of a word, before a plural or a digit. "Epic" gets a note
    // although EP opens the word, because the word goes on with other letters.
    const Case cases[] = {
        {"DeepPad", "plays the rhodes voice: the keyword 'EP'"},
        {"SleepyPad", "'EP'"},
        {"Street", "plays the strings voice: the keyword 'STR'"},
        {"Subtle", "plays the bass voice: the keyword 'SUB'"},
        {"Epic", "rhodes"},
        {"RhodesEP", nullptr},
        {"Keys_EP", nullptr},
        {"SubBASS", nullptr},
        {"SUBBASS", nullptr},   // BASS ends the word
        {"StringsPAD", nullptr},
        {"KeysPAD", nullptr},
        {"Pads", nullptr},      // a plural
        {"Bassline", nullptr},
        {"PluckLead", nullptr},
        {"GlassLead", nullptr},
        {"Bells2", nullptr},
        {"Lead", nullptr},      // no keyword: the fallback voice
        {"Beat", nullptr},
        {"Chords", nullptr},
    };
    for (const Case& c : cases) {
        const std::string note = surprising_voice_note(c.track);
        if (!c.note_part) {
            EXPECT_EQ(note, "") << c.track;
            continue;
        }
        // Searching for a part lets a row pin just the voice or just the keyword, so the rest of
        // the wording can change freely.
        EXPECT_NE(note.find(c.note_part), std::string::npos) << c.track << ": " << note;
        // The note names the voice the renderer does pick.
        EXPECT_NE(note.find(std::string(instrument_name(_detect_instrument(NOTE, c.track)))),
                  std::string::npos)
            << c.track << ": " << note;
    }
}

TEST(DetectInstrument, ModulationTableRows) {
    EXPECT_EQ(inst_mod(instrument("lead")).vibrato_rate, 3.5);
    EXPECT_EQ(inst_mod(instrument("strings")).vibrato_depth, 0.002);
    // Bass and pluck have neither vibrato nor drift. The model test below relies on this when it
    // expects their vibrato memory to stay empty.
    EXPECT_FALSE(inst_mod(instrument("bass")).modulated());
    EXPECT_FALSE(inst_mod(instrument("pluck")).modulated());
    EXPECT_TRUE(inst_mod(instrument("glass")).modulated());  // drift alone
}

// ---- the voice table ------------------------------------------------------------------------

TEST(VoiceTable, NamesFindTheirRows) {
    for (std::size_t row = 0; row < VOICES.size(); ++row) {
        // A second row of the same name would be found as the first.
        EXPECT_EQ(instrument(VOICES[row].name), Instrument::voice_at(row)) << VOICES[row].name;
        EXPECT_EQ(instrument_name(Instrument::voice_at(row)), VOICES[row].name);
    }
    // The drum instrument has a name but no row in VOICES, which is why it is checked outside the
    // loop and why asking it for its voice throws.
    EXPECT_EQ(instrument("drum"), Instrument::drum());
    EXPECT_EQ(instrument_name(Instrument::drum()), "drum");
    EXPECT_THROW(instrument("kazoo"), std::invalid_argument);
    EXPECT_THROW(Instrument::drum().voice(), std::logic_error);
    EXPECT_EQ(fallback_instrument(), instrument("lead"));
}

// A keyword that an earlier row's keyword contains could never select its own voice.
TEST(VoiceTable, EveryKeywordSelectsItsOwnVoice) {
    for (std::size_t row = 0; row < VOICES.size(); ++row)
        for (std::string_view kw : VOICES[row].keywords)
            if (!kw.empty()) {
                // The keyword is passed as it stands in the table, so a keyword that is not in
                // upper case would not stand for what a track name is compared with.
                EXPECT_EQ(instrument_for_upper_name(kw), Instrument::voice_at(row)) << kw;
            }
}

// The reference shown beside the editor lists the instruments as lines "'KEYWORD' - what it
// is". Each line's keyword must select the voice of that (upper-cased) name, and every voice
// that a keyword selects must have its line. A line that selects no voice is the drum-track
// marker.
TEST(VoiceTable, ReferenceTextNamesEveryKeywordVoice) {
    const std::string ref(LANGUAGE_REF);
    const std::string heading = "INSTRUMENTS (name keywords):\n";
    const std::size_t start = ref.find(heading);
    ASSERT_NE(start, std::string::npos);
    const std::size_t end = ref.find("\n\n", start);
    // The section runs from just after the heading to the first blank line. Both searches are
    // asserted first, because npos in this unsigned subtraction would yield a meaningless length.
    std::istringstream lines(ref.substr(start + heading.size(), end - start - heading.size()));
    // Holds views of the table's names rather than copies. It collects the voices already listed,
    // to find second lines here and missing voices after the loop.
    std::set<std::string_view> named;
    int drum_markers = 0;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_TRUE(line.starts_with("'")) << line;
        const std::size_t close = line.find('\'', 1);
        ASSERT_NE(close, std::string::npos) << line;
        // The keyword stands between the two quotes: for a line starting with 'BASS' the closing
        // quote is at index 5, and substr(1, 4) gives BASS.
        const std::string keyword = line.substr(1, close - 1);
        EXPECT_NE(line.find(" - ", close), std::string::npos) << line;
        const Instrument inst = instrument_for_upper_name(keyword);
        // Whatever falls back to the default voice is taken for the drum-track marker, so it must
        // make a real parsed and planned track a drum track. A second such line fails the count
        // after the loop, even if it passes this check.
        if (inst == fallback_instrument()) {
            SeededRandom rng(1);
            const ParsedScore score = parse_file("TRACK " + keyword + " { K:q }");
            EXPECT_TRUE(plan_render(score, rng).tracks.at(0).drum_track)
                << line << ": selects no voice and is no drum track";
            ++drum_markers;
            continue;
        }
        EXPECT_EQ(upper_case(instrument_name(inst)), keyword)
            << line << ": selects the voice " << instrument_name(inst);
        EXPECT_TRUE(named.insert(instrument_name(inst)).second) << line << ": a second line";
    }
    EXPECT_EQ(drum_markers, 1);
    // Voices without keywords are reached by fallback rather than by name, so they need no line.
    for (const Voice& voice : VOICES)
        if (has_keywords(voice)) {
            EXPECT_TRUE(named.contains(voice.name))
                << voice.name << " is missing from the reference";
        }
}

// Noise is drawn only for the first noise_samples samples of an event: from the last of them on,
// the noise term, at most level * exp(-per_sample * k), is below 1e-24, and not much earlier.
TEST(VoiceTable, NoiseStopsOnlyWhereItCanNoLongerChangeASample) {
    struct Case {
        const char* voice;
        // The noise term at sample k is level * exp(-per_sample * k).
        double level, per_sample;
    };
    const Case cases[] = {{"pluck", 0.3, 80.0 / 44100}, {"bass", 0.08, 1.0 / 500}};
    for (const Case& c : cases) {
        // For bass, 0.08 * exp(-k / 500) falls to 1e-24 at k of about 26368.2. The two checks
        // therefore admit 26369 or 26370 as the last noisy sample: stopping earlier could cut
        // audible terms from the sum, and stopping later wastes draws.
        const double last = static_cast<double>(instrument(c.voice).voice().noise_samples - 1);
        EXPECT_LE(c.level * std::exp(-c.per_sample * last), 1e-24) << c.voice;
        EXPECT_GT(c.level * std::exp(-c.per_sample * (last - 2)), 1e-24) << c.voice;
    }
    for (const Voice& voice : VOICES) {
        const bool noisy = std::any_of(std::begin(cases), std::end(cases),
                                       [&](const Case& c) { return voice.name == c.voice; });
        // A voice not listed in the cases must draw no noise at all, so giving another voice noise
        // means adding its level and decay above.
        if (!noisy) {
            EXPECT_EQ(voice.noise_samples, 0u) << voice.name;
        }
    }
}

// ---- envelopes -----------------------------------------------------------------------------

TEST(Envelope, DefaultForShortNotes) {
    // Row n - 1 holds the envelope of an n-sample note. The ramps shrink to n / 2 samples, rounded
    // down: for n = 5 two samples rise (0, 0.5), one stays at 1, and two fall (1, 0.5). For n = 1
    // the ramp has no length, and the sample must be 1 rather than the result of a division by
    // zero.
    const std::vector<std::vector<double>> expected = {
        {1.0}, {0.0, 1.0}, {0.0, 1.0, 1.0}, {0.0, 0.5, 1.0, 0.5}, {0.0, 0.5, 1.0, 1.0, 0.5}};
    for (std::size_t n = 1; n <= expected.size(); ++n)
        for (std::size_t k = 0; k < n; ++k)
            EXPECT_EQ(envelope_at(instrument("lead"), n, k), expected[n - 1][k])
                << "n=" << n << " k=" << k;
}

TEST(Envelope, PointsOfLongNotes) {
    struct Case {
        Instrument inst;
        std::size_t n, k;
        double value;
    };
    // A release has the value (n - k) / ramp, so the last sample is one step above zero: 1 / 441
    // for lead. Where attack and release overlap, the attack wins. A 50000-sample pad note climbs
    // to 35279 / 35280, then at k = 35280 jumps to (50000 - 35280) / 35280, about 0.42. Rhodes,
    // pluck and glass multiply their decay by a short attack of 220, 132 and 88 samples.
    const Case cases[] = {
        {instrument("lead"), 22050, 0, 0.0},
        {instrument("lead"), 22050, 440, 440.0 / 441},
        {instrument("bass"), 22050, 441, 1.0},
        {instrument("lead"), 22050, 21609, 1.0},
        {instrument("lead"), 22050, 21610, 440.0 / 441},
        {instrument("lead"), 22050, 22049, 1.0 / 441},
        {instrument("pad"), 22050, 22049, 22049.0 / 35280},  // attack only, no release
        {instrument("pad"), 50000, 35279, 35279.0 / 35280},
        {instrument("pad"), 50000, 35280, 14720.0 / 35280},  // drops when the release takes over
        {instrument("pad"), 50000, 49999, 1.0 / 35280},
        {instrument("pad"), 70560, 35279, 35279.0 / 35280},
        {instrument("pad"), 70560, 35280, 1.0},
        {instrument("pad"), 70560, 35281, 35279.0 / 35280},
        {instrument("strings"), 22050, 22049, 22049.0 / 26460},
        {instrument("rhodes"), 100, 0, 0.0},
        {instrument("rhodes"), 100, 99, (0.3 + 0.7 * std::exp(-2.0 * 99 / 44100)) * 99 / 220},
        {instrument("rhodes"), 44100, 44099, 0.3 + 0.7 * std::exp(-2.0 * 44099 / 44100)},
        {instrument("pluck"), 1000, 131, std::exp(-3.0 * 131 / 44100) * 131 / 132},
        {instrument("pluck"), 1000, 132, std::exp(-3.0 * 132 / 44100)},
        {instrument("glass"), 1000, 87, std::exp(-0.8 * 87 / 44100) * 87 / 88},
        {instrument("glass"), 1000, 88, std::exp(-0.8 * 88 / 44100)},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(envelope_at(c.inst, c.n, c.k), c.value, 1e-15)
            << instrument_name(c.inst) << " n=" << c.n << " k=" << c.k;
    // Exactly one full-level sample in a 70560-sample pad note.
    int full = 0;
    // 70560 is twice the pad's ramp of 35280. The attack ends one step short of 1, sample 35280
    // gives (70560 - 35280) / 35280 = 1, and the next has already lost a step. Exact comparison is
    // right here because that quotient is exactly 1.
    for (std::size_t k = 0; k < 70560; ++k) full += envelope_at(instrument("pad"), 70560, k) == 1.0;
    EXPECT_EQ(full, 1);
}

// ---- pitched voices against the per-sample model ---------------------------------------------

struct VoiceCase {
    const char* track;
    Instrument inst;
    // Peak amplitude of a single note before the envelope. It also scales the size of one
    // quantisation step.
    double amp_base;
};

// Carries just the parameter. The instantiated suite is registered with the prefix "Instruments/",
// so the plain TESTs named VoiceModel further down form a suite of their own and take no
// parameter.
class VoiceModel : public ::testing::TestWithParam<VoiceCase> {};

// Two events of one note (the second continuing the phases), each compared sample by sample with
// the straightforward formulas. Quantisation may flip one step on rare samples because vector sin
// and tanh round differently from the C library; nothing else may differ.
TEST_P(VoiceModel, MatchesPerSampleFormulasAcrossTwoEvents) {
    const VoiceCase c = GetParam();
    const double f = midi(57);  // A3
    // The length goes a little past the end of the pluck's noise, at about sample 29800, so the
    // point where the voice stops drawing lies inside the comparison.
    const std::size_t n = 30000;
    // Both memories live outside the loop, so the second event starts from what the first left. A
    // wrong stored phase would show up as a mismatch across the second event.
    PhaseAccum pa;
    ModelMemory mem;
    const std::vector<std::string> names{"A3"};
    for (int ev = 0; ev < 2; ++ev) {
        // The model takes the same noise draws, sample by sample, from its own copy of the source.
        SeededRandom rng(5 + ev);
        SeededRandom noise_rng(5 + ev);
        const std::vector<double> got =
            generate_samples(std::vector<double>{f}, n, pa, names, c.track, rng);
        std::vector<double> noise;
        // The model gets a draw for all n samples, while the voice stops at noise_samples. The
        // extra draws cannot matter, since their term is below 1e-24 by then.
        if (c.inst == instrument("pluck") || c.inst == instrument("bass")) {
            noise.resize(n);
            noise_rng.fill_uniform(noise, -1.0, 1.0);
        }
        const std::vector<double> v = model_voice(c.inst, f, n, mem, noise);
        ASSERT_EQ(got.size(), n);
        int flips = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const double expected = c.amp_base * v[k] * envelope_at(c.inst, n, k);
            const double diff = std::fabs(got[k] - expected);
            if (diff > 1e-9) {
                ++flips;
                // A flipped rounding moves a sample by one step, at most amp_base / 1024, or about
                // 0.00039 for an amplitude of 0.4. A larger difference is a wrong formula and ends
                // the test at once.
                ASSERT_LE(diff, c.amp_base / 1024 + 1e-9) << "event " << ev << " sample " << k;
            }
        }
        EXPECT_LE(flips, 5) << instrument_name(c.inst);
        // Phases are compared after every event too, because an error in the last stored value
        // might not reach these samples.
        EXPECT_NEAR(pa.carrier.at(f), mem.carrier.at(f), 1e-9);
        if (inst_mod(c.inst).modulated()) {
            EXPECT_NEAR(pa.vibrato.at(f), mem.vibrato.at(f), 1e-12);
            EXPECT_NEAR(pa.drift.at(f), mem.drift.at(f), 1e-12);
        } else {
            // Unmodulated voices must not even create vibrato entries.
            EXPECT_TRUE(pa.vibrato.empty());
        }
    }
}

// One case per voice of the table, with the amplitude it must have, written down apart from the
// table.
const VoiceCase VOICE_CASES[] = {
    {"Lead", instrument("lead"), 0.4},       {"KeysPAD", instrument("pad"), 0.2},
    {"Strings", instrument("strings"), 0.2}, {"RhodesEP", instrument("rhodes"), 0.4},
    {"PluckLead", instrument("pluck"), 0.4}, {"GlassLead", instrument("glass"), 0.4},
    {"SubBASS", instrument("bass"), 0.4},
};

INSTANTIATE_TEST_SUITE_P(Instruments, VoiceModel, ::testing::ValuesIn(VOICE_CASES),
                         [](const auto& info) {
                             // The instrument name becomes the test's suffix. GoogleTest needs
                             // these to be unique, so two cases for one voice would clash.
                             return std::string(instrument_name(info.param.inst));
                         });

// A voice added to the table without a model and a case above would go unchecked.
TEST(VoiceModel, EveryVoiceOfTheTableHasAModelAndACase) {
    for (std::size_t row = 0; row < VOICES.size(); ++row) {
        const std::string_view name = VOICES[row].name;
        EXPECT_NE(test::sample_model(name), nullptr) << name;
        const bool has_case =
            std::any_of(std::begin(VOICE_CASES), std::end(VOICE_CASES), [&](const VoiceCase& c) {
                // Both halves are needed: the model is chosen by inst but the samples are
                // generated from the track name. If the two disagreed, one voice would be compared
                // with another's formulas.
                return c.inst == Instrument::voice_at(row) &&
                       _detect_instrument(NOTE, c.track) == c.inst;
            });
        EXPECT_TRUE(has_case) << name << " has no case of VoiceModel whose track name selects it";
    }
}

TEST(VoiceModel, EveryVectorBackendAgrees) {
    // The backend is state shared by the whole program, so it is saved here and put back before
    // the first ASSERT, which could leave the function early.
    const vec::Backend original = vec::backend();
    std::vector<std::vector<double>> outputs;
    for (vec::Backend b :
         {vec::Backend::Scalar, vec::Backend::Sse2, vec::Backend::Avx2, vec::Backend::Avx512}) {
        // set_backend returns false for a backend this machine cannot use, and that one is
        // skipped.
        if (!vec::set_backend(b)) continue;
        PhaseAccum pa;
        // Rhodes output is not quantised, so rounding differences between backends stay tiny and
        // cannot flip a whole step. That is what allows the 1e-12 tolerance below.
        outputs.push_back(generate_samples(std::vector<double>{220.0, 330.0}, 20000, pa,
                                           std::vector<std::string>{"A3", "E4"}, "RhodesEP"));
    }
    vec::set_backend(original);
    ASSERT_GE(outputs.size(), 1u);
    for (const auto& out : outputs)
        for (std::size_t k = 0; k < out.size(); ++k) ASSERT_NEAR(out[k], outputs[0][k], 1e-12);
}

// The array functions on every backend against the C library, at lengths that leave every
// possible partial last vector (the tail is handled apart from the full vectors). The values
// around the output are left alone.
TEST(VectorMaths, EveryBackendMatchesTheCLibraryAtEveryTailLength) {
    const vec::Backend original = vec::backend();
    for (vec::Backend b :
         {vec::Backend::Scalar, vec::Backend::Sse2, vec::Backend::Avx2, vec::Backend::Avx512}) {
        if (!vec::set_backend(b)) continue;
        SCOPED_TRACE(std::string(vec::backend_name(b)));
        // Lengths up to 19 cover two full vectors of eight doubles plus a remainder. With n = 0
        // the output is just the two guards, and nothing may be written.
        for (std::size_t n = 0; n <= 19; ++n) {
            SCOPED_TRACE(n);
            std::vector<double> x(n);
            for (std::size_t k = 0; k < n; ++k) x[k] = -3.0 + 0.37 * double(k);
            const double guard = 12345.0;
            std::vector<double> y(n + 2, guard), s(n + 2, guard), c(n + 2, guard), t(n + 2, guard),
                e(n + 2, guard);
            // The output starts one element in, leaving a guard on either side to catch a tail
            // that writes a whole vector.
            vec::sin(x.data(), y.data() + 1, n);
            vec::sincos(x.data(), s.data() + 1, c.data() + 1, n);
            vec::tanh(x.data(), t.data() + 1, n);
            vec::exp(x.data(), e.data() + 1, n);
            for (const auto* out : {&y, &s, &c, &t, &e}) {
                EXPECT_EQ(out->front(), guard);
                EXPECT_EQ(out->back(), guard);
            }
            for (std::size_t k = 0; k < n; ++k) {
                EXPECT_NEAR(y[k + 1], std::sin(x[k]), 1e-15);
                EXPECT_NEAR(s[k + 1], std::sin(x[k]), 1e-15);
                EXPECT_NEAR(c[k + 1], std::cos(x[k]), 1e-15);
                EXPECT_NEAR(t[k + 1], std::tanh(x[k]), 1e-15);
                // The tolerance is relative here because exp reaches about 39 at x = 3.66, where
                // neighbouring doubles are already about 7e-15 apart.
                EXPECT_NEAR(e[k + 1], std::exp(x[k]), 1e-15 * std::exp(x[k]));
            }
        }
    }
    vec::set_backend(original);
}

// ---- quantisation --------------------------------------------------------------------------

TEST(Quantisation, StepsPerVoiceAtFullLevel) {
    struct Case {
        const char* track;
        double amp, steps;
        bool quantised;
    };
    const Case cases[] = {
        {"Lead", 0.4, 1024, true},       {"SubBASS", 0.4, 1024, true},
        {"KeysPAD", 0.2, 1024, true},    {"Strings", 0.2, 2048, true},
        {"RhodesEP", 0.4, 1024, false},  {"PluckLead", 0.4, 1024, false},
        {"GlassLead", 0.4, 1024, false},
    };
    // Pad is the slowest: its two ramps of 35280 samples need 70560 before any full-level stretch
    // appears.
    const std::size_t n = 80000;  // long enough for every envelope to reach full level
    for (const Case& c : cases) {
        PhaseAccum pa;
        // Constant draws give no noise, which would otherwise blur the pluck and bass results.
        ConstantRandom quiet;
        const auto out = generate_samples(std::vector<double>{311.1}, n, pa, NOTE, c.track, quiet);
        const Instrument inst = _detect_instrument(NOTE, c.track);
        int off_grid = 0, checked = 0;
        for (std::size_t k = 0; k < n; k += 7) {
            const double env = envelope_at(inst, n, k);
            // Dividing by a small envelope would magnify rounding errors. For pluck, whose level
            // falls below one half after about 10190 samples, this still leaves some 1450 checked
            // points, above the floor of 1000.
            if (env < 0.5) continue;
            // Undoes amplitude and envelope, leaving the voice's value in units of one step. A
            // quantised voice gives whole numbers here.
            const double steps = out[k] / (c.amp * env) * c.steps;
            ++checked;
            off_grid += std::fabs(steps - std::nearbyint(steps)) > 1e-6;
        }
        ASSERT_GT(checked, 1000) << c.track;
        // An unrounded value comes within 1e-6 of a whole step just by chance, so a smooth voice
        // must be off the grid for most samples.
        if (c.quantised)
            EXPECT_EQ(off_grid, 0) << c.track;
        else
            EXPECT_GT(off_grid, checked / 2) << c.track;
    }
}

// ---- drum kit -----------------------------------------------------------------------------

TEST(DrumKit, KickStartsOneIncrementInAndCarriesItsPhase) {
    PhaseAccum pa;
    const std::vector<std::string> kick{"K"};
    const auto first = generate_samples({}, 5000, pa, kick, "Beat");
    // The phase advances before the sine is taken, so the first sample is not zero. The sweep
    // starts at 40 + 110 = 150 Hz, giving sin(2 pi * 150 / 44100), about 0.0214.
    EXPECT_NEAR(first[0], std::sin(PI2 * 150 / 44100), 1e-15);
    EXPECT_NEAR(first[0], 0.02137, 1e-5);
    // Model of the whole kick, to check the stored phase and the second kick.
    double acc = 0.0;
    for (std::size_t k = 0; k < 5000; ++k) {
        const double t = k / 44100.0;
        acc += PI2 * (40 + 110 * std::exp(-30 * t)) / 44100;
        ASSERT_NEAR(first[k], std::sin(acc) * std::exp(-15 * t), 1e-12) << k;
    }
    EXPECT_NEAR(pa.kick, test::wrap(acc), 1e-12);
    const double stored = pa.kick;
    const auto second = generate_samples({}, 100, pa, kick, "Beat");
    // The second kick restarts its pitch sweep and decay but not its phase, so its first step of
    // 150 Hz is added to the stored value.
    EXPECT_NEAR(second[0], std::sin(stored + PI2 * 150 / 44100), 1e-12);
    EXPECT_GT(std::fabs(second[0] - first[0]), 1e-3);
}

TEST(DrumKit, TwoKicksInOneEventChainTheirPhases) {
    PhaseAccum one, two;
    const auto single = generate_samples({}, 3000, one, std::vector<std::string>{"K"}, "x");
    // The copy must be taken after the first kick and before the second, so that it holds the
    // phase at the end of the first.
    PhaseAccum chained = one;  // second kick starts where the first ended
    const auto follow = generate_samples({}, 3000, chained, std::vector<std::string>{"K"}, "x");
    const auto doubled = generate_samples({}, 3000, two, std::vector<std::string>{"K", "K"}, "x");
    // Drum hits add at full level, unlike the notes of a chord, which share the amplitude.
    for (std::size_t k = 0; k < 3000; ++k) ASSERT_NEAR(doubled[k], single[k] + follow[k], 1e-12);
    EXPECT_NEAR(two.kick, chained.kick, 1e-12);
}

TEST(DrumKit, SnareIsDecayingUniformNoise) {
    SeededRandom rng(3);
    PhaseAccum pa;
    const std::size_t n = 200000;
    const auto out = generate_samples({}, n, pa, std::vector<std::string>{"S"}, "x", rng);
    // r_k = out_k / (0.35 exp(-40 t)) must be uniform in [-1, 1): check the first 2000 samples.
    double sum = 0, sum_sq = 0, lo = 1, hi = -1;
    // Over 2000 samples the decay falls to about 0.16, so dividing it out again stays accurate.
    // Further on, the output heads for values too small to be useful.
    const std::size_t m = 2000;
    for (std::size_t k = 0; k < m; ++k) {
        const double r = out[k] / (0.35 * std::exp(-40.0 * k / 44100));
        sum += r;
        sum_sq += r * r;
        lo = std::min(lo, r);
        hi = std::max(hi, r);
    }
    EXPECT_NEAR(sum / m, 0.0, 0.05);
    EXPECT_NEAR(sum_sq / m, 1.0 / 3, 0.03);  // variance of U(-1, 1)
    EXPECT_GE(lo, -1.0);
    EXPECT_LT(hi, 1.0);
    EXPECT_LT(lo, -0.95);
    EXPECT_GT(hi, 0.95);
    EXPECT_LT(std::fabs(out[n - 1]), 1e-50);
    EXPECT_TRUE(pa.carrier.empty());
}

TEST(DrumKit, PitchedNoteBesideADrumIsSilentAndUntouched) {
    PhaseAccum pa;
    // A marker value: if the C4 were played after all, its carrier would move away from 1.25.
    pa.carrier[261.6255653005986] = 1.25;
    const std::vector<double> c4{261.6255653005986};
    const auto out = generate_samples(c4, 2000, pa, std::vector<std::string>{"C4", "K"}, "SubBASS");
    PhaseAccum kick_only;
    const auto ref = generate_samples({}, 2000, kick_only, std::vector<std::string>{"K"}, "x");
    // Exact equality is possible because both sides compute the same kick. It also shows that the
    // name SubBASS has no influence once a drum letter is present.
    EXPECT_EQ(out, ref);
    EXPECT_EQ(pa.carrier.at(261.6255653005986), 1.25);
    EXPECT_TRUE(pa.vibrato.empty());
}

// ---- memory and edge cases -----------------------------------------------------------------

TEST(Voice, RestAndZeroLengthLeaveMemoryAlone) {
    struct Case {
        std::vector<double> freqs;
        std::vector<std::string> names;
        std::size_t n;
    };
    // The zero-length cases matter because modulation phases are stored as of sample n - 1, which
    // does not exist for n = 0. The rest has a length but nothing to play, so it must give 1000
    // zeros.
    const Case cases[] = {
        {{}, {"R"}, 1000},
        {{440.0}, {"A4"}, 0},
        {{}, {"K"}, 0},
        {{}, {"S"}, 0},
    };
    for (const Case& c : cases) {
        PhaseAccum pa;
        pa.carrier[440.0] = 0.5;
        pa.vibrato[440.0] = 0.25;
        pa.kick = 2.0;
        const auto out = generate_samples(c.freqs, c.n, pa, c.names, "Lead");
        EXPECT_EQ(out, std::vector<double>(c.n, 0.0));
        EXPECT_EQ(pa.carrier.size(), 1u);
        EXPECT_EQ(pa.carrier.at(440.0), 0.5);
        EXPECT_EQ(pa.vibrato.at(440.0), 0.25);
        EXPECT_EQ(pa.kick, 2.0);
    }
}

TEST(Voice, ChordVoicesShareTheAmplitude) {
    PhaseAccum pa;
    const auto out = generate_samples(std::vector<double>{261.63, 329.63, 392.0}, 44100, pa,
                                      std::vector<std::string>{"C4", "E4", "G4"}, "Lead");
    double peak = 0;
    for (double x : out) peak = std::max(peak, std::fabs(x));
    EXPECT_LE(peak, 0.4);
    // Three notes get 0.4 / 3, about 0.133, each, so a peak above 0.2 takes more than one of them.
    EXPECT_GT(peak, 0.2);  // the three voices do add up
    EXPECT_EQ(pa.carrier.size(), 3u);
}

TEST(Voice, RepeatedFrequencyPlaysTwoChainedPasses) {
    const double f = 261.6255653005986;
    const std::size_t n = 9000;
    PhaseAccum both, seq;
    // Phase memory is keyed by frequency, so the second C4 starts where the first ended, just as
    // p2 continues p1 through seq. The factors of 0.5 are the share of a two-note chord. The tight
    // tolerance also shows that each note is quantised before the sum, since the average of two
    // grid values can lie between steps.
    const auto chord = generate_samples(std::vector<double>{f, f}, n, both,
                                        std::vector<std::string>{"C4", "C4"}, "Lead");
    const auto p1 =
        generate_samples(std::vector<double>{f}, n, seq, std::vector<std::string>{"C4"}, "Lead");
    const auto p2 =
        generate_samples(std::vector<double>{f}, n, seq, std::vector<std::string>{"C4"}, "Lead");
    for (std::size_t k = 0; k < n; ++k)
        ASSERT_NEAR(chord[k], 0.5 * p1[k] + 0.5 * p2[k], 1e-12) << k;
    EXPECT_EQ(both.carrier.at(f), seq.carrier.at(f));
    EXPECT_EQ(both.vibrato.at(f), seq.vibrato.at(f));
}

TEST(Voice, HeldNoteContinuesCarrierAndRepeatsModulationValue) {
    const double f = 440.0;
    const std::size_t n = 1000;
    PhaseAccum pa;
    generate_samples(std::vector<double>{f}, n, pa, NOTE, "Lead");
    const double vib = pa.vibrato.at(f);
    // The value stored is that of the last sample, n - 1 steps from zero: 999 * 2 pi * 3.5 /
    // 44100, about 0.498. The next event begins with this same value again, whereas the carrier
    // moves on by an increment before its first sample.
    EXPECT_NEAR(vib, (n - 1) * PI2 * 3.5 / 44100, 1e-15);
    EXPECT_NEAR(pa.drift.at(f), (n - 1) * PI2 * 0.5 / 44100, 1e-15);
    generate_samples(std::vector<double>{f}, n, pa, NOTE, "Lead");
    // The second event starts its vibrato at the stored value: 2(n-1) steps in all, not 2n - 1.
    EXPECT_NEAR(pa.vibrato.at(f), 2 * (n - 1) * PI2 * 3.5 / 44100, 1e-14);
}

TEST(Voice, GlassNeverMovesVibrato) {
    PhaseAccum pa;
    for (int i = 0; i < 4; ++i)
        generate_samples(std::vector<double>{440.0, 660.0}, 7000, pa,
                         std::vector<std::string>{"A4", "E5"}, "Bell");
    ASSERT_EQ(pa.vibrato.size(), 2u);
    // Glass has drift alone: its vibrato entries are created but stay at zero.
    for (const auto& [f, phase] : pa.vibrato) EXPECT_EQ(phase, 0.0) << f;
    // Four events of 7000 samples make 4 * 6999 steps, as each event repeats the last stored
    // value. That comes to about 1.994, below one full turn.
    EXPECT_NEAR(pa.drift.at(440.0), test::wrap(4 * 6999 * PI2 * 0.5 / 44100), 1e-12);
}

TEST(Voice, StringsHarmonicCounts) {
    struct Case {
        double f;
        int minus8, zero, plus8;
    };
    // Harmonics are counted up to 8 and up to 22050 Hz, half the sample rate, inclusive. For
    // 2756.25 Hz the eighth lies exactly on 22050 and counts, but 8 cents higher it passes the
    // limit and 7 remain. A fundamental of 30000 Hz leaves none.
    const Case cases[] = {{440.0, 8, 8, 8},
                          {3000.0, 7, 7, 7},
                          {2756.25, 8, 8, 7},
                          {11025.0, 2, 2, 1},
                          {30000.0, 0, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(saw_harmonics(c.f * std::pow(2.0, -8.0 / 1200)), c.minus8) << c.f;
        EXPECT_EQ(saw_harmonics(c.f), c.zero) << c.f;
        EXPECT_EQ(saw_harmonics(c.f * std::pow(2.0, 8.0 / 1200)), c.plus8) << c.f;
    }
}

TEST(Voice, OneSampleNoteOfEveryInstrument) {
    for (const char* track : {"Lead", "Pad", "Str", "EP", "Pluck", "Glass", "Bass"}) {
        PhaseAccum pa;
        const auto out = generate_samples(std::vector<double>{440.0}, 1, pa, NOTE, track);
        ASSERT_EQ(out.size(), 1u);
        // With one sample a ramp of n / 2 has length zero, so a division by it would show up here
        // as NaN or infinity.
        EXPECT_TRUE(std::isfinite(out[0]));
        // Even a single sample moves the carrier by a whole increment, about 0.0627 for 440 Hz.
        EXPECT_NEAR(pa.carrier.at(440.0), PI2 * 440 / 44100, 1e-6) << track;
    }
}

}  // namespace
}  // namespace dovrel
