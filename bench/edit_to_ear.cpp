// Edit to ear, on the three-minute song of four tracks: an edit made at a known moment while
// the song plays, and the time until the first output sample of the edited mix leaves the
// audio callback.
//
// The output is paced: a thread calls the real LivePlayer's callback (fill) once a device block
// (512 frames) at the block rate, as a sound card would, without a sound card. An edit is made
// with playback at a known place (0:20, 0:32, ... 2:08); PlayheadFirst renders the window of
// the edited mix just ahead of the playhead, which goes to the player as a patch
// (WindowHandOver), then the whole mix through the render cache, swapped in behind it. The
// figure for the edit is the time from the edit to the return of the first block that holds a
// sample of the edited song: one track changed (a note of the lead) and the tempo changed
// (every track), without and with the window's typing pause (120 ms) before the render; each
// over 10 edits, alternating between two versions so that every edit changes something.
//
// Also measured in the same run: today's whole cached render after the one-track edit (the
// last line's "full render", so that the figures read as ratios on a noisy machine), the whole
// cached render after the tempo edit, the window renders alone, and the first edit after a
// song's first render with and without the room the cache keeps for edits.
//
// Run from the project's root with no arguments:  build/bench/edit_to_ear
// (taskset -c 0,1 build/bench/edit_to_ear to see two cores).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.hpp"
#include "playback/live_player.hpp"
#include "playback/window_patch.hpp"
#include "score/score.hpp"
#include "synth/live_edit.hpp"
#include "synth/render_cache.hpp"
#include "three_minute_song.hpp"

namespace {

using namespace dovrel;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t SEED = 1;
constexpr std::size_t RATE = SAMPLE_RATE;
constexpr int EDITS = 10;
constexpr auto TYPING_PAUSE = std::chrono::milliseconds(120);
// The block a low-latency device asks for: 512 frames, 11.6 ms.
constexpr std::size_t DEVICE_BLOCK = 512;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double ms_since(Clock::time_point t) {
    return ms_between(t, Clock::now());
}

struct Figures {
    std::vector<double> ms;
    double p50() const {
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    }
    void print(const char* what) const {
        if (ms.empty()) return;
        const auto [lo, hi] = std::minmax_element(ms.begin(), ms.end());
        std::printf("%-44s min %7.1f  P50 %7.1f  max %7.1f ms  (%zu)\n", what, *lo, p50(), *hi,
                    ms.size());
    }
};

Mix render(RenderCache& cache, const ParsedScore& score) {
    SeededRandom rng(SEED);
    RenderOptions options;
    options.random = &rng;
    return cache.render(score, options);
}

// A sound card's pace without a sound card: the player's callback once a block period, and the
// moment the first block holding a sample of the edited song at or after `from` returned.
class PacedDevice {
  public:
    explicit PacedDevice(LivePlayer& player) : player_(player), thread_([this] { run(); }) {}
    ~PacedDevice() {
        stop_.store(true);
        thread_.join();
    }

    // From now on, a block of a mix other than `old` that ends past sample `from` is heard.
    void expect(const Mix* old, std::size_t from) {
        heard_.store(false);
        from_.store(from);
        old_.store(old);
        armed_.store(true);
    }
    void hear_from(std::size_t from) { from_.store(from); }
    // Waits until the edit is heard (at most 5 s); its time.
    std::optional<Clock::time_point> wait_heard() const {
        const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
        while (!heard_.load()) {
            if (Clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return heard_at_;
    }

  private:
    void run() {
        std::vector<float> block(DEVICE_BLOCK);
        const auto period = std::chrono::nanoseconds(DEVICE_BLOCK * 1'000'000'000LL / RATE);
        Clock::time_point next = Clock::now();
        while (!stop_.load()) {
            const Mix* before = player_.mix().get();
            const std::shared_ptr<const MixPatch> patch = player_.patch();
            player_.fill(block);
            const Mix* after = player_.mix().get();
            const std::size_t reached = player_.position();
            // A mix of the edited song, or a patch of it over the mix playing, reached.
            const bool edited_mix = before != old_.load() && reached > from_.load();
            const bool patched = patch && patch->base.get() == before && reached > patch->start;
            if (armed_.load() && before == after && (edited_mix || patched)) {
                heard_at_ = Clock::now();
                armed_.store(false);
                heard_.store(true);
            }
            next += period;
            std::this_thread::sleep_until(next);
        }
    }

    LivePlayer& player_;
    std::atomic<bool> stop_{false}, armed_{false}, heard_{false};
    std::atomic<const Mix*> old_{nullptr};
    std::atomic<std::size_t> from_{0};
    Clock::time_point heard_at_;  // written before heard_ is set
    std::thread thread_;
};

// Edits playing through the player, alternating between two versions of the song: the edit
// to ear of each, and the time its whole render took after its windows.
struct EditRun {
    Figures ear, windows_then_whole;
};

EditRun edit_while_playing(const ParsedScore versions[2], bool pause) {
    RenderCache cache;
    cache.keep_room_for_edits(true);
    PlayheadFirst edits;
    LivePlayer player;
    player.set_looping(true);
    player.swap(std::make_shared<const Mix>(render(cache, versions[0])));
    render(cache, versions[1]);
    player.swap(std::make_shared<const Mix>(render(cache, versions[0])));
    PacedDevice device(player);
    EditRun run;
    for (int k = 0; k < EDITS; ++k) {
        const ParsedScore& from = versions[k % 2];
        const ParsedScore& to = versions[(k + 1) % 2];
        player.seek((20 + 12 * static_cast<std::size_t>(k)) * RATE);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::shared_ptr<const Mix> old = player.mix();
        const double ratio = static_cast<double>(from.bpm) / static_cast<double>(to.bpm);
        const Clock::time_point edit = Clock::now();
        if (pause) std::this_thread::sleep_for(TYPING_PAUSE);
        device.expect(old.get(), 0);
        WindowHandOver windows(player, ratio);
        EditPlayback playback;
        playback.playhead = [&] {
            return std::optional<std::size_t>(static_cast<std::size_t>(
                std::llround(static_cast<double>(player.position()) * ratio)));
        };
        // position() is the next block's first sample: nothing is queued beyond the callback.
        playback.queue = 0;
        playback.ahead = [&](const MixWindow& window) {
            if (!windows.handed()) device.hear_from(window.start);
            windows(window);
        };
        const Clock::time_point whole = Clock::now();
        std::optional<Mix> mix = edits.render(cache, to, SEED, {}, playback);
        run.windows_then_whole.ms.push_back(ms_since(whole));
        player.swap(std::make_shared<const Mix>(std::move(*mix)), windows.whole_ratio());
        if (const std::optional<Clock::time_point> heard = device.wait_heard())
            run.ear.ms.push_back(ms_between(edit, *heard));
        else
            std::printf("edit %d: not heard within 5 s\n", k);
    }
    return run;
}

}  // namespace

int main() {
    const ParsedScore base = parse_file(bench::song_text("90", "E5"));
    const ParsedScore one_track = parse_file(bench::song_text("90", "F5"));
    const ParsedScore tempo = parse_file(bench::song_text("96", "E5"));

    // The whole cached render after each edit alone, and the windows alone.
    Figures full_one, full_tempo, window_one, window_tempo;
    {
        RenderCache cache;
        cache.keep_room_for_edits(true);
        render(cache, base);
        render(cache, one_track);
        render(cache, base);
        for (int k = 0; k < EDITS; ++k) {
            const std::size_t at = (20 + 12 * static_cast<std::size_t>(k)) * RATE;
            for (const ParsedScore* edited : {&one_track, &tempo}) {
                Clock::time_point t = Clock::now();
                cache.render_window(*edited, SeededRandom(SEED),
                                    WindowRequest{at, PlayheadFirst::WINDOW, PlayheadFirst::SNAP});
                (edited == &tempo ? window_tempo : window_one).ms.push_back(ms_since(t));
                t = Clock::now();
                render(cache, *edited);
                (edited == &tempo ? full_tempo : full_one).ms.push_back(ms_since(t));
                render(cache, base);
            }
        }
    }

    // The first edit after the song is first rendered, with and without the room kept for
    // edits, against the edits after it.
    Figures first_kept, first_fresh, later_kept, later_fresh;
    for (int k = 0; k < 3; ++k)
        for (const bool keep : {true, false}) {
            RenderCache fresh;
            fresh.keep_room_for_edits(keep);
            render(fresh, base);
            for (int e = 0; e < 3; ++e) {
                const Clock::time_point t = Clock::now();
                render(fresh, e % 2 == 0 ? one_track : base);
                Figures& f =
                    e == 0 ? (keep ? first_kept : first_fresh) : (keep ? later_kept : later_fresh);
                f.ms.push_back(ms_since(t));
            }
        }

    const ParsedScore one_versions[2] = {parse_file(bench::song_text("90", "E5")),
                                         parse_file(bench::song_text("90", "F5"))};
    const ParsedScore tempo_versions[2] = {parse_file(bench::song_text("90", "E5")),
                                           parse_file(bench::song_text("96", "E5"))};
    const EditRun one = edit_while_playing(one_versions, false);
    const EditRun one_paused = edit_while_playing(one_versions, true);
    const EditRun fast = edit_while_playing(tempo_versions, false);
    const EditRun fast_paused = edit_while_playing(tempo_versions, true);

    std::printf("device block %zu frames (%.1f ms)\n", DEVICE_BLOCK,
                static_cast<double>(DEVICE_BLOCK) * 1000.0 / RATE);
    window_one.print("window render, one track");
    window_tempo.print("window render, tempo");
    full_one.print("whole cached render, one track");
    full_tempo.print("whole cached render, tempo");
    one.windows_then_whole.print("windows then whole, one track (playing)");
    fast.windows_then_whole.print("windows then whole, tempo (playing)");
    first_kept.print("first edit's whole render, room kept");
    later_kept.print("later edits' whole render, room kept");
    first_fresh.print("first edit's whole render, fresh memory");
    later_fresh.print("later edits' whole render, fresh memory");
    one.ear.print("edit to ear, one track");
    one_paused.ear.print("edit to ear, one track, typing pause");
    fast.ear.print("edit to ear, tempo");
    fast_paused.ear.print("edit to ear, tempo, typing pause");
    std::printf("edit to ear: one track P50 %.0f ms, tempo P50 %.0f ms, full render P50 %.0f ms\n",
                one.ear.p50(), fast.ear.p50(), full_one.p50());
    return 0;
}
