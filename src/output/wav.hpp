#pragma once
// In-memory RIFF/WAVE images with the canonical 44-byte header, mono.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace dovrel {

// 16-bit PCM (format tag 1), little-endian samples.
std::string wav_image_pcm16(std::span<const std::int16_t> samples, int sample_rate);
// The 44-byte header alone of a 16-bit PCM image of `frames` samples, for images sent in pieces.
std::string wav_header_pcm16(std::size_t frames, int sample_rate);
// 32-bit IEEE float (format tag 3), little-endian samples.
std::string wav_image_float32(std::span<const float> samples, int sample_rate);

}  // namespace dovrel
