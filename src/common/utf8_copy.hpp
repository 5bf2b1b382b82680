#pragma once
// A UTF-16 text (as Qt holds it) in UTF-8, the form the score library reads, with a way back
// from byte offsets to UTF-16 positions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel {

// The UTF-8 form of a UTF-16 text (a lone surrogate becomes U+FFFD), with a way back from byte
// offsets to positions in the UTF-16 text.
class Utf8Copy {
  public:
    explicit Utf8Copy(std::u16string_view text);
    const std::string& bytes() const { return bytes_; }
    // Position in the UTF-16 text of the character that holds byte `offset` (the text's length
    // for an offset at or past the end).
    int position_of(std::size_t offset) const;

  private:
    static constexpr std::size_t STRIDE = 256;
    std::string bytes_;
    int length_ = 0;
    // For every STRIDE bytes: the first character start at or after k * STRIDE, its position,
    // and whether the text from there to the next mark is ASCII.
    struct Mark {
        std::uint32_t byte;
        int position;
        bool ascii;
    };
    std::vector<Mark> marks_;
};

}  // namespace dovrel
