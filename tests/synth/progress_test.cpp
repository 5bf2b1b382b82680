// Render progress: the count of rendered events that the renderer reports while it works, from
// whichever of its threads finished an event.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "score/score.hpp"
#include "synth/mix.hpp"
#include "synth/render.hpp"

namespace dovrel {
namespace {

// Every report, recorded under a lock of its own so the test does not lean on the counter's.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::size_t>> reports;
    std::set<std::thread::id> threads;

    // The callback keeps a pointer to this recorder, so the recorder must outlive each render or
    // counter that was given it.
    RenderProgress callback() {
        return [this](std::size_t done, std::size_t total) {
            std::lock_guard lock(mutex);
            reports.emplace_back(done, total);
            threads.insert(std::this_thread::get_id());
        };
    }
};

// Strictly rising counts, one total throughout, the last report at the total.
void expect_well_formed(const Recorder& r, std::size_t total) {
    // Stops this helper before back() is called on an empty vector, which would be undefined. It
    // returns only from here; the calling test goes on.
    ASSERT_FALSE(r.reports.empty());
    for (std::size_t i = 0; i < r.reports.size(); ++i) {
        EXPECT_EQ(r.reports[i].second, total) << "report " << i;
        EXPECT_LE(r.reports[i].first, total) << "report " << i;
        // Strictly greater, so a count reported twice, or late by a slower thread, fails.
        if (i > 0) {
            EXPECT_GT(r.reports[i].first, r.reports[i - 1].first) << "report " << i;
        }
    }
    EXPECT_EQ(r.reports.back().first, total);
}

// Counts what the parser kept: a rest is an event, and a chord such as K,S:s is one event, not
// two.
std::size_t events_of(const ParsedScore& score) {
    std::size_t n = 0;
    for (const Track& track : score.tracks) n += track.events.size();
    return n;
}

// Six tracks of different lengths and kinds, so several threads finish events at once.
const char* const SIX_TRACKS = R"(BPM 140
TRACK Beat { [K:s S:s K:s K,S:s] x60 }
TRACK PadA { [C3,E3,G3:h A2,C3,E3:h] x10 }
TRACK Lead { [E5:s G5:s A5:e] x80 }
TRACK Pluck { [C4:s D4:s E4:s G4:s] x50 }
TRACK SubBASS { [C2:q G1:q] x30 }
TRACK Glass { [R:e C6:e] x70 }
)";

TEST(RenderProgress, CountRisesToTheTotalOnAnyNumberOfThreadsAndLeavesTheMixAlone) {
    const ParsedScore score = parse_file(SIX_TRACKS);
    const std::size_t total = events_of(score);
    // 240 + 20 + 240 + 200 + 60 + 140, in the order of the tracks. The bounds on the number of
    // reports below rest on a total well above 100.
    ASSERT_EQ(total, 900u);
    for (unsigned workers : {0u, 1u, 3u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        Recorder r;
        // Two generators with one seed: a shared one would have moved on after the first render,
        // and the mixes would differ for that reason alone.
        SeededRandom rng_a(9), rng_b(9);
        const Mix with = render_mix(score, RenderOptions{false, workers, r.callback(), &rng_a});
        const Mix without = render_mix(score, RenderOptions{false, workers, {}, &rng_b});
        expect_well_formed(r, total);
        // About one report per 1% of the events, not one per event.
        EXPECT_LE(r.reports.size(), 102u);
        EXPECT_GE(r.reports.size(), 50u);
        EXPECT_EQ(with.samples, without.samples);
    }
}

TEST(RenderProgress, SynthesizeMixPassesItOn) {
    Recorder r;
    SeededRandom rng(3);
    const Mix mix = synthesize_mix(std::nullopt, false, std::string(SIX_TRACKS), rng, r.callback());
    expect_well_formed(r, events_of(parse_file(SIX_TRACKS)));
    EXPECT_FALSE(mix.samples.empty());
}

TEST(RenderProgress, CounterFedFromManyThreadsReportsInOrder) {
    // 200,000 events, so one per cent is 2000 of them and many threads compete for each step.
    constexpr std::size_t THREADS = 8, EACH = 25000, TOTAL = THREADS * EACH;
    Recorder r;
    const RenderProgress cb = r.callback();
    ProgressCounter counter(cb, TOTAL);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            for (std::size_t i = 0; i < EACH; ++i) counter.event_done();
        });
    // All events must be counted before finish, and the recorder is read without its lock
    // afterwards, so no thread may still be running.
    for (auto& t : threads) t.join();
    counter.finish();
    counter.finish();  // told once only
    expect_well_formed(r, TOTAL);
    // One report per 2000 events makes 100, with room for one more.
    EXPECT_LE(r.reports.size(), 101u);
}

TEST(RenderProgress, EdgeCases) {
    {
        SCOPED_TRACE("a score of tracks without playable events: one report, 0 of 0");
        Recorder r;
        SeededRandom rng(1);
        const Mix mix = render_mix(parse_file("TRACK a { xyz }\n"),
                                   RenderOptions{false, 1, r.callback(), &rng});
        EXPECT_TRUE(mix.samples.empty());
        // Zero events still give a report, so a caller that waits for done == total gets its end.
        ASSERT_EQ(r.reports.size(), 1u);
        EXPECT_EQ(r.reports[0], std::make_pair(std::size_t{0}, std::size_t{0}));
    }
    {
        SCOPED_TRACE("a single event: one report, 1 of 1");
        Recorder r;
        SeededRandom rng(1);
        render_mix(parse_file("TRACK a { C4:q }\n"), RenderOptions{false, 1, r.callback(), &rng});
        // The only event is also the last one, and its completion must not be reported a second
        // time at the end of the render.
        ASSERT_EQ(r.reports.size(), 1u);
        EXPECT_EQ(r.reports[0], std::make_pair(std::size_t{1}, std::size_t{1}));
    }
    {
        SCOPED_TRACE("a failed render never reports completion");
        Recorder r;
        SeededRandom rng(1);
        EXPECT_THROW(render_mix(parse_file("BPM 0\nTRACK a { C4:q }\n"),
                                RenderOptions{false, 1, r.callback(), &rng}),
                     Error);
        // No report at all is accepted too. With one event in the score, the only count that could
        // pass here is 0 of 1.
        for (const auto& [done, total] : r.reports) EXPECT_LT(done, total);
    }
}

}  // namespace
}  // namespace dovrel
