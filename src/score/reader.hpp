#pragma once
// The rules of the score language, each written once: repeat groups, track blocks, the text
// outside the blocks with its tempo lines, the lines and tokens of a body, and the reading of a
// token. Each rule gives the reader's verdict and, when asked, the reason it refuses a piece of
// text, so that `parse_file`, the located scan (scanner.hpp) and the diagnostic pass, which reads
// the scan, cannot disagree. Internal to the score library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/text.hpp"
#include "score/score.hpp"
#include "score/unicode.hpp"

namespace dovrel::reader {

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The whole number of a run of decimal digits, or `cap` when it is larger.
inline std::uint64_t saturating_number(std::string_view digits, std::uint64_t cap) {
    std::uint64_t v = 0;
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (cap - d) / 10) return cap;
        v = v * 10 + d;
    }
    return v;
}

// ---- repeat groups ----

// A repeat group "[inner] xN" in a text.
struct Group {
    std::size_t begin;       // "["
    std::size_t close;       // "]"
    std::size_t x;           // the "x"
    std::size_t digits;      // first digit of the count
    std::size_t end;         // one past the last digit of the count
    std::string_view inner;  // trimmed inner text
    std::uint64_t count;     // saturated
};

// Tries to read a group whose "[" stands at `open`. On failure returns false and the position
// where the search for the next "[" may go on (every position before it starts no group); when
// `why` is given it receives the reason and `close` the "]" the bracket pairs with (or npos).
// (Defined here so that the expansion, which calls it for every "[", can inline it.)
inline bool match_group(std::string_view s, std::size_t open, Group& g, std::size_t& resume,
                        std::string_view* why = nullptr, std::size_t* close_out = nullptr) {
    auto fail = [&](std::string_view reason) {
        if (why) *why = reason;
        return false;
    };
    if (close_out) *close_out = std::string_view::npos;
    std::size_t i = open + 1;
    while (i < s.size() && s[i] != '[' && s[i] != ']') ++i;
    if (i >= s.size()) {
        resume = s.size();
        return fail("it has no closing ']'");
    }
    if (s[i] == '[') {
        resume = i;
        return fail("another '[' follows before its ']'");
    }
    const std::size_t close = i;
    if (close_out) *close_out = close;
    resume = close + 1;
    if (close == open + 1) return fail("the group '[]' is empty");
    const std::size_t x = text::skip_space(s, close + 1);
    if (x < s.size() && s[x] == 'X') return fail("the repeat count needs a lower-case 'x'");
    if (x >= s.size() || s[x] != 'x')
        return fail("brackets form a repeat group only when 'x' and a count follow");
    const std::size_t digits = text::skip_space(s, x + 1);
    if (digits >= s.size() || !is_digit(s[digits]))
        return fail("the repeat group has no count after 'x'");
    i = digits;
    while (i < s.size() && is_digit(s[i])) ++i;
    const std::uint64_t n =
        saturating_number(s.substr(digits, i - digits), std::numeric_limits<std::uint64_t>::max());
    g = Group{open, close, x, digits, i, text::trim(s.substr(open + 1, close - open - 1)), n};
    return true;
}

// Calls `fn(position, reason)` for every bracket of a text that forms no group (in a text whose
// groups are all expanded, every bracket).
template <class Fn>
void for_each_stray_bracket(std::string_view s, Fn&& fn) {
    std::size_t paired = std::string_view::npos;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '[') {
            std::size_t close = 0, resume = 0;
            std::string_view why;
            Group unused;
            match_group(s, i, unused, resume, &why, &close);
            fn(i, "'[' forms no repeat group: " + std::string(why));
            paired = close;
        } else if (s[i] == ']' && i != paired) {
            fn(i, std::string("']' closes no repeat group"));
        }
    }
}

// ---- notes and tokens ----

enum class NoteFault { None, Empty, Letter, Octave };

// Reads a note name. Returns the fault for a malformed name; throws Error(Range) when the
// frequency formula overflows. `letter_out` receives the upper-cased first character when it is
// no note letter.
NoteFault read_note(std::string_view name, double& freq, std::string* letter_out = nullptr);

// The octave text of a note name that the reader does not take for a number and so plays in
// octave 4 ("5v80" in "C5v80", "4.5" in "C4.5"); empty when the octave is read as written or
// when the name has none ("C"). The name must be one `read_note` accepts.
std::string_view ignored_octave_text(std::string_view name);

// Length in beats of a duration part ("q", "h.", "e3").
double duration_of(std::string_view dur);

// The duration part with every "3" and "." removed: the key looked up in DURATION_MAP.
std::string_view duration_key(std::string_view dur, std::string& storage);

// Whether a name, upper-cased, is the one letter `letter` ("r" is R, "ß" is not S).
bool upper_equals(std::string_view s, char letter);

enum class TokenFault { None, NoColon, Note };

// Where the duration part of a token starts: behind its last ":", which ends the note part
// (npos for a token without ":").
inline std::size_t duration_start(std::string_view token) {
    const std::size_t colon = token.rfind(':');
    return colon == std::string_view::npos ? colon : colon + 1;
}

// What a token is made of, as the reader reads it: told to a sink part by part.
enum class TokenPart : std::uint8_t { Note, Drum, Rest };

// Reads one token, telling `sink` what it holds: `sink.begin(names)` with the number of names,
// `sink.part(kind, name)` for each name (for a rest, the whole note part), and
// `sink.duration(beats)`. A fault stops the reading; `name_fault`/`bad_name` tell which name
// failed. Throws Error(Range) when a note's frequency overflows.
template <class Sink>
TokenFault read_token_into(std::string_view token, Sink& sink, NoteFault* name_fault = nullptr,
                           std::string_view* bad_name = nullptr) {
    const std::size_t duration = duration_start(token);
    if (duration == std::string_view::npos) return TokenFault::NoColon;
    const std::string_view note = token.substr(0, duration - 1);
    sink.duration(duration_of(token.substr(duration)));
    if (upper_equals(note, 'R')) {
        sink.begin(1);
        sink.part(TokenPart::Rest, note, 0.0);
        return TokenFault::None;
    }
    std::size_t count = 1;
    for (char c : note) count += c == ',';
    sink.begin(count);
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = note.find(',', start);
        const std::string_view name = note.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (upper_equals(name, 'K') || upper_equals(name, 'S')) {
            sink.part(TokenPart::Drum, name, 0.0);
        } else {
            double f = 0.0;
            const NoteFault fault = read_note(name, f);
            if (fault != NoteFault::None) {
                if (name_fault) *name_fault = fault;
                if (bad_name) *bad_name = name;
                return TokenFault::Note;
            }
            sink.part(TokenPart::Note, name, f);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return TokenFault::None;
}

// Reads one token into `out` (whose vectors are cleared first).
TokenFault read_token(std::string_view token, TokenResult& out, NoteFault* name_fault = nullptr,
                      std::string_view* bad_name = nullptr);

// Why a token the reader drops is dropped, as a person reads it.
std::string token_fault_reason(std::string_view token, TokenFault fault, NoteFault note_fault,
                               std::string_view bad_name);

// ---- track blocks ----

struct Block {
    std::size_t begin = 0;  // the "T" of TRACK
    std::size_t end = 0;    // one past "}"
    std::size_t keyword_len = 0;
    std::string_view name;
    std::string_view vol, lpf, reverb;              // values, empty when absent
    std::string_view vol_key, lpf_key, reverb_key;  // their keywords as written
    std::string_view body;
    // DOVREL 2 only: the SWING option after the others, and whether this is a PART block.
    std::string_view swing, swing_key;
    bool part = false;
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
                  std::string_view& value, std::string_view& key);

// Why a "TRACK" starts no block: the end of the text the reason concerns (from the keyword on)
// and the reason.
struct HeaderFault {
    std::size_t end = 0;
    std::string reason;
};

// A block whose keyword "TRACK" (`keyword_len` bytes) stands at `at`. When it forms none and
// `why` is given, `why` receives the step of the header pattern that does not fit.
// With `extended` (a DOVREL 2 score) a SWING option may follow the others.
bool match_block(std::string_view s, std::size_t at, std::size_t keyword_len, CloseFinder& closes,
                 Block& b, HeaderFault* why = nullptr, bool extended = false);

// A DOVREL 2 part block "PART name { tokens }" whose keyword (`keyword_len` bytes) stands at `at`.
bool match_part(std::string_view s, std::size_t at, std::size_t keyword_len, CloseFinder& closes,
                Block& b, HeaderFault* why = nullptr);

// A "TRACK" keyword (`len` bytes at `at`) that starts no block.
struct FailedHeader {
    std::size_t at;
    std::size_t len;
};

// Every block of the text, from start to end, without overlap. When `failed` is given, every
// keyword on the way that starts no block is added to it.
// With `parts` (a DOVREL 2 score), track blocks may carry SWING and every PART block found goes
// to `parts` (a PART keyword that forms none goes to `failed` as well).
std::vector<Block> find_blocks(std::string_view s, std::vector<FailedHeader>* failed = nullptr,
                               std::vector<Block>* parts = nullptr);

// Why a block's events are left out when a later block carries the same name.
std::string replaced_block_reason(std::string_view name);

// The tracks a score's blocks make: one a name, in the order the names first appear, each
// taking its events from the last block of its name (a later block replaces an earlier one).
struct Tracks {
    std::vector<std::size_t> block;     // for each track, the index of the block it reads
    std::vector<std::size_t> track_of;  // for each block, the index of its track
};
inline Tracks read_tracks(std::span<const Block> blocks) {
    Tracks t;
    t.track_of.reserve(blocks.size());
    std::unordered_map<std::string_view, std::size_t> index;  // name -> track
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto [it, inserted] = index.try_emplace(blocks[i].name, t.block.size());
        if (inserted)
            t.block.push_back(i);
        else
            t.block[it->second] = i;
        t.track_of.push_back(it->second);
    }
    return t;
}

// The most notes, drum hits and rests each block may hold (its tokens plus the commas in them),
// in block order, counted until their running sum passes MAX_SCORE_NOTES. Returns the index of
// the block where the sum passes it, or blocks.size() when the score stays within it.
std::size_t count_note_bounds(std::span<const Block> blocks, std::vector<std::size_t>& bounds);

// The reader's refusal of a score whose blocks pass MAX_SCORE_NOTES.
std::string too_many_notes_message();

// Converts an LPF/REVERB value; throws Error(InvalidValue) when it is no number.
double option_decimal(std::string_view value, std::string_view option, std::string_view track);

// Whether an LPF/REVERB value is no number (no digit, or more than one ".").
bool is_bad_decimal(std::string_view value);

// Correctly rounded value of a decimal text (digits with at most one ".").
double decimal_value(std::string_view text);

// ---- lines ----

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

// ---- tempo ----

// What a line outside the blocks is to the tempo rule.
struct TempoLine {
    enum Verdict { NoTempo, Tempo, Spoilt } verdict = NoTempo;
    std::uint64_t bpm = 0;
    std::size_t keyword_at = 0, keyword_len = 0;  // in the line
    std::size_t digits_at = 0, digits_len = 0;
    std::string reason;  // for a spoilt line, when asked
};

// Reads a line: a tempo statement ("BPM", whitespace, digits, nothing else besides whitespace
// around), a line that begins with the keyword BPM and sets no tempo (`Spoilt`, with the reason
// when `explain`), or any other line.
TempoLine read_tempo_line(std::string_view line, bool explain = false);

// ---- the extended language (DOVREL 2) ----

// The line "DOVREL 2" (keyword in any case, whitespace around and between), in a text.
struct VersionLine {
    std::size_t at = 0, keyword_len = 0, digits_at = 0, digits_len = 0;
};

// Whether a text may opt in at all: it holds the word DOVREL in some case. Cheap, so that plain
// scores pay next to nothing for the extended language.
bool might_opt_in(std::string_view text);

// Whether a line is the version line "DOVREL 2", wherever it stands.
bool is_version_line(std::string_view line);

// Why a version line outside the blocks does nothing: the score opts in already with the line
// on line `opted_in_line`, or (for 0) it comes after the first track, so the score reads as a
// plain score. `line` is the line as written.
std::string late_version_reason(std::string_view line, std::size_t opted_in_line);

// Why a hairpin runs against its sign: a crescendo "!<" whose next level `to` is softer than
// `from`, the level in force where it stands, or a diminuendo "!>" whose next level is louder.
// Empty when it goes its way or stays level. `from` is the level token written before the
// hairpin, empty when there is none (the track starts at !mf).
std::string contrary_hairpin_reason(std::string_view hairpin, std::string_view from,
                                    std::string_view to);

// How a score text (repeat groups expanded) is laid out: its track blocks and, in a DOVREL 2
// score, its part blocks and the version line that opts in (a line "DOVREL 2" outside every
// block, before the first track block).
struct Layout {
    bool extended = false;
    std::vector<Block> blocks;  // track blocks
    std::vector<Block> parts;   // part blocks (DOVREL 2)
    std::vector<Block> all;     // both, in text order: what the text outside them leaves out
    VersionLine version;
};
Layout read_layout(std::string_view s, std::vector<FailedHeader>* failed = nullptr);

// A tempo line of a DOVREL 2 score: "BPM N", "BPM N AT B" or "BPM N AT B OVER L" (B and L
// beats, digits with at most one "."). Positions are in the line; lengths 0 where absent.
struct TempoMapLine {
    TempoLine line;  // the verdict and the tempo; Spoilt with the reason when malformed
    bool at = false, over = false;
    double at_beat = 0.0, over_beats = 0.0;
    std::size_t at_key = 0, at_key_len = 0, at_value = 0, at_value_len = 0;
    std::size_t over_key = 0, over_key_len = 0, over_value = 0, over_value_len = 0;
};
TempoMapLine read_tempo_map_line(std::string_view line, bool explain = false);

// What a body token of a DOVREL 2 score is.
enum class MarkKind : std::uint8_t {
    Step,        // a step as in a plain score, with any accent, tie and staccato marks after it
    Level,       // !ppp .. !fff, !vN
    Crescendo,   // !<
    Diminuendo,  // !>
    PartUse,     // $name
    BadMark,     // a "!" token that is none of these (dropped)
};

struct MarkedToken {
    MarkKind kind = MarkKind::Step;
    std::string_view core;       // Step: the token without its marks, read as a plain token
    std::string_view part_name;  // PartUse: the name after "$"
    double level = 1.0;          // Level
    bool accent = false, tie = false, staccato = false;
    std::size_t marks_at = 0;    // Step: where its marks start in the token (its size if none)
    bool repeated_mark = false;  // Step: a mark written twice (it counts once)
    std::string reason;          // BadMark: why it is dropped, when asked
};
MarkedToken read_marked_token(std::string_view token, bool explain = false);

// Whether a tie joins two steps: both notes or chords of the same pitches, or both rests.
bool tie_joins(const NoteEvent& a, const NoteEvent& b);

// The SWING of a block: 50 (straight) when absent, else its value held to 50..75.
unsigned swing_percent(const Block& b);
inline constexpr unsigned MIN_SWING = 50, MAX_SWING = 75;

// How deep parts may use parts.
inline constexpr std::size_t MAX_PART_DEPTH = 64;

// The part blocks of a DOVREL 2 score by name (a later block of a name wins).
using PartIndex = std::unordered_map<std::string_view, const Block*>;
PartIndex index_parts(const Layout& layout);

// Calls `fn(token)` for every token of a body with every "$name" of a known part replaced by the
// tokens of the part, parts within parts included (MAX_PART_DEPTH deep at most; a use deeper
// than that, or of an unknown part, is passed to `fn` as it stands). Stops once `budget` tokens
// are read, returning false.
template <class Fn>
bool for_each_substituted_token(std::string_view body, const PartIndex& parts, std::size_t& budget,
                                Fn&& fn, std::size_t depth = 0) {
    bool ok = true;
    for_each_body_token(body, [&](std::string_view token, std::size_t) {
        if (!ok) return;
        if (budget == 0) {
            ok = false;
            return;
        }
        --budget;
        if (token[0] == '$' && depth < MAX_PART_DEPTH) {
            const auto it = parts.find(token.substr(1));
            if (it != parts.end()) {
                ok = for_each_substituted_token(it->second->body, parts, budget, fn, depth + 1);
                return;
            }
        }
        fn(token);
    });
    return ok;
}

// What is wrong with the part uses of a DOVREL 2 score: the first "$name" (offset in the text)
// that names no part or that closes a cycle, with the reason; none when all are sound.
struct PartFault {
    std::size_t at = 0, length = 0;
    std::string reason;
};
std::optional<PartFault> part_fault(std::string_view s, const Layout& layout);

// Reads a DOVREL 2 score whose repeat groups `s` holds expanded. Throws as parse_file does, and
// Error(InvalidValue) naming the line and column (in `source`) of a part use that is unknown or
// cyclic.
ParsedScore parse_extended(std::string_view source, std::string_view s, const Layout& layout);

// ---- the text outside the blocks ----

// The text with every block cut out (from its "TRACK" to its "}", nothing put in its place), as
// the tempo rule reads it, with the way back to the text the blocks were cut from.
class OutsideText {
  public:
    OutsideText(std::string_view s, std::span<const Block> blocks);
    std::string_view text() const { return rest_; }
    // Offsets in text() where a block was cut out, in block order.
    const std::vector<std::size_t>& cuts() const { return after_block_; }
    // Position in the original text of offset `r` of text() (the original's end for the end).
    std::size_t position_of(std::size_t r) const;
    // End in the original text of the uncut stretch that holds offset `r` of text(), where a
    // block was cut out behind it; npos when no block follows it.
    std::size_t run_end(std::size_t r) const;
    // Calls `fn(at, length)` with the stretches of the original text that `length` bytes of
    // text() from `r` on were taken from (several when a block was cut out between them).
    template <class Fn>
    void for_each_run(std::size_t r, std::size_t length, Fn&& fn) const {
        std::size_t k = piece_of(r);
        while (length > 0) {
            const std::size_t piece_end =
                k + 1 == pieces_.size() ? rest_.size() : pieces_[k + 1].first;
            const std::size_t n = std::min(length, piece_end - r);
            fn(pieces_[k].second + (r - pieces_[k].first), n);
            r += n;
            length -= n;
            ++k;
        }
    }

  private:
    std::size_t piece_of(std::size_t r) const;
    std::size_t source_size_;
    std::string rest_;
    std::vector<std::pair<std::size_t, std::size_t>> pieces_;  // start in rest_, start in s
    std::vector<std::size_t> after_block_;
};

// ---- bodies ----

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

// Reads a body line by line and token by token: calls `token(token, offset)` for every token the
// reader reads, in order, and `comment(offset, length)` for every comment: a token that begins
// with "#" ends its line, and the comment runs from it to the end of the last token on the line.
template <class TokenFn, class CommentFn>
void for_each_body_item(std::string_view body, TokenFn&& token, CommentFn&& comment) {
    bool skip_line = false;
    std::size_t comment_at = 0, comment_end = 0;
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
            if (line_break && skip_line) {
                skip_line = false;
                comment(comment_at, comment_end - comment_at);
            }
            i += sp;
            continue;
        }
        const std::size_t start = i;
        while (i < n && space_at(i, line_break) == 0) ++i;
        if (skip_line) {
            comment_end = i;
            continue;
        }
        const std::string_view t = body.substr(start, i - start);
        if (t[0] == '#') {
            skip_line = true;
            comment_at = start;
            comment_end = i;
            continue;
        }
        token(t, start);
    }
    if (skip_line) comment(comment_at, comment_end - comment_at);
}

// The tokens alone.
template <class Fn>
void for_each_body_token(std::string_view body, Fn&& fn) {
    for_each_body_item(body, fn, [](std::size_t, std::size_t) {});
}

}  // namespace dovrel::reader
