#pragma once
// The steps of an MP3 export, each on its own so tests and benchmarks can reach them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/process.hpp"
#include "dsp/eq.hpp"

namespace dovrel {

// 95% of 16-bit full scale: the loudest sample of every export lands here.
inline constexpr double PCM_PEAK = 0.95 * 32767;
static_assert(PCM_PEAK == 31128.649999999998);

// The mix as the encoder receives it: equalised when gains are given, scaled so its peak is
// PCM_PEAK, clamped to +-32767 and truncated to 16 bits, and every second sample dropped when
// `target_rate` is not 44100. Throws Error(InvalidValue) for a mix with non-finite samples.
std::vector<std::int16_t> mix_to_pcm(std::span<const float> audio, int target_rate,
                                     const std::optional<EqGains>& eq_gains);

// Throws Error(InvalidValue) for a mix with samples that are not finite numbers.
void require_finite(std::span<const float> audio);

// The largest magnitude of `signal` (0 for none). Throws Error(InvalidValue) when any sample is
// not a finite number, naming the `stage` of the song it was found at ("after the equalizer").
// Every gain a song goes through (equalizer, loudness) is followed by this check, so a sample
// that is not a number is never written.
template <class T>
double finite_peak(std::span<const T> signal, std::string_view stage);

// Whether gains are given and any of them is not 0 (all-zero gains change nothing).
bool equalises(const std::optional<EqGains>& eq_gains);

// The output path as the encoder must see it: a relative path starting with "-" would be
// read as an option (or "-" as standard output), so it gets "./" in front.
std::string encoder_output_arg(const std::filesystem::path& output_path);

// The encoder's full argument list, program first.
std::vector<std::string> encoder_args(const std::string& encoder, int target_rate,
                                      const std::filesystem::path& output_path);

// How long an encoder may take for `samples` at `rate`: a minute plus the audio's own length,
// far more than `lame` needs (it encodes many times faster than real time).
std::chrono::milliseconds encoder_timeout(std::size_t samples, int rate);

// A WAV image in pieces, for an image too large to copy whole: each call gives the next piece
// (valid until the next call), an empty piece after the last. It must not throw.
using ImagePieces = StreamPieces;

// Starts `encoder` with encoder_args(), writes the WAV image to its standard input, whole or
// piece by piece (each piece made while the encoder works on the ones before), and waits for
// it to exit. The encoder dies with this program (also when this program is killed outright)
// and is killed when it is still running after `timeout`. Throws Error(Encoder) when the
// encoder cannot be started, exits with a failure status, is killed, stops reading its input
// or runs out of time. Leaves whatever the encoder wrote at `output_path` to the caller.
void run_encoder(const std::string& encoder, const ImagePieces& wav_image, int target_rate,
                 const std::filesystem::path& output_path,
                 std::chrono::milliseconds timeout = std::chrono::hours(24));
void run_encoder(const std::string& encoder, std::string_view wav_image, int target_rate,
                 const std::filesystem::path& output_path,
                 std::chrono::milliseconds timeout = std::chrono::hours(24));

// The failure of a song with no samples, which no decoder would play.
Error no_audio_error(const std::filesystem::path& destination);

// `e` with the note that `destination` was not written.
Error not_written(const Error& e, const std::filesystem::path& destination);

// Throws Error(Encoder), naming `encoder`, unless `mp3` is an MP3 of one channel at
// `target_rate` that decodes to exactly `samples` samples.
void check_encoded_mp3(std::string_view mp3, std::size_t samples, int target_rate,
                       const std::string& encoder);

}  // namespace dovrel
