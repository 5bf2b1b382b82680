#pragma once
// Checks an encoded MP3 before it counts: an encoder's exit status is no proof that its file
// is whole. The frames are scanned with libmpg123, which also reads the encoder's gapless
// information, so the exact number of samples the file decodes to is known.

#include <cstdint>
#include <optional>
#include <string_view>

namespace dovrel {

struct Mp3Facts {
    long rate = 0;
    int channels = 0;
    std::int64_t samples = 0;  // per channel, after the encoder's delay and padding
};

// What an MP3 image in memory holds; nothing when the bytes are no MP3 stream.
std::optional<Mp3Facts> scan_mp3(std::string_view bytes);

}  // namespace dovrel
