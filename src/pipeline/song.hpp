#pragma once
// A score file rendered and saved as a song: the command line's render call, and the export
// with every output choice that `dovrel-tool export` offers.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "dsp/eq.hpp"
#include "output/song_export.hpp"
#include "score/score.hpp"
#include "synth/mix.hpp"

namespace dovrel {

// Renders the score at `input_path` and saves it to `output_path` (whole or not at all) in the
// format its extension names, carrying the score. Throws dovrel::Error on every failure.
void synthesize(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                bool vintage_mode = false, const std::optional<EqGains>& eq_gains = std::nullopt);

// Refuses, before anything is rendered, an output that cannot be written as asked: the score
// itself (through any link), something other than a regular file or a link (a pipe, a device),
// or a name of a kind of file Dovrel does not write. Throws dovrel::Error.
void check_song_output(const std::filesystem::path& input_path,
                       const std::filesystem::path& output_path);

struct ExportChoices {
    bool vintage = false;
    std::optional<EqGains> gains;
    std::optional<double> loudness_lufs;
    bool loop = false;
    SampleFormat wav_samples = SampleFormat::Pcm16;
};

// synthesize with every choice; what the save did (the loudness gain) is returned.
SongReport export_score(const std::filesystem::path& input_path,
                        const std::filesystem::path& output_path, const ExportChoices& choices);

// The second half of export_score, for a caller that rendered the mix itself: saves `mix`, the
// render of `text` (read from the score file at `input_path`), to `output_path` with the
// choices, carrying the score. `choices.vintage` was the render's. Throws dovrel::Error.
SongReport save_score_song(const Mix& mix, const std::string& text,
                           const std::filesystem::path& input_path,
                           const std::filesystem::path& output_path, const ExportChoices& choices);

// The length of the score's longest track in samples at 44100 Hz, as written: beats x 60 / BPM
// x 44100, rounded to the nearest sample (halves to even). Throws for a tempo of 0.
std::size_t score_length_samples(const ParsedScore& score);

}  // namespace dovrel
