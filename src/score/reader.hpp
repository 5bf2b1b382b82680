#pragma once
// Pieces of the score reader shared by `parse_file` and the diagnostic pass, so that both follow
// exactly the same rules: the block matcher, the token reader, the body and line scanners and
// the tempo test. Internal to the score library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "score/score.hpp"
#include "score/unicode.hpp"

namespace dovrel::reader {

bool is_digit(char c);

// ---- notes and tokens ----

enum class NoteFault { None, Empty, Letter, Octave };

// Reads a note name. Returns the fault for a malformed name; throws Error(Range) when the
// frequency formula overflows. `letter_out` receives the upper-cased first character when it is
// no note letter.
NoteFault read_note(std::string_view name, double& freq, std::string* letter_out = nullptr);

// Length in beats of a duration part ("q", "h.", "e3").
double duration_of(std::string_view dur);

// The duration part with every "3" and "." removed: the key looked up in DURATION_MAP.
std::string_view duration_key(std::string_view dur, std::string& storage);

enum class TokenFault { None, NoColon, Note };

// Reads one token into `out` (whose vectors are cleared first). `name_fault`/`bad_name` tell
// which name failed.
TokenFault read_token(std::string_view token, TokenResult& out, NoteFault* name_fault = nullptr,
                      std::string_view* bad_name = nullptr);

// ---- track blocks ----

struct Block {
    std::size_t begin = 0;  // the "T" of TRACK
    std::size_t end = 0;    // one past "}"
    std::string_view name;
    std::string_view vol, lpf, reverb;  // empty when absent
    std::string_view body;
};

// Finds the first "}" at or after a position; remembers the last answer so that a scan that
// moves forward through a text without any "}" stays linear.
class CloseFinder {
  public:
    explicit CloseFinder(std::string_view s) : s_(s) {}
    std::size_t find(std::size_t from);

  private:
    std::string_view s_;
    bool has_cache_ = false;
    std::size_t cache_from_ = 0, cache_at_ = 0;
};

inline constexpr std::size_t NO_CLOSE = static_cast<std::size_t>(-1);

// Whitespace of at least one character, then `keyword`, then at least one whitespace, then a
// value of digits (and "." when `decimal`). On success moves `i` behind the value.
bool match_option(std::string_view s, std::size_t& i, std::string_view keyword, bool decimal,
                  std::string_view& value);

// A block whose keyword "TRACK" (`keyword_len` bytes) stands at `at`.
bool match_block(std::string_view s, std::size_t at, std::size_t keyword_len, CloseFinder& closes,
                 Block& b);

// A "TRACK" keyword (`len` bytes at `at`) that starts no block.
struct FailedHeader {
    std::size_t at;
    std::size_t len;
};

// Every block of the text, from start to end, without overlap. When `failed` is given, every
// keyword on the way that starts no block is added to it.
std::vector<Block> find_blocks(std::string_view s, std::vector<FailedHeader>* failed = nullptr);

// The most notes, drum hits and rests each block may hold (its tokens plus the commas in them),
// in block order, counted until their running sum passes MAX_SCORE_NOTES. Returns the index of
// the block where the sum passes it, or blocks.size() when the score stays within it.
std::size_t count_note_bounds(std::span<const Block> blocks, std::vector<std::size_t>& bounds);

// The reader's refusal of a score whose blocks pass MAX_SCORE_NOTES.
std::string too_many_notes_message();

// Converts an LPF/REVERB value; throws Error(InvalidValue) when it is no number.
double option_decimal(std::string_view value, std::string_view option, std::string_view track);

// Correctly rounded value of a decimal text (digits with at most one ".").
double decimal_value(std::string_view text);

// ---- tempo ----

// When the line is exactly "BPM", whitespace and digits (ignoring surrounding whitespace),
// returns the tempo.
std::optional<std::uint64_t> tempo_of_line(std::string_view line);

// ---- scanners ----

// Calls `fn(line, offset)` for every line of the text, split at every line break.
template <class Fn>
void for_each_line(std::string_view s, Fn&& fn) {
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        const bool candidate = b == '\n' || b == '\r' || b == '\v' || b == '\f' ||
                               (b >= 0x1C && b <= 0x1E) || b == 0xC2 || b == 0xE2;
        const std::size_t n = candidate ? text::line_break_len_at(s, i) : 0;
        if (n == 0) {
            ++i;
            continue;
        }
        fn(s.substr(start, i - start), start);
        i += n;
        start = i;
    }
    fn(s.substr(start), start);
}

// Byte classes of the body scanner for ASCII; bytes from 0x80 up take the Unicode path.
enum : unsigned char { TOKEN_BYTE = 0, SPACE_BYTE = 1, BREAK_BYTE = 2, CR_BYTE = 3 };

constexpr std::array<unsigned char, 128> make_body_classes() {
    std::array<unsigned char, 128> t{};
    t[' '] = t['\t'] = SPACE_BYTE;
    t['\n'] = t['\v'] = t['\f'] = t[0x1C] = t[0x1D] = t[0x1E] = BREAK_BYTE;
    t['\r'] = CR_BYTE;
    return t;
}
inline constexpr std::array<unsigned char, 128> BODY_CLASSES = make_body_classes();

// Calls `fn(token, offset)` for every token of a body that the reader reads, in order: a token
// that begins with "#" ends its line and is not passed on, nor is anything after it on the line.
template <class Fn>
void for_each_body_token(std::string_view body, Fn&& fn) {
    bool skip_line = false;
    std::size_t i = 0;
    const std::size_t n = body.size();
    // Length of whitespace at byte j (0 when none); sets `line_break` for a line break.
    auto space_at = [&](std::size_t j, bool& line_break) -> std::size_t {
        const auto b = static_cast<unsigned char>(body[j]);
        if (b < 0x80) {
            const unsigned char cls = BODY_CLASSES[b];
            line_break = cls >= BREAK_BYTE;
            return cls == TOKEN_BYTE ? 0 : 1;
        }
        const std::size_t lb = text::line_break_len_at(body, j);
        line_break = lb != 0;
        return lb ? lb : text::space_len_at(body, j);
    };
    while (i < n) {
        bool line_break = false;
        const std::size_t sp = space_at(i, line_break);
        if (sp) {
            if (line_break) skip_line = false;
            i += sp;
            continue;
        }
        const std::size_t start = i;
        while (i < n && space_at(i, line_break) == 0) ++i;
        if (skip_line) continue;
        const std::string_view token = body.substr(start, i - start);
        if (token[0] == '#') {
            skip_line = true;
            continue;
        }
        fn(token, start);
    }
}

}  // namespace dovrel::reader
