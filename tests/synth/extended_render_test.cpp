// How a DOVREL 2 score renders, against expectations worked out apart from the renderer: level
// ratios measured on a rendered track, a tie against the one long note, staccato's silence, the
// tempo map's onsets in samples by numerical integration, and swing that keeps the grid.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "score/score.hpp"
#include "synth/track.hpp"

namespace dovrel::test {
namespace {

struct Rendered {
    RenderPlan plan;
    std::vector<double> signal;  // of the first track
};

// The first track of a score, rendered with a fixed seed (the score must outlive the plan).
std::vector<double> render_first(const ParsedScore& score, std::uint64_t seed = 9) {
    SeededRandom rng(seed);
    const RenderPlan plan = plan_render(score, rng);
    return render_track(plan.tracks.at(0));
}

double rms(const std::vector<double>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, x.size());
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += x[i] * x[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(ExtendedRender, LevelsScaleTheTrackByTheirDecibels) {
    struct Case {
        std::string marks;
        double decibels;
    };
    const Case cases[] = {
        {"!ppp", -16}, {"!pp", -12}, {"!p", -8}, {"!mp", -4}, {"!mf", 0},
        {"!f", 4},     {"!ff", 8},   {"!fff", 12},
        {"!v50", 20 * std::log10(0.5)}, {"!v400", 20 * std::log10(4.0)},
    };
    const ParsedScore ref = parse_file("DOVREL 2\nTRACK Lead VOL 40 { C4:h E4:q }");
    const std::vector<double> base = render_first(ref);
    for (const Case& c : cases) {
        const ParsedScore s = parse_file("DOVREL 2\nTRACK Lead VOL 40 { " + c.marks + " C4:h E4:q }");
        const std::vector<double> x = render_first(s);
        ASSERT_EQ(x.size(), base.size());
        EXPECT_NEAR(20 * std::log10(rms(x) / rms(base)), c.decibels, 1e-9) << c.marks;
    }
    // An accent is +4 dB on its own step only.
    const ParsedScore acc = parse_file("DOVREL 2\nTRACK Lead VOL 40 { C4:h> E4:q }");
    const std::vector<double> x = render_first(acc);
    const std::size_t half = 44100;  // C4:h at 120 BPM
    EXPECT_NEAR(20 * std::log10(rms(x, 0, half) / rms(base, 0, half)), 4.0, 1e-9);
    EXPECT_NEAR(rms(x, half + 6615, x.size()) / rms(base, half + 6615, x.size()), 1.0, 1e-9);
}

TEST(ExtendedRender, ATieSoundsAsTheOneLongNote) {
    struct Case {
        std::string tied, long_note;
    };
    const Case cases[] = {
        {"C4:q~ C4:q", "C4:h"},
        {"C4,E4:e~ E4,C4:q.", "C4,E4:h"},
        {"[A3:e~] x3 A3:e", "A3:h"},
        {"R:q G4:q~ G4:e~ G4:e R:q", "R:q G4:h R:q"},
    };
    for (const Case& c : cases) {
        const ParsedScore a = parse_file("DOVREL 2\nTRACK Keys REVERB 0.3 { " + c.tied + " }");
        const ParsedScore b = parse_file("DOVREL 2\nTRACK Keys REVERB 0.3 { " + c.long_note + " }");
        EXPECT_EQ(render_first(a), render_first(b)) << c.tied;
    }
}

TEST(ExtendedRender, StaccatoSoundsHalfItsStepThenSilence) {
    struct Case {
        std::string step, half;
        std::size_t samples;
    };
    const Case cases[] = {
        {"E4:q'", "E4:e", 22050},
        {"C4,G4:h'", "C4,G4:q", 44100},
        {"A2:e.'", "A2:s.", 16538},  // 0.75 beat: 16537.5 rounds up; the voice gets half
    };
    for (const Case& c : cases) {
        const std::vector<double> x =
            render_first(parse_file("DOVREL 2\nTRACK Lead { " + c.step + " }"));
        ASSERT_EQ(x.size(), c.samples) << c.step;
        const std::size_t voice = c.samples / 2;
        for (std::size_t i = voice; i < x.size(); ++i)
            ASSERT_EQ(x[i], 0.0) << c.step << " at " << i;
        EXPECT_GT(rms(x, 0, voice), 0.0);
        // The sounding half is the note of half the length.
        const std::vector<double> half =
            render_first(parse_file("DOVREL 2\nTRACK Lead { " + c.half + " R:q }"));
        for (std::size_t i = 0; i + 1 < voice; ++i) ASSERT_EQ(x[i], half[i]) << c.step << " " << i;
    }
}

// Seconds to beat b for a tempo that goes from `from` to `to` over beats [a, a + len], by the
// midpoint rule.
double seconds_numeric(double from_bpm, const std::vector<TempoChange>& map, double b) {
    const int steps = 200000;
    auto tempo = [&](double x) {
        double t = from_bpm;
        for (const TempoChange& c : map) {
            if (x < c.beat) break;
            const double start = t;
            if (c.over > 0 && x < c.beat + c.over)
                t = start + (static_cast<double>(c.bpm) - start) * (x - c.beat) / c.over;
            else
                t = static_cast<double>(c.bpm);
        }
        return t;
    };
    double sum = 0.0;
    const double h = b / steps;
    for (int i = 0; i < steps; ++i) sum += 60.0 / tempo((i + 0.5) * h) * h;
    return sum;
}

TEST(ExtendedRender, TempoMapPlacesOnsetsByTheIntegratedTempo) {
    struct Case {
        std::string lines;
        std::uint64_t start;
        std::vector<TempoChange> map;
    };
    const Case cases[] = {
        {"BPM 120\nBPM 60 AT 2", 120, {{2, 60, 0}}},
        {"BPM 120\nBPM 60 AT 0 OVER 4", 120, {{0, 60, 4}}},
        {"BPM 90\nBPM 150 AT 1 OVER 2.5\nBPM 70 AT 5", 90, {{1, 150, 2.5}, {5, 70, 0}}},
    };
    for (const Case& c : cases) {
        const ParsedScore s =
            parse_file("DOVREL 2\n" + c.lines + "\nTRACK Lead { [C4:q E4:e G4:e] x4 }");
        SeededRandom rng(1);
        const RenderPlan plan = plan_render(s, rng);
        double beat = 0.0;
        std::size_t onset = 0;
        for (std::size_t i = 0; i < s.tracks[0].events.size(); ++i) {
            const double expected = 44100.0 * seconds_numeric(c.start, c.map, beat);
            EXPECT_NEAR(static_cast<double>(onset), expected, 1.0) << c.lines << " event " << i;
            onset += plan.tracks[0].events[i].num_samples;
            beat += s.tracks[0].events[i].beats;
        }
        EXPECT_NEAR(static_cast<double>(plan.tracks[0].length),
                    44100.0 * seconds_numeric(c.start, c.map, beat), 1.0);
    }
}

TEST(ExtendedRender, SwungDrumsEndWhereStraightOnesDo) {
    const std::string beat = "[K:e S:e K:e R:e S:e S:e] x40";  // 120 beats at 120 BPM
    const std::size_t grid = 120 * 22050;
    for (const std::string swing : {"", " SWING 50", " SWING 60", " SWING 75"}) {
        for (std::uint64_t seed : {1, 2, 3}) {
            const ParsedScore s =
                parse_file("DOVREL 2\nTRACK Beat" + swing + " { " + beat + " }\nTRACK Lead { C4:w }");
            SeededRandom rng(seed);
            const RenderPlan plan = plan_render(s, rng);
            EXPECT_EQ(plan.tracks[0].length, grid) << swing << " seed " << seed;
            // Every step ends on its grid: a delay moves no later step.
            std::size_t at = 0;
            for (std::size_t i = 0; i < plan.tracks[0].events.size(); ++i) {
                const EventPlan& ep = plan.tracks[0].events[i];
                at += static_cast<std::size_t>(ep.delay) + ep.num_samples + ep.silent;
                if (i % 2 == 1) {
                    EXPECT_EQ(at, (i + 1) / 2 * 22050) << swing << " " << i;
                }
            }
        }
    }
    // SWING 60: the second eighth of each pair starts 0.6 beat into it.
    const ParsedScore s = parse_file("DOVREL 2\nTRACK Lead SWING 60 { C4:e D4:e E4:e F4:e }");
    SeededRandom rng(4);
    const RenderPlan plan = plan_render(s, rng);
    const std::vector<std::size_t> lengths = {13230, 8820, 13230, 8820};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(plan.tracks[0].events[i].num_samples, lengths[i]);
    // Without the line the drums drift from the grid as they always have.
    const ParsedScore plain = parse_file("TRACK Beat { " + beat + " }");
    SeededRandom prng(1);
    EXPECT_GT(plan_render(plain, prng).tracks[0].length, grid);
}

}  // namespace
}  // namespace dovrel::test
