/*
 * Renders an edit in up to three steps, each from a source seeded alike, and lets the caller drop
 * it between them. The time measured for one call's first window decides how far past the playhead
 * the next call aims.
 */
#include "synth/live_edit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace dovrel {

Mix mix_with_window(const Mix* base, const MixWindow& window, int output_rate) {
    Mix mix;
    mix.output_rate = output_rate;
    // Zeros stay as silence wherever the base is shorter than the new song.
    mix.samples.assign(window.song_length, 0.0f);
    if (base != nullptr)
        std::copy_n(base->samples.begin(), std::min(base->samples.size(), window.song_length),
                    mix.samples.begin());
    // A window of 66150 samples at 90000 in a song of 100000 ends at 100000, so 10000 are copied.
    const std::size_t end = std::min(window.song_length, window.start + window.samples.size());
    if (window.start < end)
        std::copy(window.samples.begin(),
                  window.samples.begin() + static_cast<std::ptrdiff_t>(end - window.start),
                  mix.samples.begin() + static_cast<std::ptrdiff_t>(window.start));
    return mix;
}

std::optional<Mix> PlayheadFirst::render(RenderCache& cache, const ParsedScore& score,
                                         std::uint64_t seed, RenderOptions options,
                                         const EditPlayback& playback) {
    using Clock = std::chrono::steady_clock;
    // An edit without this callback never counts as obsolete.
    auto obsolete = [&] { return playback.obsolete && playback.obsolete(); };
    const std::optional<std::size_t> at = playback.playhead ? playback.playhead() : std::nullopt;
    if (at && playback.ahead && cache.last_scale()) {
        const Clock::time_point t = Clock::now();
        // Playback moves on while the window renders: at 60 ms the start shifts by about 2646
        // samples.
        const auto render_samples =
            static_cast<std::size_t>(std::ceil(expected_ms_ / 1000.0 * SAMPLE_RATE));
        std::optional<MixWindow> window = cache.render_window(
            score, SeededRandom(seed),
            WindowRequest{*at + render_samples + playback.queue, WINDOW, SNAP}, options.workers);
        expected_ms_ = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        if (window) {
            playback.ahead(*window);
            if (obsolete()) return std::nullopt;
            const std::size_t end = window->start + window->samples.size();
            // With no snap the stretch starts exactly at end, so it can be appended without a gap;
            // there is none when the song stops there.
            if (const std::optional<MixWindow> next = cache.render_window(
                    score, SeededRandom(seed), WindowRequest{end, WINDOW, 0}, options.workers);
                next && next->start == end) {
                window->samples.insert(window->samples.end(), next->samples.begin(),
                                       next->samples.end());
                playback.ahead(*window);
            }
        }
    }
    // The last chance to give up: the render below runs to its end.
    if (obsolete()) return std::nullopt;
    SeededRandom rng(seed);
    options.random = &rng;
    return cache.render(score, options);
}

}  // namespace dovrel
