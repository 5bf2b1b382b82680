#pragma once
// The render call every front end uses: score text in, finished mono mix out.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/constants.hpp"
#include "common/random.hpp"

namespace dovrel {

// Mono 32-bit float samples at SAMPLE_RATE, peak-normalised to 0.95 (or empty when no track
// holds a playable event), with the output rate the exporter must write: 44100, or 22050 in
// vintage mode. Never changed in place once made.
struct Mix {
    std::vector<float> samples;
    int rate = SAMPLE_RATE;
};

// Renders a score. `text` is used whenever it is given (even empty); otherwise the file at
// `input_path` is read. Throws dovrel::Error on every failure.
Mix synthesize_mix(const std::optional<std::filesystem::path>& input_path, bool vintage_mode = false,
                   const std::optional<std::string>& text = std::nullopt,
                   Random& rng = thread_random());

}  // namespace dovrel
