#pragma once
// An edit heard playhead first: the edited mix's window just ahead of the playhead (the
// playhead, the time a window takes to render and the output's queue), the stretch after it,
// then the whole mix through the render cache, which is render_mix's bit for bit.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "score/score.hpp"
#include "synth/mix.hpp"
#include "synth/render_cache.hpp"

namespace dovrel {

// What the edit is heard through.
struct EditPlayback {
    // The sample of the edited song that playback has reached (a caller that keeps the beat
    // across a tempo change gives the new song's sample of that beat); none when nothing
    // plays, and no window is rendered then.
    std::function<std::optional<std::size_t>()> playhead;
    // Samples the output holds queued: a window starts beyond them.
    std::size_t queue = 0;
    // The edited mix from window.start on, longer from one call to the next (the first window,
    // then the first with the stretch after it); at the last render's scale.
    std::function<void(const MixWindow&)> ahead;
    // True once a newer edit has made this one pointless: no further window is rendered.
    std::function<bool()> obsolete;
};

// The mix a player that swaps whole mixes plays while the whole edited mix renders: the edited
// song's length, `base` (the mix playing, at the same tempo; null for silence) with `window`
// laid over its samples.
Mix mix_with_window(const Mix* base, const MixWindow& window, int output_rate);

class PlayheadFirst {
  public:
    // Samples of each window: the first one, and the stretch after it.
    static constexpr std::size_t WINDOW = SAMPLE_RATE * 3 / 2;
    // A window moves on to an event boundary of a changed track only this far (20 ms).
    static constexpr std::size_t SNAP = SAMPLE_RATE / 50;

    // The windows, then cache.render(score, options) with a source seeded `seed` (options'
    // own source is not used). None when the edit became obsolete before the whole render;
    // the cache is then as it was. Throws dovrel::Error as RenderCache::render does.
    std::optional<Mix> render(RenderCache& cache, const ParsedScore& score, std::uint64_t seed,
                              RenderOptions options, const EditPlayback& playback);

    // What the next first window is expected to take, from the last one.
    double expected_window_ms() const { return expected_ms_; }

  private:
    double expected_ms_ = 60.0;
};

}  // namespace dovrel
