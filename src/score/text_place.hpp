#pragma once
// Places in a score text as a person reads them: lines split where the reader splits them (LF,
// CR, CR LF and the other line breaks of the language), lines and columns counted from 1,
// columns in characters (code points; a byte that is not valid UTF-8 counts as one).

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace dovrel {

struct TextPlace {
    std::size_t line = 1;
    std::size_t column = 1;
    std::size_t characters_before = 0;  // in the whole text, so spans can be measured

    bool operator==(const TextPlace&) const = default;
};

// The place of each byte offset (each at most text.size(); an offset inside a character's bytes
// is placed just behind that character), in one walk over the text whatever the number or order
// of the offsets: a text with many thousand findings on one line costs its length once.
std::vector<TextPlace> places_of(std::string_view text, std::span<const std::size_t> offsets);

// The place of one byte offset.
TextPlace place_of(std::string_view text, std::size_t offset);

}  // namespace dovrel
