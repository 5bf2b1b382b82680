#pragma once
// Places in a document as the editor protocol counts them: lines split at LF, CR and CR LF only,
// lines and characters from 0, characters in UTF-16 code units. The score's own places
// (text_place.hpp) split lines at every line break of the language and count code points; the
// server therefore goes through byte offsets, which both agree on.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace dovrel::lsp {

struct Position {
    std::size_t line = 0;
    std::size_t character = 0;  // UTF-16 code units from the start of the line

    bool operator==(const Position&) const = default;
};

class TextMap {
  public:
    // `text` must outlive the map (UTF-8; a byte that is not valid UTF-8 counts as one unit).
    explicit TextMap(std::string_view text);

    std::size_t line_count() const { return line_starts_.size(); }

    // The position of a byte offset (clamped to the text's size); an offset inside a character's
    // bytes is placed at that character.
    Position position_of(std::size_t offset) const;

    // The positions of many offsets in one walk over the text, whatever their order.
    std::vector<Position> positions_of(std::span<const std::size_t> offsets) const;

    // The byte offset of a position. A character past the end of its line means the end of the
    // line (as the protocol asks); a line past the last one has no offset.
    std::optional<std::size_t> offset_of(Position p) const;

    // Byte offset of the start of a line, and of its end (before its line break).
    std::size_t line_start(std::size_t line) const { return line_starts_[line]; }
    std::size_t line_end(std::size_t line) const;

  private:
    std::string_view text_;
    std::vector<std::size_t> line_starts_;
};

}  // namespace dovrel::lsp
