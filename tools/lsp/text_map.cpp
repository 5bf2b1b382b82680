// Line starts are found once; a column is counted by walking its line with ICU's UTF-8 macros,
// one UTF-16 unit per character of the Basic Multilingual Plane and two beyond it.

#include "tools/lsp/text_map.hpp"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <numeric>

namespace dovrel::lsp {

namespace {

// Length in bytes of the character at `i`, and its width in UTF-16 units.
struct Step {
    std::size_t bytes;
    std::size_t units;
};

Step step_at(std::string_view s, std::size_t i) {
    if (static_cast<unsigned char>(s[i]) < 0x80) return {1, 1};
    std::int32_t at = static_cast<std::int32_t>(i);
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(s.size(), i + 4));
    UChar32 cp = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), at, n, cp);
    if (cp < 0) return {static_cast<std::size_t>(at) - i, 1};  // an invalid sequence: U+FFFD
    return {static_cast<std::size_t>(at) - i, static_cast<std::size_t>(U16_LENGTH(cp))};
}

}  // namespace

TextMap::TextMap(std::string_view text) : text_(text) {
    line_starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            line_starts_.push_back(i + 1);
        } else if (c == '\n') {
            line_starts_.push_back(i + 1);
        }
    }
}

std::size_t TextMap::line_end(std::size_t line) const {
    if (line + 1 >= line_starts_.size()) return text_.size();
    std::size_t end = line_starts_[line + 1] - 1;
    if (end > line_starts_[line] && text_[end] == '\n' && text_[end - 1] == '\r') --end;
    return end;
}

Position TextMap::position_of(std::size_t offset) const {
    const std::size_t one[] = {offset};
    return positions_of(one).front();
}

std::vector<Position> TextMap::positions_of(std::span<const std::size_t> offsets) const {
    std::vector<std::size_t> order(offsets.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return offsets[a] < offsets[b]; });
    std::vector<Position> out(offsets.size());
    // The walk: `at` is a character start on line `line`, `units` its column.
    std::size_t line = 0, at = 0, units = 0;
    for (const std::size_t k : order) {
        const std::size_t target = std::min(offsets[k], text_.size());
        if (line + 1 < line_starts_.size() && line_starts_[line + 1] <= target) {
            line = static_cast<std::size_t>(
                       std::upper_bound(line_starts_.begin(), line_starts_.end(), target) -
                       line_starts_.begin()) -
                   1;
            at = line_starts_[line];
            units = 0;
        }
        const std::size_t end = line_end(line);
        while (at < target && at < end) {
            const Step s = step_at(text_, at);
            if (at + s.bytes > target) break;  // the target lies inside this character
            at += s.bytes;
            units += s.units;
        }
        out[k] = {line, units};
    }
    return out;
}

std::optional<std::size_t> TextMap::offset_of(Position p) const {
    if (p.line >= line_starts_.size()) return std::nullopt;
    const std::size_t end = line_end(p.line);
    std::size_t at = line_starts_[p.line], units = 0;
    while (at < end && units < p.character) {
        const Step s = step_at(text_, at);
        // A position between the two units of a surrogate pair is no place in the text: the
        // character's start stands for it.
        if (units + s.units > p.character) break;
        at += s.bytes;
        units += s.units;
    }
    return at;
}

}  // namespace dovrel::lsp
