#include "synth/track.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <vector>

#include "common/error.hpp"
#include "score/score.hpp"
#include "synth/master.hpp"
#include "synth/voice.hpp"
#include "synth/work_pool.hpp"
#include "synth_test_util.hpp"

namespace dovrel {
namespace {

using test::ConstantRandom;
using test::event;

// Plans point into their score, so the scores built here live as long as the test program.
const ParsedScore& score_of(std::uint64_t bpm, std::vector<Track> tracks) {
    static std::deque<ParsedScore> kept;
    ParsedScore& s = kept.emplace_back();
    s.bpm = bpm;
    s.tracks = std::move(tracks);
    return s;
}

// ---- timing --------------------------------------------------------------------------------

TEST(Swing, OnlyExactHalfBeatsAreOnTheBeat) {
    struct Case {
        double pos;
        bool on;
    };
    const Case cases[] = {{0.0, true},   {0.5, true},    {1.0, true},
                          {1.5, true},   {7.0, true},    {0.25, false},
                          {0.75, false}, {0.125, false}, {1.0000000000000002, false}};
    for (const Case& c : cases) EXPECT_EQ(on_the_beat(c.pos), c.on) << c.pos;
}

TEST(Swing, TripletPositionsFollowFloatingPointSums) {
    double pos = 0.0;
    std::vector<double> after;
    for (int i = 1; i <= 9; ++i) {
        pos += 0.6666666666666666;
        after.push_back(pos);
    }
    EXPECT_EQ(after[2], 2.0);
    EXPECT_TRUE(on_the_beat(after[2]));
    EXPECT_EQ(after[5], 3.9999999999999996);
    EXPECT_FALSE(on_the_beat(after[5]));
    EXPECT_EQ(after[8], 6.0);
    EXPECT_TRUE(on_the_beat(after[8]));
}

TEST(Timing, DelaysAndLengthsAt120Bpm) {
    const double spb = seconds_per_beat(120);
    EXPECT_EQ(spb, 0.5);
    EXPECT_EQ(swing_samples(spb), 882);
    ConstantRandom lowest(0.0), highest(0.9999999999999999);
    EXPECT_EQ(humanise_samples(spb, lowest), -44);
    EXPECT_EQ(humanise_samples(spb, highest), 44);
    EXPECT_EQ(static_cast<std::int64_t>(44100 * 1.0 * seconds_per_beat(86)), 30767);
}

TEST(Timing, HumaniseDrawsStayInRange) {
    SeededRandom rng(9);
    int lo = 0, hi = 0;
    for (int i = 0; i < 20000; ++i) {
        const auto d = humanise_samples(0.5, rng);
        ASSERT_GE(d, -44);
        ASSERT_LE(d, 44);
        lo = std::min<int>(lo, d);
        hi = std::max<int>(hi, d);
    }
    EXPECT_LE(lo, -40);
    EXPECT_GE(hi, 40);
}

TEST(Timing, DrumSixteenthsGetSwingOffTheBeatAndDelaysAddUp) {
    Track drums{"Beat", {}};
    for (int i = 0; i < 5; ++i) drums.events.push_back(event({}, 0.25, {"K"}));
    drums.events.push_back(event({440.0}, 1.0, {"A4"}));  // pitched: no delay at all
    drums.events.push_back(
        event({440.0}, 0.25, {"A4", "S"}));  // a note beside a drum letter swings
    const ParsedScore s = score_of(120, {drums});
    ConstantRandom no_humanise;
    const RenderPlan plan = plan_render(s, no_humanise);
    ASSERT_EQ(plan.tracks.size(), 1u);
    const std::vector<std::int64_t> delays{0, 882, 0, 882, 0, 0, 882};
    std::size_t expected_len = 0;
    for (std::size_t i = 0; i < delays.size(); ++i) {
        EXPECT_EQ(plan.tracks[0].events[i].delay, delays[i]) << i;
        expected_len += delays[i] + plan.tracks[0].events[i].num_samples;
    }
    EXPECT_EQ(plan.tracks[0].events[0].num_samples, 5512u);  // trunc(44100 * 0.25 * 0.5)
    EXPECT_EQ(plan.tracks[0].length, expected_len);
    EXPECT_TRUE(plan.tracks[0].drum_track);
}

TEST(Timing, NegativeHumaniseAlsoDelays) {
    const ParsedScore s = score_of(120, {Track{"Perc", {event({}, 1.0, {"K"})}}});
    ConstantRandom lowest(0.0);
    const RenderPlan plan = plan_render(s, lowest);
    EXPECT_EQ(plan.tracks[0].events[0].delay, -44);
    EXPECT_EQ(plan.tracks[0].length, 44u + 22050u);
    EXPECT_FALSE(plan.tracks[0].drum_track);  // named Perc: keys no ducking
    const std::vector<double> sig = render_track(plan.tracks[0]);
    for (std::size_t i = 0; i < 44; ++i) ASSERT_EQ(sig[i], 0.0);
    EXPECT_NEAR(sig[44], std::sin(test::PI2 * 150 / 44100), 1e-12);
}

TEST(Plan, RejectsWhatCannotBeRendered) {
    struct Case {
        const char* what;
        ParsedScore score;
        ErrorKind kind;
        std::vector<std::string> in_message;
    };
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<NoteEvent> hour_and_more(901, event({440.0}, 4.0, {"A4"}));  // 3604 s at 60 BPM
    const Case cases[] = {
        {"tempo 0",
         score_of(0, {Track{"A", {event({440.0}, 1, {"A4"})}}}),
         ErrorKind::ZeroDivision,
         {"Tempo is 0 BPM"}},
        {"infinite note",
         score_of(
             120,
             {Track{"Lead", {event({440.0}, 1, {"A4"}), event({440.0, inf}, 1, {"A4", "C1028"})}}}),
         ErrorKind::Range,
         {"\"Lead\"", "\"C1028\""}},
        {"overflowing phase",
         score_of(120, {Track{"Hi", {event({1e306}, 1, {"C1010"})}}}),
         ErrorKind::Range,
         {"\"Hi\"", "\"C1010\""}},
        {"over an hour",
         score_of(60, {Track{"Long", hour_and_more}}),
         ErrorKind::Range,
         {"\"Long\"", "one hour"}},
    };
    for (const Case& c : cases) {
        SeededRandom rng(1);
        try {
            plan_render(c.score, rng);
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what;
            for (const std::string& part : c.in_message)
                EXPECT_NE(std::string(e.what()).find(part), std::string::npos)
                    << c.what << ": " << e.what();
        }
    }
    // Exactly one hour renders; a drum event with an infinite note beside it is no fault. (A
    // drum hit at the end of the hour would not fit: its humanise delay may take it further.)
    const std::vector<NoteEvent> hour(900, event({}, 4.0, {"R"}));
    ConstantRandom no_humanise;
    EXPECT_EQ(plan_render(score_of(60, {Track{"Hour", hour}}), no_humanise).max_len,
              std::size_t{3600} * 44100);
    EXPECT_EQ(
        plan_render(score_of(60, {Track{"Hit", {event({inf}, 1.0, {"K", "C1028"})}}}), no_humanise)
            .max_len,
        std::size_t{44100});
}

// The work bound is checked by the plan alone: these cases are planned, never rendered, so a
// refused bomb costs only its planning and an accepted hour of wide chords is not synthesised.
TEST(Plan, BoundsTheWorkOfATrackBeforeRendering) {
    struct Case {
        const char* what;
        std::uint64_t bpm;
        std::vector<NoteEvent> events;
        std::uint64_t note_samples;  // the work the plan must count
        std::size_t widest;          // the most voices of one event
        bool refused;
    };
    constexpr std::uint64_t HOUR = std::uint64_t{3600} * 44100;
    auto chord = [](std::size_t notes, double beats) {
        return event(std::vector<double>(notes, 261.6255653005986), beats,
                     std::vector<std::string>(notes, "C4"));
    };
    auto hits = [](std::size_t count, double beats) {
        std::vector<std::string> names(count, "K");
        names.push_back("C4");  // a note beside drum hits does not sound
        return event({261.6255653005986}, beats, names);
    };
    const Case cases[] = {
        // 400,000 notes held for 10 beats at BPM 1 (ten minutes): days of synthesis.
        {"chord bomb", 1, {chord(400000, 10)}, 400000 * (HOUR / 6), 400000, true},
        {"an hour of five-note chords", 60, std::vector<NoteEvent>(900, chord(5, 4)), 5 * HOUR, 5,
         false},
        {"an hour of 251-note chords, just under the bound",
         60,
         {chord(251, 3600)},
         251 * HOUR,
         251,
         false},
        {"an hour of 252-note chords, just over the bound",
         60,
         {chord(252, 3600)},
         252 * HOUR,
         252,
         true},
        {"an hour of rests counts each sample once", 60, {event({}, 3600, {"R"})}, HOUR, 0, false},
        // The refusal counts the hit's largest humanise delay, 88 samples, whatever the draw (so
        // the hit lasts a second less than the hour, which the delay would pass).
        {"drum hits are voices, the note beside them is not",
         60,
         {hits(300, 3599)},
         300 * (HOUR - 44100) + 88,
         300,
         true},
        {"events that add up past the bound", 60, std::vector<NoteEvent>(900, chord(300, 4)),
         300 * HOUR, 300, true},
    };
    for (const Case& c : cases) {
        ConstantRandom no_humanise;  // drum delays 0 on the beat
        const ParsedScore& score = score_of(c.bpm, {Track{"Pad", c.events}});
        if (!c.refused) {
            const RenderPlan plan = plan_render(score, no_humanise);
            ASSERT_EQ(plan.tracks.size(), 1u) << c.what;
            EXPECT_EQ(plan.tracks[0].note_samples, c.note_samples) << c.what;
            EXPECT_EQ(plan.tracks[0].widest_chord, c.widest) << c.what;
            continue;
        }
        try {
            plan_render(score, no_humanise);
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Range) << c.what;
            const std::string message = e.what();
            for (const std::string& part :
                 {std::string("The score would take too long to render: by track \"Pad\""),
                  "chords of up to " + std::to_string(c.widest) + " notes",
                  std::string("a render takes at most 251.9 hours of notes")})
                EXPECT_NE(message.find(part), std::string::npos) << c.what << ": " << message;
        }
    }
}

TEST(Plan, ExtremeTemposGiveZeroOrLongEvents) {
    SeededRandom rng(2);
    const RenderPlan fast =
        plan_render(score_of(std::numeric_limits<std::uint64_t>::max(),
                             {Track{"A", {event({440.0}, 4, {"A4"}), event({}, 1, {"K"})}}}),
                    rng);
    EXPECT_EQ(fast.max_len, 0u);
    const RenderPlan slow =
        plan_render(score_of(1, {Track{"A", {event({440.0}, 1, {"A4"})}}}), rng);
    EXPECT_EQ(slow.max_len, 44100u * 60);
}

// ---- carrier release -----------------------------------------------------------------------

TEST(TrackLoop, CarrierRestartsAfterARestButNotWhenHeld) {
    const double c2 = 65.40639132514966;
    const Track track{"SubBASS",
                      {event({c2}, 1, {"C2"}), event({}, 1, {"R"}), event({c2}, 1, {"C2"}),
                       event({c2}, 1, {"C2"})}};
    ConstantRandom quiet;  // no noise in the bass
    const RenderPlan plan = plan_render(score_of(120, {track}), quiet);
    const TrackPlan& tp = plan.tracks[0];
    const std::size_t n = 22050;
    PhaseAccum pa;
    std::vector<double> e1(n);
    render_event(instrument("bass"), std::vector<double>{c2}, std::vector<std::string>{"C2"}, e1,
                 pa, quiet);
    const std::vector<double> sig = render_track(tp);
    ASSERT_EQ(sig.size(), 4 * n);
    // With LPF 1, VOL 100 and REVERB 0 the signal is the voice, up to filter rounding. The bass
    // noise of the track's own source decays over 500 samples; from sample 16000 on it is below
    // 1e-14 and cannot move a quantisation step.
    for (std::size_t k = 16000; k < n; ++k) ASSERT_NEAR(sig[k], e1[k], 1e-12) << k;
    for (std::size_t k = 16000; k < n; ++k)
        ASSERT_NEAR(sig[2 * n + k], e1[k], 1e-12) << "restarted " << k;
    for (std::size_t k = n; k < 2 * n; ++k) ASSERT_NEAR(sig[k], 0.0, 1e-15);
    // The fourth event continues the third's carrier, so it is no copy of the first.
    double differs = 0;
    for (std::size_t k = 16000; k < n; ++k)
        differs = std::max(differs, std::fabs(sig[3 * n + k] - e1[k]));
    EXPECT_GT(differs, 0.01);
}

// ---- filter and reverb ---------------------------------------------------------------------

TEST(TrackFx, ReverbEchoesEvery6615SamplesAtFeedbackLevels) {
    for (double r : {1.0, 0.5}) {
        TrackFx fx;
        std::vector<double> x(6615 * 4 + 10, 0.0);
        x[0] = 1.0;
        fx.process(x, 1.0, 1.0, r);
        EXPECT_EQ(x[0], 1.0);
        for (int echo = 1; echo <= 3; ++echo) {
            EXPECT_NEAR(x[6615 * echo], r * std::pow(0.6 * r, echo - 1), 1e-15)
                << r << " echo " << echo;
            EXPECT_EQ(x[6615 * echo - 1], 0.0);
            EXPECT_EQ(x[6615 * echo + 1], 0.0);
        }
    }
}

TEST(TrackFx, LowPassImpulseAndVolumeAfterTheFilter) {
    TrackFx fx;
    std::vector<double> a(5, 0.0), b(5, 0.0);
    a[0] = 1.0;
    fx.process(a, 0.25, 0.5, 0.0);
    fx.process(b, 0.25, 2.0, 0.0);  // the filter memory holds the unscaled signal
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(a[k], 0.5 * 0.25 * std::pow(0.75, k), 1e-15);
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(b[k], 2.0 * 0.25 * std::pow(0.75, k + 5), 1e-15);
    // Out-of-range coefficients are clamped to [0.001, 1].
    TrackFx low, high;
    std::vector<double> c{1.0, 0.0}, d{1.0, 0.0};
    low.process(c, 0.0, 1.0, 0.0);
    high.process(d, 5.0, 1.0, 0.0);
    EXPECT_NEAR(c[0], 0.001, 1e-18);
    EXPECT_EQ(d[0], 1.0);
    EXPECT_EQ(d[1], 0.0);
}

TEST(TrackFx, ReverbTailRingsIntoRestsAndIsCutAtTheEnd) {
    const Track t{
        "Lead", {event({440.0}, 0.25, {"A4"}, 1.0, 1.0, 0.8), event({}, 1, {"R"}, 1.0, 1.0, 0.8)}};
    SeededRandom rng(4);
    const RenderPlan plan = plan_render(score_of(120, {t}), rng);
    const auto sig = render_track(plan.tracks[0]);
    ASSERT_EQ(sig.size(), 5512u + 22050u);
    double tail = 0;
    for (std::size_t k = 6615; k < 6615 + 5512; ++k) tail = std::max(tail, std::fabs(sig[k]));
    EXPECT_GT(tail, 0.1);
}

TEST(TrackFx, RunawayFeedbackFailsInsteadOfGivingNaN) {
    std::vector<NoteEvent> evs(2, event({440.0}, 4, {"A4"}, 1.0, 1.0, 9.0));
    for (int i = 0; i < 100; ++i) evs.push_back(event({}, 4, {"R"}, 1.0, 1.0, 9.0));
    SeededRandom rng(4);
    const RenderPlan plan = plan_render(score_of(60, {Track{"Wash", evs}}), rng);
    try {
        render_track(plan.tracks[0]);
        ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Range);
        EXPECT_NE(std::string(e.what()).find("\"Wash\""), std::string::npos) << e.what();
    }
}

// ---- master bus stages ---------------------------------------------------------------------

TEST(Sidechain, OneLoudSampleDucksFor4410Samples) {
    std::vector<double> drum(100, 0.0);
    drum[50] = 0.11;
    drum[60] = 0.1;  // not strictly above the threshold
    SidechainDuck duck(10000, 1);
    duck.key(0, 0, drum);
    duck.key_end(0, drum.size());
    EXPECT_EQ(duck.hits(49), 0);
    EXPECT_EQ(duck.hits(50), 1);
    EXPECT_EQ(duck.hits(50 + 4409), 1);  // window runs past the end of the drum track
    EXPECT_EQ(duck.hits(50 + 4410), 0);
    EXPECT_EQ(SidechainDuck::gain(0), 1.0);
    EXPECT_EQ(SidechainDuck::gain(1), 0.4);
    EXPECT_EQ(SidechainDuck::gain(3), std::pow(0.4, 3.0));
    EXPECT_EQ(SidechainDuck::gain(5000), 0.0);
    std::vector<double> other(10000, 1.0);
    duck.process(0, other);
    EXPECT_EQ(other[49], 1.0);
    EXPECT_EQ(other[50], 0.4);
    EXPECT_EQ(other[4459], 0.4);
    EXPECT_EQ(other[4460], 1.0);
    // A ducked track that starts later reads the counts from its own offset.
    std::vector<double> late(20, 1.0);
    duck.process(4450, late);
    EXPECT_EQ(late[9], 0.4);
    EXPECT_EQ(late[10], 1.0);
}

TEST(Sidechain, KeyFedInPiecesCountsAsAWhole) {
    std::vector<double> drum(9000);
    for (std::size_t i = 0; i < drum.size(); ++i) drum[i] = (i % 7 == 0 || i % 11 == 0) ? 0.5 : 0.0;
    SidechainDuck whole(15000, 1), pieces(15000, 1);
    whole.key(0, 0, drum);
    whole.key_end(0, drum.size());
    const std::span<const double> all(drum);
    pieces.key(0, 0, all.subspan(0, 3000));
    pieces.key(0, 3000, all.subspan(3000, 4500));  // longer than the window
    pieces.key(0, 7500, all.subspan(7500));
    pieces.key_end(0, drum.size());
    for (std::size_t i = 0; i < 15000; ++i) ASSERT_EQ(pieces.hits(i), whole.hits(i)) << i;
    EXPECT_GT(whole.hits(4409), 900);
}

TEST(Sidechain, SustainedDrumSilencesOtherTracksUntilItsWindowPasses) {
    std::vector<double> drum(3000, 0.5);
    SidechainDuck duck(12000, 2);
    for (std::size_t key : {0, 1}) {  // a second drum track adds its counts
        duck.key(key, 0, drum);
        duck.key_end(key, drum.size());
    }
    EXPECT_EQ(duck.hits(2999), 6000);
    EXPECT_EQ(duck.hits(4409), 6000);
    EXPECT_EQ(duck.hits(4410), 2 * 2999);  // the first loud sample has left the window
    EXPECT_EQ(duck.hits(2999 + 4409), 2);
    EXPECT_EQ(duck.hits(2999 + 4410), 0);
    EXPECT_EQ(SidechainDuck::gain(duck.hits(3000)), 0.0);
}

// Two keys of different lengths, counted from many starting points in blocks of several sizes:
// every count equals the one the fed keys leave, before, across and after the keys' ends.
TEST(Sidechain, WholeKeysCountAsFedKeysFromAnyStart) {
    constexpr std::size_t LENGTH = 15000;
    std::vector<double> a(9000, 0.0), b(5000, 0.0);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = (i % 7 == 0 || i % 11 == 0) ? -0.5 : 0.1;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = i % 13 == 0 ? 0.2 : 0.0;
    SidechainDuck fed(LENGTH, 2);
    fed.key(0, 0, a);
    fed.key_end(0, a.size());
    fed.key(1, 0, b);
    fed.key_end(1, b.size());
    const std::vector<std::span<const double>> keys = {a, b};
    const std::size_t blocks[] = {1, 7, 2048};
    std::size_t k = 0;
    for (std::size_t begin = 0; begin < LENGTH; begin += 97, ++k) {
        const std::size_t block = blocks[k % 3];
        WholeKeyCount count(keys, begin);
        std::vector<std::int32_t> hits(block);
        for (std::size_t at = begin; at < LENGTH; at += block) {
            const std::size_t n = std::min(block, LENGTH - at);
            count.next(std::span<std::int32_t>(hits.data(), n));
            for (std::size_t j = 0; j < n; ++j)
                ASSERT_EQ(hits[j], fed.hits(at + j)) << "from " << begin << ", sample " << at + j;
        }
    }
}

// The tracks of a song several bus pieces long, fed whole or in pieces: the same mix.
TEST(MasterBus, TracksFedWholeMixAsTracksFedInPieces) {
    const ParsedScore score = parse_file(
        "BPM 100\nTRACK Drums { [K:e S:e K:e K,S:e] x24 }\nTRACK Bass { [C2:h G2:h] x12 }\n"
        "TRACK Beat { R:w K:q }\nTRACK Lead { R:w [E5:q G5:e] x20 }\n");
    SeededRandom plan_rng(3);
    const RenderPlan plan = plan_render(score, plan_rng);
    ASSERT_GT(plan.max_len, 5 * BUS_RANGE);
    std::vector<std::vector<double>> signals;
    for (const TrackPlan& tp : plan.tracks) signals.push_back(render_track(tp));

    WorkPool pool(1);
    SeededRandom rng_pieces(9), rng_whole(9);
    MasterBus pieces(plan, rng_pieces, &pool);
    pieces.bed(0, plan.max_len);
    for (std::size_t index : pieces.track_order()) {
        std::vector<double> x = signals[index];
        // Uneven pieces, none on a bus piece's border.
        for (std::size_t offset = 0; offset < x.size(); offset += 30011) {
            const std::size_t n = std::min<std::size_t>(30011, x.size() - offset);
            pieces.add(index, offset, std::span<double>(x).subspan(offset, n));
        }
        pieces.track_end(index, x.size());
    }
    const std::vector<float> want = pieces.finish();

    const std::vector<std::span<const double>> spans(signals.begin(), signals.end());
    // Fed whole from the bed, keeping the sum of the first tracks; then from that sum.
    for (std::size_t first : {1, 2, 4}) {
        SCOPED_TRACE(first);
        SeededRandom rng_whole(9), rng_rest(9);
        // Room that is not zero and larger than the mix is taken as it is.
        MasterBus whole(plan, rng_whole, &pool, MasterBus::Feed::Whole,
                        std::vector<double>(plan.max_len + 100, 7.0));
        std::vector<double> bed(plan.max_len, 0.0);
        whole.bed_apart(bed);
        std::vector<double> part(plan.max_len, 7.0);
        whole.add_whole(bed, 0, spans, first, part);
        std::vector<double> room;
        EXPECT_EQ(whole.finish(&room), want);
        EXPECT_EQ(room.size(), plan.max_len);

        MasterBus rest(plan, rng_rest, &pool, MasterBus::Feed::Whole);
        rest.add_whole(part, first, spans);
        EXPECT_EQ(rest.finish(), want);
    }
}

TEST(MasterBus, HissAndCrackleDistribution) {
    SeededRandom rng(12);
    std::vector<double> mix(1000000, 0.0);
    TapeNoise(BusContext{rng, nullptr}).process(mix);
    std::size_t crackles = 0;
    double sum = 0;
    for (double x : mix) {
        if (x > 0.01) {
            ++crackles;
            EXPECT_GT(x, 0.08 - 0.003);
            EXPECT_LT(x, 0.08 + 0.003);
        } else {
            ASSERT_GE(x, -0.003);
            ASSERT_LT(x, 0.003);
            sum += x;
        }
    }
    EXPECT_GT(crackles, 60u);  // expected 100
    EXPECT_LT(crackles, 140u);
    EXPECT_NEAR(sum / mix.size(), 0.0, 1e-5);
}

TEST(MasterBus, TapeNoiseInWholeBlocksDrawsAsOneCall) {
    SeededRandom a(5), b(5);
    std::vector<double> whole(3 * 2048 + 100, 0.0), pieces = whole;
    TapeNoise(BusContext{a, nullptr}).process(whole);
    TapeNoise second(BusContext{b, nullptr});
    const std::span<double> all(pieces);
    second.process(all.subspan(0, 2048));
    second.process(all.subspan(2048, 2 * 2048));
    second.process(all.subspan(3 * 2048));
    EXPECT_EQ(pieces, whole);
}

TEST(MasterBus, WowAndFlutterInterpolatesAtTheReadPositions) {
    const std::size_t n = 300000;
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(i);
    WorkPool pool(1);
    ConstantRandom unused;
    WowFlutter(BusContext{unused, &pool}).process(out);
    double largest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Linear interpolation of a ramp reads back the position itself.
        ASSERT_NEAR(out[i], WowFlutter::read_position(i, n), 1e-7) << i;
        largest = std::max(largest, std::fabs(out[i] - static_cast<double>(i)));
    }
    EXPECT_LE(largest, 110.25);
    EXPECT_GT(largest, 90.0);
    EXPECT_EQ(out[0], 0.0);  // clamped at the start
    EXPECT_EQ(WowFlutter::read_position(0, n), 0.0);
    // A signal of one sample stays as it is.
    std::vector<double> one{0.7};
    WowFlutter(BusContext{unused, nullptr}).process(one);
    EXPECT_EQ(one, std::vector<double>{0.7});
}

// In place, side by side in pieces: every output reads the samples as they were before the pass,
// also across the borders of the pieces and at both ends, whatever the number of threads.
TEST(MasterBus, WowAndFlutterInPlaceReadsOnlyOriginalSamples) {
    ConstantRandom unused;
    for (const std::size_t n : {std::size_t{5}, std::size_t{200}, std::size_t{65536 * 3 + 77}}) {
        std::vector<double> in(n);
        SeededRandom values(n);
        values.fill_uniform(in, -1.0, 1.0);
        std::vector<double> expected(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double pos = WowFlutter::read_position(i, n);
            const auto left = static_cast<std::size_t>(pos);
            expected[i] = left + 1 < n ? in[left] + (in[left + 1] - in[left]) * (pos - left)
                                       : in[n - 1];
        }
        for (unsigned workers : {0u, 3u}) {
            WorkPool pool(workers);
            std::vector<double> out = in;
            WowFlutter(BusContext{unused, &pool}).process(out);
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_NEAR(out[i], expected[i], 1e-9) << "n=" << n << " i=" << i;
        }
    }
}

TEST(MasterBus, NormalisesToPeak) {
    WorkPool pool(1);
    std::vector<double> x(200000, 0.0);
    x[7] = -2.0;
    x[199999] = 1.0;
    const auto out = normalise_to_float(x, &pool);
    EXPECT_EQ(out[7], static_cast<float>(-0.95));
    EXPECT_EQ(out[199999], static_cast<float>(0.475));
    const auto silent = normalise_to_float(std::vector<double>(10, 0.0));
    EXPECT_EQ(silent, std::vector<float>(10, 0.0f));
}

}  // namespace
}  // namespace dovrel
