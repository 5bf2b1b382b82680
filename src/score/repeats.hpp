#pragma once
// Repeat groups "[inner] xN": expansion with a bound on the size of the result.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel {

// The largest score text, in bytes, that repeat expansion may produce (and that the reader
// accepts at all). Generous for any real score (an hour of sixteenth notes at 120 BPM on ten
// tracks is under 2 MiB), small enough that a runaway count such as "[C4:q] x99999999999" fails at
// once instead of exhausting memory. Every step of the text costs the parsed score well over a
// hundred bytes, and a step can be written in three bytes ("R: "), so this also bounds the parse:
// at most about 2.8 million steps, a few hundred MiB and a few seconds.
inline constexpr std::size_t MAX_EXPANDED_TEXT = std::size_t{8} << 20;  // 8 MiB

// Expands every repeat group, pass by pass from the innermost outwards. Throws Error(Range)
// naming the limit, before the memory is taken, when the text would grow past `limit` bytes,
// and when groups nest so deeply (thousands of levels) that the passes could not end in time.
std::string expand_repeats(std::string_view text, std::size_t limit = MAX_EXPANDED_TEXT);

// An expansion together with, for every byte of it, the offset in the original text of the byte
// it was copied from (a LF that joins two copies points at the end of the group's inner text).
struct TracedText {
    std::string text;
    std::vector<std::uint32_t> origin;
};

// The same expansion as `expand_repeats`, traced back to the original text.
TracedText expand_repeats_traced(std::string_view text, std::size_t limit = MAX_EXPANDED_TEXT);

}  // namespace dovrel
