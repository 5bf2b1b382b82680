#pragma once
// MP3 export through the external `lame` program, and the command line's render call.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "output/eq.hpp"

namespace dovrel {

// Where the encoder lives: `lame` beside our own program, else the bare name "lame".
std::string _find_lame();
// The encoder resolved once, on first use (the program entry calls this at start).
const std::string& LAME_BIN();

// Equalises (when gains are given), scales to 95% of 16-bit full scale, halves the rate for any
// target other than 44100, and encodes through `lame` into `output_path`. Works on a copy.
// Throws dovrel::Error when the MP3 could not be written.
void export_mp3(std::span<const float> audio, const std::filesystem::path& output_path,
                int target_rate, const std::optional<EqGains>& eq_gains = std::nullopt);

// Renders the score at `input_path` and exports it to `output_path`.
void synthesize(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                bool vintage_mode = false, const std::optional<EqGains>& eq_gains = std::nullopt);

}  // namespace dovrel
