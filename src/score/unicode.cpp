// Character classes for the score reader, with ASCII fast paths and ICU for everything else:
// characters are decoded by ICU's U8_NEXT, upper-cased by ICU's full case mapping.

#include "score/unicode.hpp"
#include "score/upper_case.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

namespace dovrel::text {

namespace {

constexpr std::array<bool, 128> make_ascii_space() {
    std::array<bool, 128> t{};
    // Holds every ASCII character that is_line_break accepts, so skipping space also crosses line
    // ends.
    for (int c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x20}) t[c] = true;
    return t;
}
constexpr std::array<bool, 128> ASCII_SPACE = make_ascii_space();

}  // namespace

// Needs i < s.size(). The length is at least 1 even for an invalid byte, so a loop that adds it
// moves on every time.
Char decode_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t next = i;
    UChar32 cp = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), next, s.size(), cp);
    // An ill-formed sequence reads as one invalid byte, however long ICU's maximal subpart.
    if (cp < 0) return {0xFFFFFFFF, 1, false};
    return {static_cast<char32_t>(cp), next - i, true};
}

// Needs i > 0, with i at the end of a character.
std::size_t previous_start(std::string_view s, std::size_t i) {
    // Step back over at most three continuation bytes to a lead byte that decodes to exactly
    // the bytes up to i; otherwise the last byte stands alone (an invalid byte).
    for (std::size_t back = 2; back <= 4 && back <= i; ++back) {
        const std::size_t start = i - back;
        const auto b = static_cast<unsigned char>(s[start]);
        if ((b & 0xC0) == 0x80) continue;
        const Char c = decode_at(s, start);
        // The length must match as well: in "é" followed by "a", the third byte from the end of
        // "éa" is the lead byte of "é", but it decodes to 2 bytes, not 3, so "a" stands alone.
        if (c.valid && c.len == back) return start;
        break;
    }
    return i - 1;
}

bool is_space(char32_t cp) {
    if (cp < 128) return ASCII_SPACE[cp];
    // The value decode_at gives for an invalid byte is no code point, so it is answered before ICU
    // is asked.
    if (cp == 0xFFFFFFFF) return false;
    return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

bool is_line_break(char32_t cp) {
    switch (cp) {
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x85:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

// Letters and decimal digits of any script count, but "_" is the one punctuation mark that does.
bool is_name_char(char32_t cp) {
    if (cp < 128)
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
               cp == '_';
    if (cp == 0xFFFFFFFF) return false;
    const auto c = static_cast<UChar32>(cp);
    return u_isalpha(c) || u_isdigit(c);
}

// Returns the length in bytes of the space at i, or 0 when there is none, so callers can both test
// and step with it. Needs i < s.size().
std::size_t space_len_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return ASCII_SPACE[b] ? 1 : 0;
    const Char c = decode_at(s, i);
    return c.valid && is_space(c.cp) ? c.len : 0;
}

std::size_t line_break_len_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        // CR LF is taken as one break of 2 bytes; taken singly it would count as two lines.
        if (b == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
        return is_line_break(b) ? 1 : 0;
    }
    // U+0085 starts with byte C2, U+2028 and U+2029 with E2, so a character with another lead byte
    // needs no decoding.
    if (b != 0xC2 && b != 0xE2) return 0;
    const Char c = decode_at(s, i);
    return c.valid && is_line_break(c.cp) ? c.len : 0;
}

bool name_char_at(std::string_view s, std::size_t i) {
    // The end of the text counts as no name character, so a caller may ask about the position
    // right behind a word.
    if (i >= s.size()) return false;
    const Char c = decode_at(s, i);
    return c.valid && is_name_char(c.cp);
}

// Returns the offset of the first stop character or space at or after i, or s.size() when neither
// comes. It steps by whole characters, so i must be at the start of one.
std::size_t word_end(std::string_view s, std::size_t i, char stop) {
    while (i < s.size() && s[i] != stop && !is_space_at(s, i)) i += decode_at(s, i).len;
    return i;
}

std::size_t skip_space(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        const std::size_t n = space_len_at(s, i);
        if (n == 0) break;
        i += n;
    }
    return i;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = skip_space(s, 0);
    std::size_t end = s.size();
    while (end > begin) {
        // Walks back by whole characters, since a space may take several bytes. An invalid byte is
        // no space and ends the trimming; a text of nothing but spaces gives an empty view, as
        // begin is already at its end.
        const std::size_t start = previous_start(s, end);
        if (space_len_at(s, start) != end - start) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// Returns how many bytes of s the keyword takes up at i, or 0 for no match. The keyword must be
// lower-case ASCII. What follows the match is not looked at, so a caller that needs a whole word
// must check that itself.
std::size_t match_keyword_at(std::string_view s, std::size_t i, std::string_view keyword) {
    const std::size_t from = i;
    for (char k : keyword) {
        if (i >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (b != static_cast<unsigned char>(k) &&
                !(b >= 'A' && b <= 'Z' && (b | 0x20) == static_cast<unsigned char>(k)))
                return 0;
            ++i;
            continue;
        }
        const Char c = decode_at(s, i);
        // Some characters outside ASCII fold to an ASCII letter: the Kelvin sign U+212A folds to
        // "k", so "trac" with that sign matches "track" and takes 7 bytes, not 5. Callers must
        // step by the returned length, not the keyword's.
        if (!c.valid || u_foldCase(static_cast<UChar32>(c.cp), U_FOLD_CASE_DEFAULT) != k) return 0;
        i += c.len;
    }
    return i - from;
}

}  // namespace dovrel::text

namespace dovrel {

std::string upper_case(std::string_view s) {
    bool ascii = true;
    for (char ch : s)
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        std::string out(s);
        for (char& ch : out)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        return out;
    }
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the system's language, where Turkish rules
    // would turn "i" into a dotted capital. The full mapping can change the length: "ß" becomes
    // "SS", so offsets into s don't hold for the result.
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace dovrel
