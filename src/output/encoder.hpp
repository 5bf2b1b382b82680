#pragma once
// The steps of an MP3 export, each on its own so tests and benchmarks can reach them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output/eq.hpp"

namespace dovrel {

// 95% of 16-bit full scale: the loudest sample of every export lands here.
inline constexpr double PCM_PEAK = 0.95 * 32767;
static_assert(PCM_PEAK == 31128.649999999998);

// The mix as the encoder receives it: equalised when gains are given, scaled so its peak is
// PCM_PEAK, clamped to +-32767 and truncated to 16 bits, and every second sample dropped when
// `target_rate` is not 44100. Throws Error(InvalidValue) for a mix with non-finite samples.
std::vector<std::int16_t> mix_to_pcm(std::span<const float> audio, int target_rate,
                                     const std::optional<EqGains>& eq_gains);

// The output path as the encoder must see it: a relative path starting with "-" would be
// read as an option (or "-" as standard output), so it gets "./" in front.
std::string encoder_output_arg(const std::filesystem::path& output_path);

// The encoder's full argument list, program first.
std::vector<std::string> encoder_args(const std::string& encoder, int target_rate,
                                      const std::filesystem::path& output_path);

// Starts `encoder` with encoder_args(), writes `wav_image` to its standard input, waits for
// it. Throws Error(Io) when the output folder does not exist, Error(Encoder) when the encoder
// cannot be started, exits with a failure status, is killed, or exits without anything at
// `output_path`; a file the failed encoder left at `output_path` is removed.
void run_encoder(const std::string& encoder, std::string_view wav_image, int target_rate,
                 const std::filesystem::path& output_path);

}  // namespace dovrel
