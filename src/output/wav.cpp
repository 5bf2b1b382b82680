/*
 * Builds mono PCM WAV bytes in memory. A private function lays out the header from the frame
 * count, and the two public ones either append the samples to it or hand it back alone for a
 * sender that streams them.
 */
#include "output/wav.hpp"

#include <bit>
#include <cstring>

#include "common/big_buffer.hpp"
#include "common/error.hpp"

namespace dovrel {
namespace {

// Integers and samples are copied out byte for byte as memory holds them, so a big-endian build
// would swap every field.
static_assert(std::endian::native == std::endian::little, "WAV images are written little-endian");

void put_u32(std::string& out, std::uint32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
}
void put_u16(std::string& out, std::uint16_t v) {
    char b[2];
    std::memcpy(b, &v, 2);
    out.append(b, 2);
}

// The 44-byte header: RIFF chunk, "fmt " chunk of 16 bytes, "data" chunk header.
// `with_room` reserves room for the samples after it as well.
std::string header(std::uint16_t format_tag, std::uint16_t bits, std::size_t frames, int rate,
                   bool with_room = true) {
    const std::uint64_t data_size = std::uint64_t{frames} * (bits / 8);
    // The RIFF size counts 36 header bytes besides the samples and must fit 32 bits: at 2 bytes a
    // sample, 2147483629 frames pass and one more throws.
    if (data_size > 0xFFFFFFFFull - 36) {
        throw Error(ErrorKind::Range,
                    "Audio too long for a WAV image (more than 4 GiB of samples)");
    }
    std::string out;
    if (with_room) {
        // One reservation up front keeps the buffer from moving when the samples are appended.
        out.reserve(44 + data_size);
        advise_huge_pages(out.data(), out.capacity());
    }
    out.append("RIFF", 4);
    put_u32(out, static_cast<std::uint32_t>(36 + data_size));
    out.append("WAVE", 4);
    out.append("fmt ", 4);
    put_u32(out, 16);
    put_u16(out, format_tag);
    put_u16(out, 1);  // channels
    put_u32(out, static_cast<std::uint32_t>(rate));
    put_u32(out, static_cast<std::uint32_t>(rate) * (bits / 8));  // byte rate
    put_u16(out, bits / 8);                                       // block align
    put_u16(out, bits);
    out.append("data", 4);
    put_u32(out, static_cast<std::uint32_t>(data_size));
    return out;
}

}  // namespace

std::string wav_image_pcm16(std::span<const std::int16_t> samples, int sample_rate) {
    std::string out = header(1, 16, samples.size(), sample_rate);
    out.append(reinterpret_cast<const char*>(samples.data()), samples.size_bytes());
    return out;
}

std::string wav_header_pcm16(std::size_t frames, int sample_rate) {
    return header(1, 16, frames, sample_rate, /*with_room=*/false);
}

}  // namespace dovrel
