// The window an edit is heard from first: after an edit of a four-track song with filter,
// reverb, drums and modulated voices, the window rendered from the cache before the whole mix
// equals that mix's samples there (at one scale) to under -100 dB, the whole mix that follows
// equals render_mix bit for bit, and skipping events leaves each track's phases and random
// source exactly where rendering them does.

#include "synth/render_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "synth/live_edit.hpp"
#include "synth/track.hpp"
#include "synth/voice_table.hpp"

namespace dovrel {
namespace {

constexpr std::uint64_t SEED = 77031;
constexpr std::size_t RATE = SAMPLE_RATE;

// About 29 s at 100 BPM: drums key the ducking; the keys (rhodes, modulated) carry a low-pass
// and reverb whose memory needs a warm-up; the strings are modulated and swell.
const std::string HEAD = "BPM 100\n";
const std::string DRUMS = "TRACK Drums { [K:e S:e K:e K,S:e] x24 }\n";
const std::string KEYS =
    "TRACK Keys_EP VOL 60 LPF 0.2 REVERB 0.5 { [C3,E3,G3:w A2,C3,E3:w F2,A2,C3:w G2,B2,D3:w] x3 "
    "}\n";
const std::string BASS = "TRACK Bass { [C2:h G2:h A2:h E2:h F2:h C2:h G2:h D2:h] x3 }\n";
const std::string STRINGS =
    "TRACK Strings VOL 50 { [E4,G4:w E4,A4:w R:h C5:h F4,A4:w D4,G4,B4:w] x2 E4,G4:w C4:w }\n";
const std::string BASE = HEAD + DRUMS + KEYS + BASS + STRINGS;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.rfind(from);
    if (at == std::string::npos) throw std::logic_error("no \"" + from + "\" in the score");
    return text.replace(at, from.size(), to);
}

struct Edit {
    const char* what;
    std::string score;
    double start_seconds;            // the sample asked for
    std::set<std::string> rendered;  // the tracks the window renders
};

std::vector<Edit> edits() {
    const std::set<std::string> all = {"Drums", "Keys_EP", "Bass", "Strings"};
    const std::string strings_edit = replaced(BASE, "E4,G4:w C4:w", "E4,G4:w D4:w");
    return {
        {"a note of the strings", replaced(BASE, "R:h C5:h", "R:h D5:h"), 9.0, {"Strings"}},
        {"a chord of the keys", replaced(BASE, "A2,C3,E3:w", "A2,C3,F3:w"), 10.5, {"Keys_EP"}},
        {"the keys' volume", replaced(BASE, "VOL 60", "VOL 75"), 7.2, {"Keys_EP"}},
        {"the keys' low-pass", replaced(BASE, "LPF 0.2", "LPF 0.05"), 12.0, {"Keys_EP"}},
        {"the keys' reverb", replaced(BASE, "REVERB 0.5", "REVERB 1"), 12.0, {"Keys_EP"}},
        {"a snare of the drums", replaced(BASE, "K,S:e", "S:e"), 3.3, {"Drums"}},
        {"the tempo", replaced(BASE, "BPM 100", "BPM 112"), 6.0, all},
        // One humanise draw more: every later seed moves, and the bed is drawn for the window;
        // the drums themselves are as they were up to the new last hit.
        {"a drum hit added",
         replaced(BASE, "x24 }", "x24 K:e }"),
         6.0,
         {"Keys_EP", "Bass", "Strings"}},
        {"a track added", BASE + "TRACK Bells VOL 40 { [C6:q E6:q G6:h] x12 }\n", 4.0, {"Bells"}},
        // The strings draw the bass's seed now.
        {"a track removed", HEAD + DRUMS + KEYS + STRINGS, 8.0, {"Strings"}},
        // The edit lies after the window: the strings are read from the signal held.
        {"an edit at the very end", strings_edit, 5.0, {}},
        // The edit lies before the window: the keys are rendered from ahead of it.
        {"an edit before the playhead",
         replaced(BASE, "[C3,E3,G3:w A2,C3,E3:w", "[C3,E3,A3:w A2,C3,E3:w"),
         14.0,
         {"Keys_EP"}},
        {"the window at the very start", replaced(BASE, "VOL 50", "VOL 55"), 0.0, {"Strings"}},
    };
}

Mix render_with(RenderCache* cache, const ParsedScore& score) {
    SeededRandom rng(SEED);
    RenderOptions options;
    options.random = &rng;
    return cache ? cache->render(score, options) : render_mix(score, options);
}

// Where each event of every track of the plan begins, and every track's end.
std::set<std::size_t> event_boundaries(const ParsedScore& score) {
    SeededRandom rng(SEED);
    const RenderPlan plan = plan_render(score, rng);
    std::set<std::size_t> at;
    for (const TrackPlan& tp : plan.tracks) {
        std::size_t pos = 0;
        for (const EventPlan& ep : tp.events) {
            at.insert(pos);
            pos += static_cast<std::size_t>(std::abs(ep.delay)) + ep.num_samples + ep.silent;
        }
        at.insert(pos);
    }
    return at;
}

// The largest difference, in dB of full scale, between samples of a window and the whole mix
// there, the window brought to the whole mix's scale.
double window_error_db(const std::vector<float>& window, double window_scale, std::size_t start,
                       const Mix& whole, double scale) {
    double worst = 0.0;
    for (std::size_t k = 0; k < window.size(); ++k) {
        const double got = static_cast<double>(window[k]) / window_scale * scale;
        worst = std::max(worst, std::fabs(got - static_cast<double>(whole.samples[start + k])));
    }
    return 20.0 * std::log10(std::max(worst, 1e-300));
}

void PrintTo(const Edit& edit, std::ostream* os) {
    *os << edit.what;
}

class WindowEdit : public testing::TestWithParam<Edit> {};

TEST_P(WindowEdit, TheWindowIsTheWholeMixThereAndTheWholeMixIsRenderMix) {
    const Edit& edit = GetParam();
    const ParsedScore before = parse_file(BASE);
    const ParsedScore after = parse_file(edit.score);
    RenderCache cache;
    render_with(&cache, before);
    const double old_scale = cache.last_scale().value();

    const auto asked = static_cast<std::size_t>(edit.start_seconds * RATE);
    const std::size_t length = 3 * RATE / 2;
    const std::optional<MixWindow> window =
        cache.render_window(after, SeededRandom(SEED), WindowRequest{asked, length});
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->scale, old_scale);
    EXPECT_EQ(std::set<std::string>(window->rendered.begin(), window->rendered.end()),
              edit.rendered);

    const Mix whole = render_with(&cache, after);
    const Mix fresh = render_with(nullptr, after);
    ASSERT_EQ(whole.samples, fresh.samples)
        << "the cached mix after the window is not render_mix's";
    const double scale = cache.last_scale().value();

    EXPECT_EQ(window->song_length, whole.samples.size());
    EXPECT_GE(window->start, asked);
    // No later than the end of the longest event (a whole note of the keys or strings).
    EXPECT_LT(window->start, asked + 5 * RATE / 2) << "the window starts too far from the playhead";
    if (!edit.rendered.empty()) {
        const std::set<std::size_t> bounds = event_boundaries(after);
        EXPECT_TRUE(bounds.contains(window->start)) << window->start << " is no event boundary";
    }
    ASSERT_EQ(window->samples.size(), std::min(length, whole.samples.size() - window->start));
    EXPECT_LT(window_error_db(window->samples, window->scale, window->start, whole, scale), -100.0);
}

INSTANTIATE_TEST_SUITE_P(Edits, WindowEdit, testing::ValuesIn(edits()),
                         [](const testing::TestParamInfo<Edit>& info) {
                             std::string name;
                             for (const char* c = info.param.what; *c != '\0'; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST(WindowRender, WindowsGoingOnFromEachOtherReachTheEndOfTheWholeMix) {
    const ParsedScore before = parse_file(BASE);
    const ParsedScore after = parse_file(replaced(BASE, "BPM 100", "BPM 90"));
    RenderCache cache;
    render_with(&cache, before);
    std::vector<float> joined;
    std::size_t first = 0;
    std::size_t next = 20 * RATE;
    double window_scale = 0.0;
    for (bool boundary = true;; boundary = false) {
        const std::optional<MixWindow> w = cache.render_window(
            after, SeededRandom(SEED),
            WindowRequest{next, RATE, boundary ? std::numeric_limits<std::size_t>::max() : 0});
        if (!w) break;
        if (boundary) {
            first = w->start;
        } else {
            ASSERT_EQ(w->start, next) << "a window going on from another moved its start";
        }
        window_scale = w->scale;
        joined.insert(joined.end(), w->samples.begin(), w->samples.end());
        next = w->start + w->samples.size();
    }
    const Mix whole = render_with(&cache, after);
    ASSERT_GT(joined.size(), 0u);
    ASSERT_EQ(first + joined.size(), whole.samples.size()) << "the windows stop short of the end";
    EXPECT_LT(window_error_db(joined, window_scale, first, whole, cache.last_scale().value()),
              -100.0);
}

// A tempo edit keeps the bed's blocks up to the shorter song's end and draws on from there:
// slower and faster, longer and shorter than the marks it goes on from, and a window on each.
TEST(TempoEdits, GoOnFromTheBedHeldAndEqualRenderMix) {
    RenderCache cache;
    render_with(&cache, parse_file(BASE));
    for (const char* bpm : {"BPM 90", "BPM 113", "BPM 47", "BPM 100", "BPM 240"}) {
        SCOPED_TRACE(bpm);
        const ParsedScore edited = parse_file(replaced(BASE, "BPM 100", bpm));
        const std::optional<MixWindow> window =
            cache.render_window(edited, SeededRandom(SEED), WindowRequest{5 * RATE, RATE});
        const Mix whole = render_with(&cache, edited);
        EXPECT_EQ(whole.samples, render_with(nullptr, edited).samples);
        ASSERT_TRUE(window.has_value());
        EXPECT_LT(window_error_db(window->samples, window->scale, window->start, whole,
                                  cache.last_scale().value()),
                  -100.0);
    }
}

TEST(WindowRender, StartsWhereAskedUnlessABoundaryOfAChangedTrackIsNear) {
    // Only the strings change; their events are whole and half notes (2.4 s and 1.2 s).
    const ParsedScore before = parse_file(BASE);
    const ParsedScore after = parse_file(replaced(BASE, "VOL 50", "VOL 45"));
    RenderCache cache;
    render_with(&cache, before);
    const std::size_t whole_note = 24 * RATE / 10;
    struct Case {
        std::size_t asked, snap_within, start;
    };
    for (const Case& c : std::initializer_list<Case>{
             {whole_note + RATE / 2, PlayheadFirst::SNAP, whole_note + RATE / 2},
             {whole_note + RATE / 2, std::numeric_limits<std::size_t>::max(), 2 * whole_note},
             {2 * whole_note - 100, PlayheadFirst::SNAP, 2 * whole_note},
             {2 * whole_note - 100, 0, 2 * whole_note - 100},
             {2 * whole_note, PlayheadFirst::SNAP, 2 * whole_note}}) {
        const std::optional<MixWindow> w = cache.render_window(
            after, SeededRandom(SEED), WindowRequest{c.asked, RATE / 10, c.snap_within});
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(w->start, c.start) << "asked " << c.asked << " within " << c.snap_within;
    }
}

TEST(WindowRender, AWindowLaidOverAMixReplacesItsSamplesOnly) {
    MixWindow window;
    window.start = 3;
    window.samples = {7, 8, 9};
    window.song_length = 8;
    Mix base;
    base.samples = {1, 1, 1, 1, 1, 1};
    struct Case {
        const Mix* base;
        std::size_t length;
        std::vector<float> want;
    };
    for (const Case& c : std::initializer_list<Case>{{&base, 8, {1, 1, 1, 7, 8, 9, 0, 0}},
                                                     {nullptr, 8, {0, 0, 0, 7, 8, 9, 0, 0}},
                                                     {&base, 4, {1, 1, 1, 7}},
                                                     {&base, 2, {1, 1}}}) {
        window.song_length = c.length;
        const Mix mix = mix_with_window(c.base, window, 22050);
        EXPECT_EQ(mix.samples, c.want);
        EXPECT_EQ(mix.output_rate, 22050);
    }
}

// Snares and plucks draw noise: 200 s of them are some 10 million draws, ten marks of the
// track's source; windows far into the song go on from the marks, the second from those the
// first made.
TEST(WindowRender, ATrackFarIntoItsDrawsGoesOnFromTheMarksOfItsSource) {
    const std::string song =
        "BPM 60\nTRACK Drums { [S:q K,S:q] x100 }\n"
        "TRACK Pluck { [C4:q E4:q G4:q C5:q] x50 }\n";
    const ParsedScore before = parse_file(song);
    RenderCache cache;
    render_with(&cache, before);
    const ParsedScore after =
        parse_file(replaced(replaced(song, "TRACK Drums {", "TRACK Drums VOL 90 {"),
                            "TRACK Pluck {", "TRACK Pluck VOL 80 {"));
    std::vector<MixWindow> windows;
    for (const std::size_t at : {150 * RATE + 1000, 190 * RATE, 40 * RATE}) {
        std::optional<MixWindow> w =
            cache.render_window(after, SeededRandom(SEED), WindowRequest{at, RATE / 2});
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(w->rendered, (std::vector<std::string>{"Drums", "Pluck"}));
        windows.push_back(std::move(*w));
    }
    const Mix whole = render_with(&cache, after);
    for (const MixWindow& w : windows)
        EXPECT_LT(window_error_db(w.samples, w.scale, w.start, whole, cache.last_scale().value()),
                  -100.0)
            << "window at " << w.start;
}

// The extended language: a tempo ramp, levels, staccato and ties, a swung drum track.
TEST(WindowRender, AnExtendedScoreIsTheWholeMixThereToo) {
    const std::string song =
        "DOVREL 2\nBPM 96\nBPM 120 AT 16 OVER 8\n"
        "TRACK Drums SWING 60 { [K:e S:e' K:e K,S:e !f S:e K:e S:e~ S:e] x8 }\n"
        "TRACK Keys LPF 0.4 REVERB 0.3 { [!p C3,E3,G3:h' !< A2,C3,E3:h !ff F2,A2,C3:w~ F2,A2,C3:h] x4 }\n"
        "TRACK Lead { [E5:q> G5:e' A5:e C6:q~ C6:q B5:h A5:h] x4 }\n";
    RenderCache cache;
    render_with(&cache, parse_file(song));
    // A note, the tempo map, and a level alone (the events as written stay the same: only
    // their marks change).
    const std::pair<const char*, const char*> edits[] = {
        {"G5:e' A5:e", "G5:e' B5:e"},
        {"BPM 120 AT 16 OVER 8", "BPM 132 AT 12 OVER 8"},
        {"!p C3", "!pp C3"},
    };
    for (const auto& [edited, into] : edits) {
        SCOPED_TRACE(edited);
        const ParsedScore after = parse_file(replaced(song, edited, into));
        const std::optional<MixWindow> w =
            cache.render_window(after, SeededRandom(SEED), WindowRequest{9 * RATE, RATE});
        ASSERT_TRUE(w.has_value());
        EXPECT_FALSE(w->rendered.empty());
        const Mix whole = render_with(&cache, after);
        EXPECT_EQ(whole.samples, render_with(nullptr, after).samples);
        EXPECT_LT(window_error_db(w->samples, w->scale, w->start, whole, cache.last_scale().value()),
                  -100.0);
        render_with(&cache, parse_file(song));
    }
}

TEST(WindowRender, NoneWithoutALastRenderOrPastTheEnd) {
    const ParsedScore score = parse_file(BASE);
    RenderCache cache;
    EXPECT_FALSE(cache.render_window(score, SeededRandom(SEED), WindowRequest{0, RATE}));
    const Mix mix = render_with(&cache, score);
    EXPECT_FALSE(
        cache.render_window(score, SeededRandom(SEED), WindowRequest{mix.samples.size(), RATE}));
    EXPECT_TRUE(cache.render_window(score, SeededRandom(SEED),
                                    WindowRequest{mix.samples.size() - 10, RATE}));
}

TEST(WindowRender, WarmUpFollowsTheFilterAndTheReverb) {
    struct Case {
        const char* options;
        double at_least_seconds, at_most_seconds;
    };
    for (const Case& c : std::initializer_list<Case>{{"", 0.0, 0.0},
                                                     {"LPF 1", 0.0, 0.0},
                                                     {"LPF 0.5", 0.0, 0.01},
                                                     {"LPF 0.001", 0.2, 0.5},
                                                     {"REVERB 0.4", 1.0, 2.0},
                                                     {"REVERB 1", 3.0, 5.0}}) {
        const ParsedScore score =
            parse_file(std::string("TRACK Keys ") + c.options + " { C4:q }\n");
        SeededRandom rng(SEED);
        const RenderPlan plan = plan_render(score, rng);
        const double seconds = static_cast<double>(fx_warm_up(plan.tracks[0])) / RATE;
        EXPECT_GE(seconds, c.at_least_seconds) << c.options;
        EXPECT_LE(seconds, c.at_most_seconds) << c.options;
    }
}

TEST(PlayheadFirst, WindowsComeAheadOfThePlayheadThenTheWholeMixIsRenderMix) {
    const ParsedScore before = parse_file(BASE);
    const ParsedScore after = parse_file(replaced(BASE, "R:h C5:h", "R:h B4:h"));
    RenderCache cache;
    PlayheadFirst first;
    std::vector<MixWindow> heard;
    EditPlayback playback;
    playback.queue = RATE / 100;
    playback.ahead = [&](const MixWindow& w) { heard.push_back(w); };

    // Nothing plays yet: no window, the whole mix.
    const std::optional<Mix> song = first.render(cache, before, SEED, {}, playback);
    ASSERT_TRUE(song.has_value());
    EXPECT_EQ(song->samples, render_with(nullptr, before).samples);
    EXPECT_TRUE(heard.empty());

    const std::size_t at = 6 * RATE;
    playback.playhead = [at] { return std::optional<std::size_t>(at); };
    const std::optional<Mix> edited = first.render(cache, after, SEED, {}, playback);
    ASSERT_TRUE(edited.has_value());
    EXPECT_EQ(edited->samples, render_with(nullptr, after).samples);
    ASSERT_EQ(heard.size(), 2u) << "the window, then the window with the stretch after it";
    EXPECT_GE(heard[0].start, at + playback.queue);
    EXPECT_EQ(heard[1].start, heard[0].start);
    EXPECT_EQ(heard[1].samples.size(), 2 * PlayheadFirst::WINDOW);
    EXPECT_TRUE(
        std::equal(heard[0].samples.begin(), heard[0].samples.end(), heard[1].samples.begin()));
    EXPECT_LT(window_error_db(heard[1].samples, heard[1].scale, heard[1].start, *edited,
                              cache.last_scale().value()),
              -100.0);
}

TEST(PlayheadFirst, AnObsoleteEditStopsAfterItsWindowAndLeavesTheCacheAsItWas) {
    const ParsedScore before = parse_file(BASE);
    const ParsedScore after = parse_file(replaced(BASE, "VOL 50", "VOL 40"));
    RenderCache cache;
    PlayheadFirst first;
    first.render(cache, before, SEED, {}, {});
    std::size_t windows = 0;
    EditPlayback playback;
    playback.playhead = [] { return std::optional<std::size_t>(3 * RATE); };
    playback.ahead = [&](const MixWindow&) { ++windows; };
    playback.obsolete = [&] { return windows > 0; };
    EXPECT_FALSE(first.render(cache, after, SEED, {}, playback).has_value());
    EXPECT_EQ(windows, 1u);
    EXPECT_EQ(cache.tracks_rendered(), 4u) << "the obsolete edit rendered a whole track";
    const std::optional<Mix> again = first.render(cache, after, SEED, {}, {});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->samples, render_with(nullptr, after).samples);
    EXPECT_EQ(cache.last_rendered(), std::vector<std::string>{"Strings"});
}

// Scores that reach every voice, both drums, chords with a note twice, notes that return after
// a gap and staccato releases.
std::vector<std::string> replay_scores() {
    std::string every_voice = "BPM 97\n";
    for (const Voice& voice : VOICES) {
        const std::string name = voice.keywords[0].empty() ? std::string("Melody")
                                                           : "T" + std::string(voice.keywords[0]);
        every_voice +=
            "TRACK " + name + " { C4:q C4,E4:q C4,C4,G4:e R:e A3:h C4:q E4,G4:w R:q C4:s C4:s }\n";
    }
    return {
        every_voice,
        "TRACK Drums { [K:e S:e K,S:s S:s R:e K:q] x3 }\nTRACK Beat { K:q K:e K:e S:h }\n",
        "BPM 30\nTRACK Drums { K:w K:h K,S:q K:s }\n",
        "DOVREL 2\nBPM 120\nTRACK Lead { C4:q' C4:q E4:e~ E4:e G4:q' G4:q A4,C5:h' A4,C5:h }\n"
        "TRACK Pad Strings { [C3,G3:w' C3,G3:w] x2 }\n",
        // Held notes of nearly six seconds, high and low, carried on from event to event.
        "BPM 41\nTRACK Pad { C4:w C4:w E4,G4:w E4,G4:w }\nTRACK Melody { C8:w C8:w A0:w A0:w }\n",
    };
}

// The largest distance between the carrier phases of two memories of the same notes, round
// the circle.
double carrier_distance(const PhaseAccum& a, const PhaseAccum& b) {
    double worst = 0.0;
    for (const auto& [f, phase] : a.carrier) {
        const double d = std::fabs(phase - b.carrier.at(f));
        worst = std::max(worst, std::min(d, 2.0 * std::acos(-1.0) - d));
    }
    return worst;
}

TEST(TrackReplay, SkippingEventsLeavesThePhasesAndTheSourceWhereRenderingDoes) {
    double closed_form_worst = 0.0;
    for (const SkipPhases how : {SkipPhases::exact, SkipPhases::closed_form}) {
        for (const std::string& text : replay_scores()) {
            const ParsedScore score = parse_file(text);
            SeededRandom rng(SEED);
            const RenderPlan plan = plan_render(score, rng);
            for (const TrackPlan& tp : plan.tracks) {
                SCOPED_TRACE(tp.track->name);
                TrackRenderer rendering(tp, nullptr);
                TrackRenderer skipping(tp, nullptr);
                std::vector<double> out;
                while (!rendering.done()) {
                    rendering.render_next(out);
                    skipping.skip_next(how);
                    SCOPED_TRACE("after event " + std::to_string(rendering.next_event()));
                    ASSERT_EQ(skipping.next_event(), rendering.next_event());
                    EXPECT_EQ(skipping.position(), out.size());
                    const PhaseAccum& got = skipping.phases();
                    const PhaseAccum& want = rendering.phases();
                    if (how == SkipPhases::exact || !tp.instrument.voice().mod.modulated()) {
                        EXPECT_EQ(got.carrier, want.carrier);
                    } else {
                        // The same notes, each phase within the rounding of the running sum.
                        ASSERT_EQ(got.carrier.size(), want.carrier.size());
                        for (const auto& [f, phase] : want.carrier)
                            ASSERT_TRUE(got.carrier.contains(f));
                        const double d = carrier_distance(got, want);
                        closed_form_worst = std::max(closed_form_worst, d);
                        EXPECT_LT(d, 1e-7);
                    }
                    EXPECT_EQ(got.vibrato, want.vibrato);
                    EXPECT_EQ(got.drift, want.drift);
                    if (how == SkipPhases::exact) {
                        EXPECT_EQ(got.kick, want.kick);
                    } else {
                        const double d = std::fabs(got.kick - want.kick);
                        const double kick = std::min(d, 2.0 * std::acos(-1.0) - d);
                        closed_form_worst = std::max(closed_form_worst, kick);
                        EXPECT_LT(kick, 1e-7);
                    }
                    EXPECT_TRUE(skipping.source() == rendering.source()) << "the draws differ";
                }
            }
        }
    }
    RecordProperty("closed_form_worst_radians", std::to_string(closed_form_worst));
    std::printf("closed form: largest phase difference %.3g rad\n", closed_form_worst);
}

// Rendering on after skipping gives the whole track's voices: where neither filter nor reverb
// holds memory, the samples are the same bit for bit.
TEST(TrackReplay, RenderingOnAfterSkippingIsTheTrackSignal) {
    for (const std::string& text : replay_scores()) {
        const ParsedScore score = parse_file(text);
        SeededRandom rng(SEED);
        const RenderPlan plan = plan_render(score, rng);
        for (const TrackPlan& tp : plan.tracks) {
            const std::vector<double> whole = render_track(tp);
            for (std::size_t first = 1; first < tp.events.size(); first += 3) {
                TrackRenderer renderer(tp, nullptr);
                while (renderer.next_event() < first) renderer.skip_next();
                const std::size_t offset = renderer.position();
                std::vector<double> rest;
                while (!renderer.done()) renderer.render_next(rest);
                ASSERT_EQ(offset + rest.size(), whole.size());
                EXPECT_TRUE(std::equal(rest.begin(), rest.end(), whole.begin() + offset))
                    << tp.track->name << " from event " << first;
            }
        }
    }
}

}  // namespace
}  // namespace dovrel
