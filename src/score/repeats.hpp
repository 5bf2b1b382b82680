#pragma once
// Repeat groups "[inner] xN": expansion with a bound on the size of the result.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel {

// The largest score text, in bytes, that repeat expansion may produce (and that the reader
// accepts at all). Generous for any real score (an hour of sixteenth notes at 120 BPM on ten
// tracks is under 2 MiB), small enough that a runaway count such as "[C4:q] x99999999999" fails at
// once instead of exhausting memory. Text this large can still describe more steps than are
// worth holding in memory; MAX_SCORE_NOTES bounds those.
inline constexpr std::size_t MAX_EXPANDED_TEXT = std::size_t{64} << 20;  // 64 MiB

// The most notes, drum hits and rests that the track blocks of one score may hold (counted
// before any is read: every token and every comma inside one). Each costs the parsed score
// about 160 bytes, so this keeps a parse under about 650 MB, while an hour of sixteenth notes
// at 120 BPM is 28,800 steps a track.
inline constexpr std::size_t MAX_SCORE_NOTES = 4'000'000;

// Expands every repeat group, pass by pass from the innermost outwards. Throws Error(Range)
// naming the limit, before the memory is taken, when the text would grow past `limit` bytes,
// and when groups nest so deeply (thousands of levels) that the passes could not end in time.
std::string expand_repeats(std::string_view text, std::size_t limit = MAX_EXPANDED_TEXT);

// A stretch of the original text: a bracket, or the "x" and count, of a repeat group that
// expansion opened.
struct TracedMark {
    std::uint32_t at;
    std::uint32_t length;
};

// An expansion together with, for every byte of it, the offset in the original text of the byte
// it was copied from (a LF that joins two copies points at the end of the group's inner text),
// and where the groups it opened are written.
struct TracedText {
    std::string text;
    std::vector<std::uint32_t> origin;
    std::vector<TracedMark> marks;
};

// The same expansion as `expand_repeats`, traced back to the original text. With `max_copies`,
// no group is copied more often than that (a text for finding where things are written, whose
// later copies add no place that the earlier ones lack).
TracedText expand_repeats_traced(
    std::string_view text, std::size_t limit = MAX_EXPANDED_TEXT,
    std::uint64_t max_copies = std::numeric_limits<std::uint64_t>::max());

}  // namespace dovrel
