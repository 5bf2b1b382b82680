// The render cache against the full render: after each edit of a four-track song, the cached
// render equals render_mix of the edited score sample for sample, and exactly the tracks whose
// signal the edit changed were rendered again.

#include "synth/render_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace dovrel {
namespace {

constexpr std::uint64_t SEED = 20240607;

// The drum track comes first: each of its hits draws a humanise delay from the render's source
// before the seeds of the tracks after it are drawn.
const std::string HEAD = "BPM 100\n";
const std::string DRUMS = "TRACK Drums { [K:e S:e K:e K,S:e] x4 }\n";
const std::string KEYS = "TRACK Keys VOL 60 LPF 0.3 REVERB 0.5 { C3,E3,G3:w A2,C3,E3:w }\n";
const std::string BASS = "TRACK Bass { C2:h G2:h A2:h E2:h }\n";
const std::string LEAD = "TRACK Lead VOL 70 { E5:q G5:e A5:e R:q C6:s D6:s E5:h G5:w }\n";
const std::string BASE = HEAD + DRUMS + KEYS + BASS + LEAD;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("no \"" + from + "\" in the score");
    return text.replace(at, from.size(), to);
}

Mix render_with(RenderCache* cache, const std::string& text, bool vintage = false) {
    SeededRandom rng(SEED);
    RenderOptions options;
    options.random = &rng;
    options.vintage = vintage;
    const ParsedScore score = parse_file(text);
    return cache ? cache->render(score, options) : render_mix(score, options);
}

std::set<std::string> rendered_set(const RenderCache& cache) {
    return {cache.last_rendered().begin(), cache.last_rendered().end()};
}

void expect_same_mix(const Mix& got, const Mix& want) {
    EXPECT_EQ(got.output_rate, want.output_rate);
    ASSERT_EQ(got.samples.size(), want.samples.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < got.samples.size(); ++i)
        differing += got.samples[i] != want.samples[i];
    EXPECT_EQ(differing, 0u) << "samples differ from the full render";
}

struct Edit {
    const char* what;
    std::string score;
    std::set<std::string> rendered;
    bool vintage = false;
};

std::vector<Edit> edits() {
    const std::set<std::string> all = {"Drums", "Keys", "Bass", "Lead"};
    return {
        {"nothing", BASE, {}},
        {"one note of the lead", replaced(BASE, "G5:e", "F5:e"), {"Lead"}},
        {"one chord of the keys", replaced(BASE, "A2,C3,E3:w", "A2,C3,F3:w"), {"Keys"}},
        {"the keys' volume", replaced(BASE, "VOL 60", "VOL 61"), {"Keys"}},
        {"the keys' low-pass", replaced(BASE, "LPF 0.3", "LPF 0.35"), {"Keys"}},
        {"the keys' reverb", replaced(BASE, "REVERB 0.5", "REVERB 0.25"), {"Keys"}},
        {"a new reverb on the bass",
         replaced(BASE, "TRACK Bass {", "TRACK Bass REVERB 0.3 {"),
         {"Bass"}},
        // As many hits as before: the humanise draws stay as many, so the seeds after stay.
        {"a kick becomes a snare", replaced(BASE, "K,S:e", "S:e"), {"Drums"}},
        // One draw more moves the seed of every later track.
        {"a hit more on the drums", replaced(BASE, "K,S:e] x4", "K,S:e] x4 K:e"), all},
        {"a rest added to the drums", replaced(BASE, "x4 }", "x4 R:e }"), {"Drums"}},
        {"a track added at the end, longer than the rest",
         BASE + "TRACK Pad { C4,E4:w C4,E4:w C4,E4:w C4,E4:w }\n",
         {"Pad"}},
        {"the last track removed", HEAD + DRUMS + KEYS + BASS, {}},
        {"a track in the middle removed", HEAD + DRUMS + BASS + LEAD, {"Bass", "Lead"}},
        {"the tempo", replaced(BASE, "BPM 100", "BPM 101"), all},
        {"two tracks swapped", HEAD + DRUMS + KEYS + LEAD + BASS, {"Bass", "Lead"}},
        // The voice stays; only the master bus hears the difference (the bass now keys the
        // ducking of the other tracks).
        {"the bass renamed into a drum track", replaced(BASE, "TRACK Bass", "TRACK BassBeat"), {}},
        {"the lead renamed into another voice",
         replaced(BASE, "TRACK Lead", "TRACK LeadBell"),
         {"LeadBell"}},
        {"vintage mode on", BASE, {}, true},
    };
}

TEST(RenderCache, EachEditEqualsTheFullRenderAndRendersOnlyTheTracksItChanged) {
    RenderCache primed;
    const Mix first = render_with(&primed, BASE);
    expect_same_mix(first, render_with(nullptr, BASE));
    EXPECT_EQ(rendered_set(primed), (std::set<std::string>{"Drums", "Keys", "Bass", "Lead"}));
    EXPECT_EQ(primed.last_reused(), 0u);

    for (const Edit& edit : edits()) {
        SCOPED_TRACE(edit.what);
        RenderCache cache;
        render_with(&cache, BASE);
        const Mix cached = render_with(&cache, edit.score, edit.vintage);
        expect_same_mix(cached, render_with(nullptr, edit.score, edit.vintage));
        EXPECT_EQ(rendered_set(cache), edit.rendered);
        EXPECT_EQ(cache.last_rendered().size() + cache.last_reused(),
                  parse_file(edit.score).tracks.size());
        EXPECT_EQ(cache.tracks_rendered(), 4 + edit.rendered.size());
    }
}

// Edits one after another: each render reuses what the one before it made, and the cache holds
// the tracks of the last score only.
TEST(RenderCache, ASessionOfEditsKeepsEqualingTheFullRender) {
    // From the third render on, the bus may start from the sum kept of the tracks it begins with
    // (the drums, keys and bass, or the drums alone), unless they changed: the bass becoming a
    // drum track moves the keys back in the bus's order, behind a second key.
    const std::string lead = replaced(BASE, "G5:e", "F5:e");
    const std::string beat = replaced(lead, "TRACK Bass", "TRACK BassBeat");
    const std::vector<std::string> session = {
        BASE, lead, BASE, replaced(lead, "VOL 60", "VOL 50"),
        BASE, lead, beat, replaced(beat, "K,S:e", "S:e"),
        BASE,
    };
    const std::vector<std::set<std::string>> rendered = {{"Drums", "Keys", "Bass", "Lead"},
                                                         {"Lead"},
                                                         {"Lead"},
                                                         {"Keys", "Lead"},
                                                         {"Keys", "Lead"},
                                                         {"Lead"},
                                                         {},
                                                         {"Drums"},
                                                         {"Drums", "Lead"}};
    RenderCache cache;
    for (std::size_t k = 0; k < session.size(); ++k) {
        SCOPED_TRACE(k);
        expect_same_mix(render_with(&cache, session[k]), render_with(nullptr, session[k]));
        EXPECT_EQ(rendered_set(cache), rendered[k]);
    }
    // What is held is the last score's tracks, each at its own length.
    SeededRandom rng(SEED);
    const ParsedScore last = parse_file(session.back());
    std::uint64_t bytes = 0;
    for (const TrackPlan& tp : plan_render(last, rng).tracks) bytes += tp.length * sizeof(double);
    EXPECT_EQ(cache.held_bytes(), bytes);
}

// A source that counts its draws, to tell a bed drawn from one kept.
class CountingRandom : public SeededRandom {
  public:
    using SeededRandom::SeededRandom;
    void fill_uniform(std::span<double> out, double a, double b) override {
        draws += out.size();
        SeededRandom::fill_uniform(out, a, b);
    }
    std::size_t draws = 0;
};

// A render lays the bed it kept when its source stands where the last one's stood, and leaves
// the source where drawing the bed would have left it; a source of another kind always draws.
TEST(RenderCache, AKeptBedLeavesTheSourceWhereDrawingItWould) {
    const ParsedScore score = parse_file(BASE);
    const ParsedScore edited = parse_file(replaced(BASE, "G5:e", "F5:e"));
    RenderCache cache;
    for (const ParsedScore* s : {&score, &edited, &edited}) {
        SeededRandom full_rng(SEED), cached_rng(SEED);
        RenderOptions full, cached;
        full.random = &full_rng;
        cached.random = &cached_rng;
        expect_same_mix(cache.render(*s, cached), render_mix(*s, full));
        EXPECT_TRUE(cached_rng == full_rng);
    }
    for (int k = 0; k < 2; ++k) {
        CountingRandom full_rng(SEED), cached_rng(SEED);
        RenderOptions full, cached;
        full.random = &full_rng;
        cached.random = &cached_rng;
        expect_same_mix(cache.render(edited, cached), render_mix(edited, full));
        EXPECT_EQ(cached_rng.draws, full_rng.draws);
        EXPECT_GT(cached_rng.draws, 0u);
    }
}

// A render that fails leaves the cache as the last good one left it.
TEST(RenderCache, AFailedRenderKeepsTheSignalsOfTheLastGoodOne) {
    RenderCache cache;
    render_with(&cache, BASE);
    const std::uint64_t held = cache.held_bytes();
    EXPECT_THROW(render_with(&cache, replaced(BASE, "BPM 100", "BPM 0")), Error);
    EXPECT_EQ(cache.held_bytes(), held);
    expect_same_mix(render_with(&cache, BASE), render_with(nullptr, BASE));
    EXPECT_TRUE(cache.last_rendered().empty());
    EXPECT_EQ(cache.last_reused(), 4u);
}

// A progress listener that throws stops the render at that report: the render fails with what
// it threw, whether every track renders anew, some are reused or the cache is not used at all,
// and the cache is left as the last finished render left it. This is how a front end cancels.
TEST(RenderCache, AListenerThatThrowsStopsTheRenderAndKeepsTheLastSignals) {
    struct Stopped {};
    const std::string edit = replaced(BASE, "G5:e", "F5:e");
    const ParsedScore base = parse_file(BASE);
    const ParsedScore edited = parse_file(edit);
    const std::set<std::string> all = {"Drums", "Keys", "Bass", "Lead"};
    struct Case {
        const char* what;
        bool cached;
        bool primed;
        std::size_t stop_at;  // the report that throws, counted from 1
    };
    const Case cases[] = {{"render_mix", false, false, 1}, {"render_mix, later", false, false, 5},
                          {"empty cache", true, false, 1}, {"empty cache, later", true, false, 5},
                          {"primed cache", true, true, 1}, {"primed cache, later", true, true, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RenderCache cache;
        if (c.primed) render_with(&cache, BASE);
        const std::uint64_t held = cache.held_bytes();
        const std::uint64_t rendered = cache.tracks_rendered();
        SeededRandom rng(SEED);
        RenderOptions options;
        options.random = &rng;
        options.workers = 2;
        // Once asked to stop, the listener throws at every report, as a cancel flag stays set.
        std::atomic<std::size_t> reports{0};
        options.progress = [&](std::size_t, std::size_t) {
            if (++reports >= c.stop_at) throw Stopped{};
        };
        const ParsedScore& score = c.primed ? edited : base;
        EXPECT_THROW(c.cached ? cache.render(score, options) : render_mix(score, options), Stopped);
        EXPECT_EQ(cache.held_bytes(), held);
        EXPECT_EQ(cache.tracks_rendered(), rendered);
        // The cache goes on as if the stopped render had never begun.
        expect_same_mix(render_with(&cache, edit), render_with(nullptr, edit));
        EXPECT_EQ(rendered_set(cache), c.primed ? std::set<std::string>{"Lead"} : all);
    }
}

// Progress ends at every event, reused tracks' events included, and a score of no sound keeps
// nothing.
TEST(RenderCache, ProgressCountsReusedEventsAndAnEmptySongHoldsNothing) {
    RenderCache cache;
    render_with(&cache, BASE);
    SeededRandom rng(SEED);
    RenderOptions options;
    options.random = &rng;
    std::size_t last_done = 0, last_total = 0;
    options.progress = [&](std::size_t done, std::size_t total) {
        last_done = done;
        last_total = total;
    };
    const ParsedScore edited = parse_file(replaced(BASE, "G5:e", "F5:e"));
    cache.render(edited, options);
    std::size_t events = 0;
    for (const Track& t : edited.tracks) events += t.events.size();
    EXPECT_EQ(last_total, events);
    EXPECT_EQ(last_done, events);

    const Mix silent = cache.render(parse_file("TRACK Lead { }\n"), {});
    EXPECT_TRUE(silent.samples.empty());
    EXPECT_EQ(cache.held_bytes(), 0u);
    EXPECT_TRUE(cache.last_rendered().empty());
}

// In a DOVREL 2 score the marks of a step (level, accent, staccato, tie) change its sound
// without changing its notes: an edit of the marks alone renders that track again, and a
// spelling of the same marks renders nothing.
TEST(RenderCache, AnEditOfTheMarksAloneRendersItsTrackAgain) {
    const std::string base = "DOVREL 2\n" + BASE;
    struct Case {
        const char* what;
        std::string score;
        std::set<std::string> rendered;
    };
    const Case cases[] = {
        {"the same level spelt as a percentage", replaced(base, "{ C2:h", "{ !v100 C2:h"), {}},
        {"a softer bass", replaced(base, "{ C2:h", "{ !p C2:h"), {"Bass"}},
        {"an accent on the lead", replaced(base, "G5:e", "G5:e>"), {"Lead"}},
        {"a staccato chord", replaced(base, "C3,E3,G3:w", "C3,E3,G3:w'"), {"Keys"}},
        {"a crescendo through the bass",
         replaced(base, "{ C2:h", "{ !p !< C2:h E2:h !f"),
         {"Bass"}},
        // G2:h~ A2:h holds nothing (other pitches): the tie is ignored, the sound stays.
        {"a tie that joins nothing", replaced(base, "G2:h", "G2:h~"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RenderCache cache;
        render_with(&cache, base);
        const Mix cached = render_with(&cache, c.score);
        expect_same_mix(cached, render_with(nullptr, c.score));
        EXPECT_EQ(rendered_set(cache), c.rendered);
    }
}

// After an edit of tracks that are not keys, in a song as long, the bus redoes only the samples
// their signals changed (and what its mix stages and normalisation take from them); a key edit,
// or a song of another length, runs it whole. Either way the mix is render_mix's bit for bit,
// whether the peak, and so the scale of every sample, moved or not.
TEST(RenderCache, AnEditOfOneTrackRedoesTheBusOverTheSamplesItChangedOnly) {
    // The bass's last note, after the drums have stopped ducking it, made the loudest moment of
    // the song.
    const std::string base = "DOVREL 2\n" + BASE;
    const std::string loud = replaced(base, "A2:h E2:h", "A2:h !v400 E2:h");
    enum class Peak { Same, Raised, Lowered };
    struct Case {
        const char* what;
        std::string from, to;
        double span;  // the most of the song the bus redoes, 1 when it runs whole
        Peak peak;
    };
    const Case cases[] = {
        {"a note of the lead in the middle", BASE, replaced(BASE, "R:q C6:s", "R:q B5:s"), 0.5,
         Peak::Same},
        {"the lead's first note", BASE, replaced(BASE, "{ E5:q", "{ D5:q"), 0.9, Peak::Same},
        {"the lead's last note", BASE, replaced(BASE, "G5:w }", "A5:w }"), 0.9, Peak::Same},
        {"a note of the bass", BASE, replaced(BASE, "G2:h A2:h", "G2:h B2:h"), 0.9, Peak::Same},
        {"a kick becomes a snare (a key)", BASE, replaced(BASE, "K,S:e", "S:e"), 1, Peak::Lowered},
        {"a loud note raises the peak", base, loud, 0.5, Peak::Raised},
        {"the loud note made soft again lowers it", loud, base, 0.5, Peak::Lowered},
        {"a longer song", BASE, replaced(BASE, "G5:w }", "G5:w R:w }"), 1, Peak::Same},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RenderCache cache;
        render_with(&cache, c.from);
        const double before = *cache.last_scale();
        EXPECT_EQ(cache.last_bus_samples(), render_with(nullptr, c.from).samples.size());
        const Mix cached = render_with(&cache, c.to);
        expect_same_mix(cached, render_with(nullptr, c.to));
        const std::size_t n = cached.samples.size();
        if (c.span < 1) {
            EXPECT_GT(cache.last_bus_samples(), 0u);
            EXPECT_LT(cache.last_bus_samples(), c.span * static_cast<double>(n));
        } else {
            EXPECT_EQ(cache.last_bus_samples(), n);
        }
        const double after = *cache.last_scale();
        switch (c.peak) {
            case Peak::Same:
                EXPECT_EQ(after, before);
                break;
            case Peak::Raised:
                EXPECT_LT(after, before);
                break;
            case Peak::Lowered:
                EXPECT_GT(after, before);
                break;
        }
        // The next edit starts from the passes this one left: back to where it came from.
        const Mix back = render_with(&cache, c.from);
        expect_same_mix(back, render_with(nullptr, c.from));
        if (c.span < 1) {
            EXPECT_LT(cache.last_bus_samples(), n);
        }
    }
}

// Edits of one track after another, each redoing a stretch, then edits that run the bus whole
// from the sum kept of the tracks it begins with: the sums the stretches changed stay right.
TEST(RenderCache, StretchesOfEditsInARowKeepEqualingTheFullRender) {
    const std::string a = replaced(BASE, "R:q C6:s", "R:q B5:s");
    const std::string b = replaced(a, "G2:h A2:h", "G2:h B2:h");
    const std::string c = replaced(b, "{ E5:q", "{ D5:q");
    const std::string d = replaced(c, "VOL 60", "VOL 40");
    const std::string e = replaced(d, "K,S:e", "S:e");
    RenderCache cache;
    std::size_t stretches = 0;
    for (const std::string* s : {&BASE, &a, &b, &c, &d, &b, &e, &c, &BASE}) {
        const Mix mix = render_with(&cache, *s);
        expect_same_mix(mix, render_with(nullptr, *s));
        stretches += cache.last_bus_samples() < mix.samples.size();
    }
    // Every edit but the first render, the keys' edits and the keys put back.
    EXPECT_GE(stretches, 4u);
}

}  // namespace
}  // namespace dovrel
