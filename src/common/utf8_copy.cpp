// The UTF-8 form of a UTF-16 text with positions back into it, for editors that count UTF-16
// units. Both directions go through ICU's UTF macros.

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "common/utf8_copy.hpp"

namespace dovrel {

Utf8Copy::Utf8Copy(std::u16string_view text) {
    bytes_.reserve(text.size() + 16);
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        while (marks_.size() * STRIDE <= bytes_.size())
            marks_.push_back(
                {static_cast<std::uint32_t>(bytes_.size()), static_cast<int>(i), true});
        UChar32 cp = 0;
        U16_NEXT(text.data(), i, n, cp);
        if (U_IS_SURROGATE(cp)) cp = 0xFFFD;  // a lone surrogate
        if (cp >= 0x80) marks_.back().ascii = false;
        char buffer[U8_MAX_LENGTH];
        std::size_t len = 0;
        U8_APPEND_UNSAFE(buffer, len, cp);
        bytes_.append(buffer, len);
    }
    length_ = static_cast<int>(n);
}

int Utf8Copy::position_of(std::size_t offset) const {
    if (offset >= bytes_.size()) return length_;
    std::size_t k = offset / STRIDE;
    if (marks_[k].byte > offset) --k;
    std::size_t b = marks_[k].byte;
    int p = marks_[k].position;
    // Up to the next mark, ASCII text has one unit per byte.
    if (marks_[k].ascii) return p + static_cast<int>(offset - b);
    while (true) {
        const std::size_t start = b;
        // ASCII on its own branch: the step is then known before the byte is loaded.
        if (U8_IS_SINGLE(bytes_[b]))
            ++b;
        else
            U8_FWD_1_UNSAFE(bytes_.data(), b);
        if (b > offset) return p;
        p += b - start == 4 ? 2 : 1;  // four bytes are a character beyond the BMP: two units
    }
}

}  // namespace dovrel
