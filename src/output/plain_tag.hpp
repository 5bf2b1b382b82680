#pragma once
// The ID3v2 tag at the start of a song, rewritten so the tag library can read it without
// inflating anything: compressed frames are inflated here, against a size budget, and written
// back uncompressed; unsynchronised bytes are restored. What the library then reads is this
// plain tag, so a frame that states "4 GiB" or a zlib stream that inflates to gigabytes is
// refused after at most MAX_TAG_BYTES of work and memory.

#include <cstddef>
#include <string>
#include <string_view>

#include "score/repeats.hpp"

namespace dovrel {

// The largest tag read, before and after inflation. A score holds at most MAX_EXPANDED_TEXT
// bytes of UTF-8; the widest encoding a user-text frame may give it is UTF-16, two bytes for
// every UTF-8 byte at most (ASCII doubles, two- and three-byte characters take two bytes,
// four-byte ones take four). The rest of the frame is tens of bytes; one MiB more leaves room
// for the title, the encoding software and the small frames a tag editor adds. (A score that
// is mostly NUL field separators takes four bytes per byte in UTF-16: no one writes one.)
// The 28-bit size of an ID3v2 header states at most 256 MiB, so this bound is a real one.
inline constexpr std::size_t MAX_TAG_BYTES = 2 * MAX_EXPANDED_TEXT + (std::size_t{1} << 20);

// The size the header at the start of `head` states for its tag, header and footer included,
// or 0 when `head` (ten bytes are enough) starts no ID3v2 tag of version 2.2 to 2.4.
std::size_t id3v2_tag_size(std::string_view head);

// `tag` is the ID3v2 tag at the start of a song (header first, as id3v2_tag_size measured;
// a short file may cut it). Returns the same frames as a tag of the same version without
// compression, unsynchronisation, extended header or footer. Frames the library would not
// read either are dropped: encrypted ones, and compressed ones whose stream is damaged.
// A user-text frame "dovrel-score" in UTF-8 must hold valid UTF-8.
//
// Throws Error(Range) when a compressed frame states a size, or inflates, past what it states
// or past MAX_TAG_BYTES for the whole tag; Error(InvalidValue) when the score is not valid
// UTF-8. `name` is the song's name for the messages.
std::string plain_id3v2_tag(std::string_view tag, const std::string& name);

}  // namespace dovrel
