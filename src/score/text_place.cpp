// One walk over the text, character by character, handing out the line and column of each
// asked offset as the walk passes it. The characters of a line break (CR LF is two) stay on the
// line they end; the line after them starts at column 1.

#include "score/text_place.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include "score/unicode.hpp"

namespace dovrel {

std::vector<TextPlace> places_of(std::string_view text, std::span<const std::size_t> offsets) {
    std::vector<std::size_t> order(offsets.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return offsets[a] < offsets[b]; });
    std::vector<TextPlace> places(offsets.size());
    TextPlace here;
    std::size_t next = 0;  // in `order`
    // Places every asked offset up to byte `at` at the current place.
    auto hand_out = [&](std::size_t at) {
        while (next < order.size() && offsets[order[next]] <= at) places[order[next++]] = here;
    };
    std::size_t i = 0;
    while (next < order.size() && i < text.size()) {
        hand_out(i);
        const std::size_t line_break = text::line_break_len_at(text, i);
        const std::size_t end = i + (line_break > 0 ? line_break : text::decode_at(text, i).len);
        // Every character of a line break (CR LF is two) counts on the line it ends.
        for (std::size_t c = i; c < end;) {
            if (c > i) hand_out(c);
            c += text::decode_at(text, c).len;
            ++here.column;
            ++here.characters_before;
        }
        i = end;
        if (line_break > 0) {
            ++here.line;
            here.column = 1;
        }
    }
    hand_out(std::numeric_limits<std::size_t>::max());  // the end, and any offset past it
    return places;
}

TextPlace place_of(std::string_view text, std::size_t offset) {
    return places_of(text, std::span(&offset, 1)).front();
}

}  // namespace dovrel
