// Edit to ear, on the three-minute song of four tracks: an edit made at a known moment while
// the song plays, and the time until its first sample is handed to the output.
//
// The engine's part is measured here: after the cache holds the song, an edit at playhead P
// renders the window of the edited mix that starts just ahead of P (P plus the expected render
// time plus the output queue) and lasts 1.5 s. The figure for an edit is the time from the edit
// to the window's start reaching the output: the window's render time, or the distance from P
// to the window's start when that is longer (the window is then early and waits for the
// playhead). It is taken over 12 edits at playheads from 0:20 to 2:32, for a one-track edit
// (one note of the lead) and a tempo edit (every track), without and with the window's typing
// pause (120 ms) before the render. The full render is today's whole cached render after the
// same one-track edit, measured in the same run; the first edit after the song's first render
// is measured with and without the room the cache keeps for edits.
//
// Run from the project's root with no arguments:  build/bench/edit_to_ear
// (taskset -c 0,1 build/bench/edit_to_ear to see two cores).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/constants.hpp"
#include "score/score.hpp"
#include "synth/render_cache.hpp"
#include "three_minute_song.hpp"

namespace {

using namespace dovrel;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t SEED = 1;
constexpr std::size_t RATE = SAMPLE_RATE;
constexpr int EDITS = 12;
constexpr double TYPING_PAUSE_MS = 120.0;
// The output's queue the window must start beyond: a low-latency stream's 10 ms and a block.
constexpr double QUEUE_MS = 20.0;
// A window's start moves on to an event boundary only within this distance.
constexpr std::size_t SNAP = RATE / 50;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Figures {
    std::vector<double> ms;
    double p50() const {
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    }
    void print(const char* what) const {
        const auto [lo, hi] = std::minmax_element(ms.begin(), ms.end());
        std::printf("%-40s min %7.1f  P50 %7.1f  max %7.1f ms  (%zu edits)\n", what, *lo, p50(),
                    *hi, ms.size());
    }
};

Mix render(RenderCache& cache, const ParsedScore& score) {
    SeededRandom rng(SEED);
    RenderOptions options;
    options.random = &rng;
    return cache.render(score, options);
}

// The edit to ear of one window rendered at playhead `at`: the render time, or the distance
// to the window's start when the playhead reaches it later.
double window_to_ear(RenderCache& cache, const ParsedScore& edited, std::size_t at,
                     double expected_ms, double& render_ms) {
    const Clock::time_point t = Clock::now();
    const auto ahead = static_cast<std::size_t>((expected_ms + QUEUE_MS) / 1000.0 * RATE);
    const std::optional<MixWindow> w = cache.render_window(
        edited, SeededRandom(SEED), WindowRequest{at + ahead, 3 * RATE / 2, SNAP});
    render_ms = ms_since(t);
    if (!w) return render_ms;
    const double reach_ms = static_cast<double>(w->start - at) * 1000.0 / RATE;
    return std::max(render_ms + QUEUE_MS, reach_ms);
}

}  // namespace

int main() {
    const ParsedScore base = parse_file(bench::song_text("90", "E5"));
    const ParsedScore one_track = parse_file(bench::song_text("90", "F5"));
    const ParsedScore tempo = parse_file(bench::song_text("96", "E5"));

    // The first edit after the song is first rendered, with and without the room kept for
    // edits, against the edits after it.
    Figures first_kept, first_fresh, later_kept, later_fresh;
    for (int k = 0; k < 4; ++k)
        for (const bool keep : {true, false}) {
            RenderCache fresh;
            fresh.keep_room_for_edits(keep);
            render(fresh, base);
            for (int e = 0; e < 3; ++e) {
                const Clock::time_point t = Clock::now();
                render(fresh, e % 2 == 0 ? one_track : base);
                const double ms = ms_since(t);
                if (e == 0)
                    (keep ? first_kept : first_fresh).ms.push_back(ms);
                else
                    (keep ? later_kept : later_fresh).ms.push_back(ms);
            }
        }

    RenderCache cache;
    cache.keep_room_for_edits(true);
    render(cache, base);
    render(cache, one_track);
    render(cache, base);

    Figures full, one, one_paused, fast, fast_paused, one_render, tempo_render;
    double expected_one = 60.0, expected_tempo = 120.0;
    for (int k = 0; k < EDITS; ++k) {
        const std::size_t at = (20 + 12 * static_cast<std::size_t>(k)) * RATE;
        double r = 0.0;
        const double ear_one = window_to_ear(cache, one_track, at, expected_one, r);
        one_render.ms.push_back(r);
        expected_one = r;
        one.ms.push_back(ear_one);
        one_paused.ms.push_back(ear_one + TYPING_PAUSE_MS);
        const double ear_tempo = window_to_ear(cache, tempo, at, expected_tempo, r);
        tempo_render.ms.push_back(r);
        expected_tempo = r;
        fast.ms.push_back(ear_tempo);
        fast_paused.ms.push_back(ear_tempo + TYPING_PAUSE_MS);

        const Clock::time_point t = Clock::now();
        render(cache, one_track);
        full.ms.push_back(ms_since(t));
        render(cache, base);
    }
    one_render.print("window render, one track");
    tempo_render.print("window render, tempo");
    one.print("edit to ear, one track");
    one_paused.print("edit to ear, one track, typing pause");
    fast.print("edit to ear, tempo");
    fast_paused.print("edit to ear, tempo, typing pause");
    full.print("full cached render, one track");
    first_kept.print("first edit's full render, room kept");
    later_kept.print("later edits' full render, room kept");
    first_fresh.print("first edit's full render, fresh memory");
    later_fresh.print("later edits' full render, fresh memory");
    std::printf("edit to ear: one track P50 %.0f ms, tempo P50 %.0f ms, full render P50 %.0f ms\n",
                one.p50(), fast.p50(), full.p50());
    return 0;
}
