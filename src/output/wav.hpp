#pragma once
// The WAV image the MP3 encoder reads from its pipe: the canonical 44-byte RIFF header and 16-bit
// mono PCM. Every WAV file is written through libsndfile (sound_file.hpp); this is the one WAV
// made by hand, since a pipe cannot go back to fill in a header's sizes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace dovrel {

// 16-bit PCM (format tag 1), little-endian samples.
std::string wav_image_pcm16(std::span<const std::int16_t> samples, int sample_rate);
// The 44-byte header alone of a 16-bit PCM image of `frames` samples, for images sent in pieces.
std::string wav_header_pcm16(std::size_t frames, int sample_rate);

}  // namespace dovrel
