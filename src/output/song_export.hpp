#pragma once
// Saving a rendered mix in any format Dovrel writes, with the choices a producer asks for: the
// equalizer, a loudness target and a seamless loop. An .mp3 (or any name without one of the other
// extensions) saved with neither loudness nor loop is exactly the export of export.hpp.
//
// The signal, in order:
//   equalizer -> loop fold -> peak to 95% of full scale -> halving (vintage) -> loudness gain
//   -> the format's encoder
// Every file is written whole or not at all (pending_file.hpp) and carries its score.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "dsp/eq.hpp"
#include "output/export.hpp"
#include "output/loudness.hpp"
#include "output/song_format.hpp"
#include "output/sound_file.hpp"

namespace dovrel {

struct SongOptions {
    std::optional<EqGains> gains;
    // Integrated loudness to reach, in LUFS; the true peak stays at or below -1 dBTP.
    std::optional<double> loudness_lufs;
    // The song's length in samples at 44100 Hz when it must loop seamlessly: what sounds past it
    // is added onto the start.
    std::optional<std::size_t> loop_samples;
    SampleFormat wav_samples = SampleFormat::Pcm16;
};

// What a save did beyond writing the file.
struct SongReport {
    bool saved = false;                 // false only for Placement::OnlyIfFree on a taken name
    std::optional<LoudnessGain> gain;   // when a loudness target was given
};

// Encodes the mix (samples at 44100 Hz; `rate` is the output rate, 22050 halving it) for
// `destination` in the format its extension names, into a checked and tagged pending file that
// the caller moves into place. `report` hears of the loudness gain. Throws dovrel::Error.
PendingFile encode_song_file(std::span<const float> mix, int rate,
                             const std::filesystem::path& destination,
                             const std::optional<SongText>& text, const SongOptions& options,
                             SongReport& report);

// encode_song_file, then the move into place. Saves the mix to `destination` in the format its
// extension names. Throws dovrel::Error, the destination
// untouched, on every failure.
SongReport save_song_as(std::span<const float> mix, int rate,
                        const std::filesystem::path& destination,
                        const std::optional<SongText>& text, const SongOptions& options,
                        Placement placement = Placement::Replace);

// The loop fold: out[i] = x[i] + x[i + L] + x[i + 2L] + ... for i < L, so that the tail of the
// song sounds over its start when it repeats. A signal shorter than L is padded with silence.
std::vector<double> fold_loop(std::span<const double> signal, std::size_t length);

}  // namespace dovrel
