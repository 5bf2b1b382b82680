#pragma once
// Character classes of the score reader on UTF-8 text. Bytes that are not valid UTF-8 read as
// one character each that is neither whitespace, letter nor digit, so no input can derail a scan.
// Internal to the score library.

#include <cstddef>
#include <string>
#include <string_view>

namespace dovrel::text {

// One decoded character: its code point (or -1 for an invalid byte) and its length in bytes.
struct Char {
    char32_t cp;
    std::size_t len;
    bool valid;
};

// Decodes the character starting at byte i (i < s.size()).
Char decode_at(std::string_view s, std::size_t i);

// Start of the character that ends just before byte i (0 < i <= s.size()).
std::size_t previous_start(std::string_view s, std::size_t i);

// Unicode White_Space plus the information separators U+001C..U+001E, which break lines.
bool is_space(char32_t cp);
// LF, CR, VT, FF, U+001C..U+001E, U+0085, U+2028, U+2029 (CR LF is handled by the callers).
bool is_line_break(char32_t cp);
// A letter (general category L), a decimal digit (Nd) or "_": the characters of a track name.
bool is_name_char(char32_t cp);

// Whitespace test of the character at byte i, with its length (1 for ASCII).
std::size_t space_len_at(std::string_view s, std::size_t i);  // 0 when not whitespace
// Line-break length at byte i: 2 for CR LF, 1..3 for the others, 0 when no line break.
std::size_t line_break_len_at(std::string_view s, std::size_t i);

// Whether the character at byte i is whitespace.
inline bool is_space_at(std::string_view s, std::size_t i) {
    return space_len_at(s, i) != 0;
}
// Whether a character of a track name stands at byte i (false at the end).
bool name_char_at(std::string_view s, std::size_t i);
// End of the run of characters from byte i that are neither whitespace nor `stop`.
std::size_t word_end(std::string_view s, std::size_t i, char stop = '\0');

// Skips whitespace from byte i and returns the first position that is not whitespace.
std::size_t skip_space(std::string_view s, std::size_t i);

// The text without leading and trailing whitespace.
std::string_view trim(std::string_view s);

// When the text at byte i spells `keyword` (ASCII, lower case) in any case, under simple case
// folding (so the Kelvin sign counts as a K), returns the byte length matched; else 0.
std::size_t match_keyword_at(std::string_view s, std::size_t i, std::string_view keyword);

}  // namespace dovrel::text
