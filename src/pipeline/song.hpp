#pragma once
// The command line's render call: a score file in, a tagged MP3 out.

#include <filesystem>
#include <optional>

#include "output/eq.hpp"

namespace dovrel {

// Renders the score at `input_path` and saves it to `output_path` (whole or not at all),
// carrying the score in its tag. Throws dovrel::Error on every failure.
void synthesize(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                bool vintage_mode = false, const std::optional<EqGains>& eq_gains = std::nullopt);

}  // namespace dovrel
