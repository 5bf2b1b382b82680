#pragma once
// The render call every front end uses: score text in, finished mono mix out.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/constants.hpp"
#include "common/random.hpp"
#include "score/score.hpp"

namespace dovrel {

// Mono 32-bit float samples at SAMPLE_RATE, peak-normalised to 0.95 (or empty when no track
// holds a playable event), with the rate the writers must write it at: 44100, or 22050 in
// vintage mode. Never changed in place once made.
struct Mix {
    std::vector<float> samples;
    // The rate of `samples`: always SAMPLE_RATE, vintage mode included.
    static constexpr int sample_rate = SAMPLE_RATE;
    // The rate the song is written at: SAMPLE_RATE, or half of it in vintage mode (the writers
    // drop every second sample).
    int output_rate = SAMPLE_RATE;
};

// How far a render has come: `done` of `total` note events are rendered. Called from the render's
// worker threads, one call at a time, with `done` rising from call to call; about every 1% of the
// events and once more with done == total when every track is rendered (also for a score of no
// events: 0 of 0). It must be quick and must not wait for the render's caller.
using RenderProgress = std::function<void(std::size_t done, std::size_t total)>;

// One render's choices.
struct RenderOptions {
    bool vintage = false;             // the output rate halved (the samples are not)
    std::optional<unsigned> workers;  // threads besides the caller; none: one per further
                                      // hardware thread, 0: the calling thread alone
    RenderProgress progress;          // hears how far the render has come
    Random* random = nullptr;         // the source of timing, noise, hiss and crackle; none:
                                      // the thread's own
};

// The engine's render: a parsed score in, the finished mix out. Reading files stays with the
// callers. Throws dovrel::Error on every failure.
Mix render_mix(const ParsedScore& score, const RenderOptions& options = {});

// Renders a score. `text` is used whenever it is given (even empty); otherwise the file at
// `input_path` is read. Throws dovrel::Error on every failure. `progress`, when given, hears how
// far the render has come.
Mix synthesize_mix(const std::optional<std::filesystem::path>& input_path,
                   bool vintage_mode = false, const std::optional<std::string>& text = std::nullopt,
                   Random& rng = thread_random(), const RenderProgress& progress = {});

}  // namespace dovrel
