// The rules of the score language. Each rule is written once, here, and gives the reader's verdict
// with the reason for what it refuses; the reader, the diagnostic pass and the located scan all
// call these.
//
// A note's frequency is f = 440 * 2^((semitone - 69) / 12) Hz with
// semitone = (octave + 1) * 12 + offset(letter) + accidental, so C4 = 60 and A4 = 69.
// Numbers of any length saturate instead of wrapping; the frequency of an absurd octave still
// comes out as the formula gives it (infinite, 0 Hz, or the overflow failure).

#include "score/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <iterator>
#include <optional>

#include "common/error.hpp"
#include "score/repeats.hpp"
#include "score/tables.hpp"
#include "score/unicode.hpp"
#include "score/upper_case.hpp"

namespace dovrel::reader {

namespace {

// Octaves are clamped here: far beyond the overflow bound above and 0 Hz below, and small
// enough that the semitone arithmetic cannot overflow.
constexpr std::int64_t OCTAVE_CLAMP = 1'000'000'000'000'000;  // 1e15


// An empty string is not a number here. That is why "C" and "C-" fall back to the default octave
// in read_note, while "C5" does not.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

}  // namespace

// Infinite when the value is too large for a double and 0 when it is too small.
double decimal_value(std::string_view text) {
    double v = 0.0;
    // from_chars in fixed form takes no exponent and ignores the locale, so "1e3" stops at the "e"
    // and is refused below. "5." and ".5" both pass.
    const auto [ptr, ec] =
        std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
    // The error code does not tell too large from too small, so the digits before the point
    // decide: one that is not 0 means the value overflowed. "0." followed by hundreds of zeros and
    // a 1 therefore gives 0.
    if (ec == std::errc::result_out_of_range) {
        for (char c : text) {
            if (c == '.') break;
            if (c != '0') return std::numeric_limits<double>::infinity();
        }
        return 0.0;
    }
    // A number must use up the whole text: "1.5.2" parses as 1.5, but leaves ".2" behind and
    // throws.
    if (ec != std::errc{} || ptr != text.data() + text.size())
        throw Error(ErrorKind::InvalidValue, "Invalid number: " + std::string(text));
    return v;
}

namespace {

// Lets upper_equals skip the allocating upper_case call for plain ASCII text.
bool has_non_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

}  // namespace

// `letter` must be an upper-case ASCII letter, since the lower-case form is computed from it.
// ASCII text of any length but 1 cannot match. Text with other characters goes through full
// upper-casing, because some of them have an ASCII capital in Unicode (U+017F gives S).
bool upper_equals(std::string_view s, char letter) {
    if (s.size() == 1) return s[0] == letter || s[0] == letter - 'A' + 'a';
    if (!has_non_ascii(s)) return false;
    const std::string u = upper_case(s);
    return u.size() == 1 && u[0] == letter;
}

namespace {

// The frequency formula; throws Error(Range) when 2^x overflows (x >= 1024).
double frequency_of(std::int64_t semitone, std::string_view name);

// Frequencies of the usual octaves (Cb-1 to B#10), computed once by the same formula so that
// cached and computed values are the same doubles.
constexpr std::int64_t CACHED_LOW = -1;
// Worked: Cb-1 is (-1 + 1) * 12 + 0 - 1 = -1, and B#10 is (10 + 1) * 12 + 11 + 1 = 144. Both ends
// are included, hence the + 1 in the array size, which gives 146 entries.
constexpr std::int64_t CACHED_HIGH = 144;

// Built on the first call; C++ makes the initialization of a local static safe across threads. The
// empty name passed to frequency_of is not seen by a user, because the highest exponent here is
// (144 - 69) / 12 = 6.25, far from the overflow message.
const std::array<double, CACHED_HIGH - CACHED_LOW + 1>& cached_frequencies() {
    static const auto table = [] {
        std::array<double, CACHED_HIGH - CACHED_LOW + 1> t{};
        for (std::int64_t s = CACHED_LOW; s <= CACHED_HIGH; ++s)
            t[static_cast<std::size_t>(s - CACHED_LOW)] = frequency_of(s, {});
        return t;
    }();
    return table;
}

}  // namespace

// Returns the part of a note name that read_note passes over when it falls back to octave 4, as a
// view into `name`, or empty when there is none. "C4x" gives "4x" and "C-" gives "-", while "C#"
// and "C#5" give nothing. The split into letter, accidental and dashes has to stay in step with
// read_note. The letter itself is not checked.
std::string_view ignored_octave_text(std::string_view name) {
    if (name.empty()) return {};
    std::size_t pos = text::decode_at(name, 0).len;
    if (pos < name.size() && (name[pos] == '#' || name[pos] == 'b')) ++pos;
    const std::string_view octave_text = name.substr(pos);
    std::size_t dashes = 0;
    while (dashes < octave_text.size() && octave_text[dashes] == '-') ++dashes;
    // "C--4" also ends here with an empty result: its digits are readable, and read_note refuses
    // it for the two dashes instead of playing it in octave 4.
    if (octave_text.empty() || all_digits(octave_text.substr(dashes))) return {};
    return octave_text;
}

// Splits a name into letter, accidental and octave and turns them into a frequency. `freq` is
// written only when the result is None, and `letter_out`, which may be null, only for a Letter
// fault. A pitch too high for the formula does not come back as a fault: frequency_of throws.
NoteFault read_note(std::string_view name, double& freq, std::string* letter_out) {
    if (name.empty()) return NoteFault::Empty;
    const text::Char first = text::decode_at(name, 0);
    std::optional<int> offset;
    // An ASCII letter is folded in place, which avoids a string for nearly every note. The view
    // over `c` is used at once and must not outlive this block.
    if (first.cp < 0x80) {
        char c = name[0];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        offset = note_offset(std::string_view(&c, 1));
        if (!offset && letter_out) *letter_out = std::string(1, c);
    } else {
        const std::string u = upper_case(name.substr(0, first.len));
        offset = note_offset(u);
        if (!offset && letter_out) *letter_out = u;
    }
    if (!offset) return NoteFault::Letter;

    std::size_t pos = first.len;
    int accidental = 0;
    if (pos < name.size() && name[pos] == '#') {
        accidental = 1;
        // Only a lower-case "b" is a flat. It is looked for after the letter has been taken, so
        // "b" is the note B and "bb" is B flat.
        ++pos;
    } else if (pos < name.size() && name[pos] == 'b') {
        accidental = -1;
        ++pos;
    }

    std::string_view octave_text = name.substr(pos);
    std::size_t dashes = 0;
    while (dashes < octave_text.size() && octave_text[dashes] == '-') ++dashes;
    // This octave stands unless the text after the accidental is dashes followed by digits alone.
    // "C" and "Cx" both play as C4; ignored_octave_text finds the second case for the diagnostics.
    std::int64_t octave = 4;
    const std::string_view digits = octave_text.substr(dashes);
    if (all_digits(digits)) {
        // Two dashes are a fault only in front of digits. "C--4" is refused, while "C--x" has no
        // number at all and plays in octave 4.
        if (dashes >= 2) return NoteFault::Octave;
        const auto v = static_cast<std::int64_t>(
            saturating_number(digits, static_cast<std::uint64_t>(OCTAVE_CLAMP)));
        // The clamp to 1e15 keeps the negation and the semitone sum, at most about 1.2e16, inside
        // 64 bits.
        octave = dashes == 1 ? -v : v;
    }

    // Worked for Bb3: (3 + 1) * 12 + 11 - 1 = 58, which is 11 semitones below A4 and so about
    // 233.08 Hz.
    const std::int64_t semitone = (octave + 1) * 12 + *offset + accidental;
    if (semitone >= CACHED_LOW && semitone <= CACHED_HIGH) {
        freq = cached_frequencies()[static_cast<std::size_t>(semitone - CACHED_LOW)];
        return NoteFault::None;
    }
    // This call can throw for a very high octave, and `freq` then keeps its old value.
    freq = frequency_of(semitone, name);
    return NoteFault::None;
}

namespace {

// The throw starts at semitone 12357, which is A1028: (12357 - 69) / 12 = 1024. Somewhat below
// that, from an exponent of about 1015.2, the power still fits a double but the product with 440
// does not, so the result is infinity without an error. Very low octaves underflow to 0.
double frequency_of(std::int64_t semitone, std::string_view name) {
    const double exponent = static_cast<double>(semitone - 69) / 12.0;
    if (exponent >= 1024.0)
        throw Error(ErrorKind::Range,
                    "Note " + std::string(name) +
                        " is too high to play: its octave lies far beyond any pitch");
    return 440.0 * std::pow(2.0, exponent);
}

}  // namespace

// Strips the triplet and dot marks wherever they stand, so "q3." and "3q" both give "q". The
// returned view points into `storage` and is valid only while that string lives unchanged.
std::string_view duration_key(std::string_view dur, std::string& storage) {
    storage.clear();
    for (char c : dur)
        if (c != '3' && c != '.') storage.push_back(c);
    return storage;
}

// The marks are flags, so their order and number do not matter: "q..", ".q" and "q." last equally
// long. A key with no entry counts as one beat, and the dot and triplet factors still apply to it.
double duration_of(std::string_view dur) {
    bool triplet = false, dotted = false;
    // A small buffer instead of duration_key's string, so that no note allocates here. A key of
    // three or more characters is looked up by its first two, which relies on the table having no
    // key of two characters.
    char key[2] = {0, 0};
    std::size_t key_len = 0;
    for (char c : dur) {
        if (c == '3')
            triplet = true;
        else if (c == '.')
            dotted = true;
        else if (key_len < 2)
            key[key_len++] = c;
        else
            key_len = 2;  // longer keys have no entry either
    }
    double beats = duration_beats(std::string_view(key, key_len)).value_or(1.0);
    // Both factors may apply to one duration: "q3." is scaled by the dotted and by the triplet
    // factor.
    if (dotted) beats *= DOTTED_FACTOR;
    if (triplet) beats *= TRIPLET_FACTOR;
    return beats;
}

namespace {

// Keeps what a token holds as the event stores it: names upper-cased, frequencies in order.
struct ResultSink {
    TokenResult& out;
    // Number of names announced by begin(). It serves as the size for reserve, so a wrong value
    // costs memory or speed but not correctness.
    std::size_t count = 0;
    void duration(double beats) { out.beats = beats; }
    void begin(std::size_t names) { count = names; }
    // A rest stores the name "R" and no frequency, and a part that is neither rest nor note stores
    // its name alone. `freqs` can therefore be shorter than `names`, and an index into one is not
    // an index into the other.
    void part(TokenPart kind, std::string_view name, double f) {
        if (kind == TokenPart::Rest) {
            out.names.emplace_back("R");
            return;
        }
        // Reserving waits for the first part, so a rest does not pay for it.
        if (out.names.empty()) out.names.reserve(count);
        if (kind == TokenPart::Note) {
            if (out.freqs.empty()) out.freqs.reserve(count);
            out.freqs.push_back(f);
        }
        out.names.push_back(upper_case(name));
    }
};

}  // namespace

// Reads one token into a result the caller may reuse. TrackReader moves the vectors out after each
// token, which leaves them in an unspecified state, so they must be cleared before they are filled
// again. `out.beats` is not reset here.
TokenFault read_token(std::string_view token, TokenResult& out, NoteFault* name_fault,
                      std::string_view* bad_name) {
    out.freqs.clear();
    out.names.clear();
    ResultSink sink{out};
    return read_token_into(token, sink, name_fault, bad_name);
}

std::string token_fault_reason(std::string_view token, TokenFault fault, NoteFault note_fault,
                               std::string_view bad) {
    // Must come before the switch: without a ":" no name was read, so `note_fault` and `bad` say
    // nothing.
    if (fault == TokenFault::NoColon)
        return "token " + single_quoted(token) + " dropped: missing duration (no ':')";
    const std::string head = "token " + single_quoted(token) + " dropped: ";
    switch (note_fault) {
        case NoteFault::Empty:
            return head + "empty note name";
        case NoteFault::Octave:
            return head + "the octave of " + single_quoted(bad) + " has more than one '-'";
        case NoteFault::Letter: {
            std::string letter;
            double ignored = 0.0;
            // Reads the bad name a second time just to get its letter in the upper-cased form that
            // the hints below compare with. For a Letter fault read_note returns before it
            // computes a frequency, so this call cannot throw the range error.
            read_note(bad, ignored, &letter);
            std::string msg = head + "unknown note letter " + single_quoted(letter);
            // "C4,r:q" is such a case: the "r" among other names is reported as the letter "R",
            // with the hint that a rest stands alone.
            if (letter == "R") msg += " (a rest stands alone, as R:q)";
            if (letter == "K" || letter == "S") msg += " (a drum hit takes no octave)";
            if (letter == "[" || letter == "]") msg += " (a bracket that forms no repeat group)";
            return msg;
        }
        case NoteFault::None:
            break;
    }
    return head + "unreadable";
}

// ---- track blocks ----

std::size_t CloseFinder::find(std::size_t from) {
    // The last search found no "}" between its start and its hit, so a start anywhere in that
    // range has the same answer. This spares a long body from being scanned again for every TRACK
    // keyword written inside it.
    if (has_cache_ && from >= cache_from_ && from <= cache_at_) return cache_at_;
    const void* hit =
        from < s_.size() ? std::memchr(s_.data() + from, '}', s_.size() - from) : nullptr;
    cache_from_ = from;
    cache_at_ =
        hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s_.data()) : NO_CLOSE;
    has_cache_ = true;
    return cache_at_;
}

// Matches whitespace, keyword, whitespace and value from `i`. On failure `i`, `value` and `key`
// are left alone, so the caller can try the next option from the same place.
bool match_option(std::string_view s, std::size_t& i, std::string_view keyword, bool decimal,
                  std::string_view& value, std::string_view& key) {
    std::size_t j = text::skip_space(s, i);
    if (j == i) return false;
    const std::size_t k = text::match_keyword_at(s, j, keyword);
    if (k == 0) return false;
    const std::size_t key_at = j;
    j += k;
    const std::size_t v = text::skip_space(s, j);
    if (v == j) return false;
    // Takes digits, and points too for a decimal option, without checking their number: "1.2.3"
    // passes here and is refused later by option_decimal. For VOL, "80.5" gives the value "80" and
    // leaves ".5", on which the header then fails.
    std::size_t e = v;
    while (e < s.size() && (is_digit(s[e]) || (decimal && s[e] == '.'))) ++e;
    if (e == v) return false;
    value = s.substr(v, e - v);
    key = s.substr(key_at, k);
    i = e;
    return true;
}

namespace {

// The index in this list is shared with OPTION_NAMES and with the arrays in match_block. VOL has
// to stay at index 0, because `o > 0` is what allows a decimal point and `last == 0` picks the
// whole-number message.
constexpr std::array<std::string_view, 3> OPTION_KEYS = {"vol", "lpf", "reverb"};
constexpr std::array<std::string_view, 3> OPTION_NAMES = {"VOL", "LPF", "REVERB"};

// Why the text from `j` on, where "{" should stand behind the header's options, is not that.
HeaderFault misfit_before_brace(std::string_view s, std::size_t i, std::size_t j,
                                const std::array<bool, 3>& given, int last) {
    // Runs only after a header has failed, and tests the likeliest mistakes in order, first match
    // wins. `i` is where the last option ended and `j` the first character after the whitespace
    // behind it.
    const std::size_t e = text::word_end(s, j, '{');
    const std::string_view word = s.substr(j, e - j);
    // No whitespace after a value means that something is glued to it: "VOL 80.5" stops at ".5"
    // and "LPF 50%" at "%". With no option read yet, `last` is -1 and this does not apply.
    if (j == i && last >= 0)
        return {e, "the value of " + std::string(OPTION_NAMES[last]) +
                       (last == 0 ? " must be a whole number" : " must be digits and '.'")};
    for (int o = 0; o < 3; ++o) {
        const std::size_t kl = text::match_keyword_at(s, j, OPTION_KEYS[o]);
        // A longer word such as "VOLUME" is not the option and falls through to the general
        // message. A digit is let through, so that "VOL80" is explained as missing whitespace.
        if (kl == 0 || (text::name_char_at(s, j + kl) && !is_digit(s[j + kl]))) continue;
        const std::string opt(OPTION_NAMES[o]);
        // Tested before the order, because "VOL 80 LPF 50 VOL 70" breaks both rules and the
        // repetition explains it better. "LPF 50 VOL 80" gets the message about the order.
        if (given[o]) return {e, opt + " is given twice"};
        if (o < last) return {e, "the options must stand in the order VOL, LPF, REVERB"};
        const std::size_t v = text::skip_space(s, j + kl);
        if (v == j + kl) return {e, opt + " must be separated from its value by whitespace"};
        const std::size_t ve = text::word_end(s, v, '{');
        if (v >= s.size() || s[v] == '{') return {v, opt + " has no value"};
        if (s[v] == '-' || s[v] == '+') return {ve, "the value of " + opt + " may have no sign"};
        if (o == 0 && s[v] == '.') return {ve, "the value of VOL must be a whole number"};
        return {ve, "the value " + single_quoted(s.substr(v, ve - v)) + " of " + opt + " is no number"};
    }
    return {e, single_quoted(word) +
                   " stands before '{': a track name is one word, and only VOL, LPF and REVERB "
                   "may follow it"};
}

}  // namespace

namespace {

// The end of the run of name characters (letters, digits, '_') from byte j.
std::size_t name_end(std::string_view s, std::size_t j) {
    while (j < s.size()) {
        const text::Char c = text::decode_at(s, j);
        // Bytes that do not decode end the name, as any other character outside the name set does.
        if (!c.valid || !text::is_name_char(c.cp)) break;
        j += c.len;
    }
    return j;
}

// What a header calls itself in the reasons it gives: "TRACK must be followed by whitespace
// and a track name", "the block has no closing '}'".
struct HeaderWords {
    std::string_view keyword;
    std::string_view name;
    std::string_view block;
};
// take_body tells a track from a part by the address of this object, so callers must pass
// TRACK_WORDS itself and not a copy.
constexpr HeaderWords TRACK_WORDS{"TRACK", "track", "block"};
constexpr HeaderWords PART_WORDS{"PART", "part", "part"};

// The name after a header's keyword (`keyword_len` bytes at `at`): whitespace, then letters,
// digits and '_' up to whitespace or "{". Returns where the name ends, or npos with the reason
// in `why`.
std::size_t header_name(std::string_view s, std::size_t at, std::size_t keyword_len,
                        const HeaderWords& words, std::string_view& name, HeaderFault* why) {
    // Shared by tracks and parts. `name` is set only on success, and the returned position is
    // where the options or the "{" are looked for.
    const std::size_t i = at + keyword_len;
    std::size_t j = text::skip_space(s, i);
    // "TRACKlead {" fails here: the name may not touch the keyword.
    if (j == i) {
        if (why)
            *why = {text::word_end(s, at), std::string(words.keyword) +
                                               " must be followed by whitespace and a " +
                                               std::string(words.name) + " name"};
        return std::string_view::npos;
    }
    const std::size_t name_begin = j;
    j = name_end(s, j);
    // Anything glued to the name but "{" makes it no name: no option can follow without
    // whitespace, and no "{" stands there.
    const bool glued = j < s.size() && s[j] != '{' && !text::is_space_at(s, j);
    // "TRACK lead-1 {" stops at the "-" and is glued. "TRACK {" has an empty name but is not
    // glued, since the "{" may touch a name, so it gets the other message.
    if (j == name_begin || glued) {
        if (why) {
            const std::size_t e = text::word_end(s, j, '{');
            *why = {e, "the " + std::string(words.name) + " name " +
                           single_quoted(s.substr(name_begin, e - name_begin)) +
                           (glued ? " may hold only letters, digits and '_'"
                                  : " must be letters, digits or '_'")};
        }
        return std::string_view::npos;
    }
    name = s.substr(name_begin, j - name_begin);
    return j;
}

// The body of a block whose "{" stands at `open`, up to the first "}" after it: makes `b` the
// block from its keyword at `at` to that "}". A track's body may not be "{}".
bool take_body(std::string_view s, std::size_t at, std::size_t keyword_len, std::size_t open,
               CloseFinder& closes, const HeaderWords& words, Block& b, HeaderFault* why) {
    // The first "}" closes the block whatever stands before it, so a body cannot hold nested
    // braces.
    const std::size_t body_begin = open + 1;
    const std::size_t close = closes.find(body_begin);
    if (close == NO_CLOSE) {
        if (why) *why = {body_begin, "the " + std::string(words.block) + " has no closing '}'"};
        return false;
    }
    // The address comparison limits this rule to tracks: "PART riff {}" is accepted as an empty
    // part.
    if (close == body_begin && &words == &TRACK_WORDS) {
        if (why)
            *why = {close + 1, "the body '{}' is empty (write '{ }' for a track without notes)"};
        return false;
    }
    // `begin` is the first byte of the keyword and `end` the byte after the "}", so scanning can
    // resume at `end`. The body leaves out both braces and is a view into `s`, which must outlive
    // the block.
    b.begin = at;
    b.end = close + 1;
    b.keyword_len = keyword_len;
    b.body = s.substr(body_begin, close - body_begin);
    return true;
}

}  // namespace

// Reads a whole track block: name, options, an optional SWING, then the body. `b` may be partly
// filled when the result is false, so use it only on true. `why` may be null, and then no reason
// text is built.
bool match_block(std::string_view s, std::size_t at, std::size_t keyword_len, CloseFinder& closes,
                 Block& b, HeaderFault* why, bool extended) {
    std::string_view name;
    std::size_t i = header_name(s, at, keyword_len, TRACK_WORDS, name, why);
    if (i == std::string_view::npos) return false;
    b.name = name;
    // Clears what an earlier use of `b` left. An empty view means "not given", and the parse then
    // takes the option's default.
    b.vol = b.lpf = b.reverb = b.vol_key = b.lpf_key = b.reverb_key = {};
    std::array<bool, 3> given{};
    int last = -1;
    std::string_view* values[3] = {&b.vol, &b.lpf, &b.reverb};
    std::string_view* keys[3] = {&b.vol_key, &b.lpf_key, &b.reverb_key};
    // One pass in a fixed order, each option optional. For "VOL 80 REVERB 20" the LPF step fails
    // without moving `i`, and REVERB matches from the same place. An option out of order or given
    // twice stays unread and makes the test for "{" fail.
    for (int o = 0; o < 3; ++o) {
        if (match_option(s, i, OPTION_KEYS[o], o > 0, *values[o], *keys[o])) {
            given[o] = true;
            last = o;
        }
    }
    b.swing = b.swing_key = {};
    // SWING comes last and is read only in an extended score. In a plain score the word stands
    // where "{" is due, so the header forms no block.
    if (extended) match_option(s, i, "swing", false, b.swing, b.swing_key);
    const std::size_t j = text::skip_space(s, i);
    if (j < s.size() && s[j] == '{')
        return take_body(s, at, keyword_len, j, closes, TRACK_WORDS, b, why);
    if (why) {
        if (j >= s.size())
            *why = {i, "no '{' follows the header"};
        else
            *why = misfit_before_brace(s, i, j, given, last);
    }
    return false;
}

bool match_part(std::string_view s, std::size_t at, std::size_t keyword_len, CloseFinder& closes,
                Block& b, HeaderFault* why) {
    std::string_view name;
    const std::size_t i = header_name(s, at, keyword_len, PART_WORDS, name, why);
    if (i == std::string_view::npos) return false;
    // Resets every field, so a part carries no options from an earlier use of `b`. Nothing but
    // whitespace may stand between its name and the "{".
    b = Block{};
    b.name = name;
    b.part = true;
    const std::size_t j = text::skip_space(s, i);
    if (j >= s.size() || s[j] != '{') {
        if (why) *why = {text::word_end(s, j, '{'), "no '{' follows the part's name"};
        return false;
    }
    return take_body(s, at, keyword_len, j, closes, PART_WORDS, b, why);
}

namespace {

// At a "t" or "T" at `p`: the track block that starts there goes to `blocks` and `p` moves past
// it; else a TRACK keyword there goes to `failed` and `p` moves on by one.
inline void take_track(std::string_view s, std::size_t& p, CloseFinder& closes, bool extended,
                       std::vector<Block>& blocks, std::vector<FailedHeader>* failed) {
    // Unlike the PART scan, this does not look at the character before the keyword.
    const std::size_t k = text::match_keyword_at(s, p, "track");
    Block b;
    // No reasons are asked for while scanning; a failed header is just recorded with its place and
    // keyword length.
    if (k != 0 && match_block(s, p, k, closes, b, nullptr, extended)) {
        blocks.push_back(b);
        // Resuming after the "}" keeps the word "track" inside a body from starting another block.
        p = b.end;
        return;
    }
    if (k != 0 && failed) failed->push_back(FailedHeader{p, k});
    // One step only, not the whole failed header, so a valid TRACK that follows on the same line
    // is still found.
    ++p;
}

// The blocks of a DOVREL 2 score: track blocks that may carry SWING, and part blocks.
std::vector<Block> find_extended_blocks(std::string_view s, std::vector<FailedHeader>* failed,
                                        std::vector<Block>& parts) {
    // Tracks and parts go to separate lists, each in text order and without overlap, which the
    // merge in read_layout depends on.
    std::vector<Block> blocks;
    CloseFinder closes(s);
    std::size_t p = 0;
    while (p < s.size()) {
        while (p < s.size() && (s[p] | 0x20) != 't' && (s[p] | 0x20) != 'p') ++p;
        if (p >= s.size()) break;
        if ((s[p] | 0x20) == 'p') {
            // A part keyword starts a word: "Counterpart {" is no part block.
            const std::size_t k = text::match_keyword_at(s, p, "part");
            // ... and is a word of its own: "parts" in a comment is no attempt at one.
            const bool word_start = p == 0 || !text::name_char_at(s, text::previous_start(s, p));
            const bool word = word_start && k != 0 && !text::name_char_at(s, p + k);
            Block b;
            if (word && match_part(s, p, k, closes, b)) {
                parts.push_back(b);
                // The text of a part is skipped, so a TRACK written inside its braces forms no
                // block.
                p = b.end;
                continue;
            }
            if (word && failed) failed->push_back(FailedHeader{p, k});
            ++p;
            continue;
        }
        take_track(s, p, closes, true, blocks, failed);
    }
    return blocks;
}

}  // namespace

// A non-null `parts` is what switches to the extended grammar. Results are appended to `failed`
// and `parts`, which are not cleared first.
std::vector<Block> find_blocks(std::string_view s, std::vector<FailedHeader>* failed,
                               std::vector<Block>* parts) {
    if (parts) return find_extended_blocks(s, failed, *parts);
    std::vector<Block> blocks;
    CloseFinder closes(s);
    std::size_t p = 0;
    while (p < s.size()) {
        while (p < s.size() && s[p] != 'T' && s[p] != 't') ++p;
        if (p >= s.size()) break;
        take_track(s, p, closes, false, blocks, failed);
    }
    return blocks;
}

// ---- options ----

bool is_bad_decimal(std::string_view value) {
    // Each character other than "." counts as a digit, so the caller must pass digits and points
    // only. "", "." and "1.2.3" are bad; "5." and ".5" are fine.
    std::size_t points = 0;
    bool digit = false;
    for (char c : value) {
        if (c == '.')
            ++points;
        else
            digit = true;
    }
    return !digit || points > 1;
}

// The check runs before the conversion so that the error can name the option and the track, which
// decimal_value does not know.
double option_decimal(std::string_view value, std::string_view option, std::string_view track) {
    if (is_bad_decimal(value))
        throw Error(ErrorKind::InvalidValue, "Invalid " + std::string(option) + " value '" +
                                                 std::string(value) + "' in track " +
                                                 std::string(track) + ": not a number");
    return decimal_value(value);
}

// ---- tempo ----

namespace {

// Makes `t` a tempo statement whose digits run from byte j to byte e of its line.
void set_tempo(TempoLine& t, std::string_view line, std::size_t j, std::size_t e) {
    t.verdict = TempoLine::Tempo;
    t.digits_at = j;
    t.digits_len = e - j;
    // A tempo too long for 64 bits becomes the largest 64-bit value instead of wrapping to some
    // small one.
    t.bpm = saturating_number(line.substr(j, e - j), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

// Sorts a line into three cases: no tempo line at all, a spoilt one, or a tempo. `explain` only
// decides whether a reason is written, so the verdict is the same with and without it.
TempoLine read_tempo_line(std::string_view line, bool explain) {
    TempoLine t;
    const std::size_t b = text::skip_space(line, 0);
    const std::size_t k = text::match_keyword_at(line, b, "bpm");
    if (k == 0) return t;
    const std::size_t i = b + k;
    // "BPMs" is a longer word and stays ordinary text, while "BPM120" counts as an attempt at a
    // tempo and is reported as spoilt.
    if (text::name_char_at(line, i) && !is_digit(line[i])) return t;  // a longer word
    t.keyword_at = b;
    t.keyword_len = k;
    // Set before the checks, so each early return below leaves the line spoilt; only set_tempo at
    // the end changes the verdict.
    t.verdict = TempoLine::Spoilt;
    const std::size_t j = text::skip_space(line, i);
    // A bare "BPM" at the end of the line also has j == i, but it passes on to the message about
    // the missing number.
    if (j == i && j < line.size()) {
        if (explain) t.reason = "BPM must be separated from the tempo by whitespace";
        return t;
    }
    std::size_t e = j;
    while (e < line.size() && is_digit(line[e])) ++e;
    if (e == j) {
        if (explain) t.reason = "BPM must be followed by a whole number";
        return t;
    }
    // Only whitespace may follow the digits: "BPM 120.5" is spoilt by ".5", not read as 120.
    if (text::skip_space(line, e) != line.size()) {
        if (explain)
            t.reason = "extra text " + single_quoted(text::trim(line.substr(e))) + " after the tempo";
        return t;
    }
    set_tempo(t, line, j, e);
    return t;
}

// ---- the extended language ----

bool might_opt_in(std::string_view text) {
    // A quick search for the bare word in either case, with no regard to lines. A hit proves
    // nothing: it makes read_layout try the extended scan, and read_version_line decides.
    constexpr std::string_view rest = "ovrel";
    for (std::size_t i = 0; i + 6 <= text.size(); ++i) {
        if ((text[i] | 0x20) != 'd') continue;
        std::size_t k = 0;
        while (k < rest.size() && (text[i + 1 + k] | 0x20) == rest[k]) ++k;
        if (k == rest.size()) return true;
    }
    return false;
}

namespace {

// The line "DOVREL 2", at `line_at` in the text.
bool read_version_line(std::string_view line, std::size_t line_at, VersionLine& v) {
    const std::size_t b = text::skip_space(line, 0);
    const std::size_t k = text::match_keyword_at(line, b, "dovrel");
    if (k == 0) return false;
    const std::size_t d = text::skip_space(line, b + k);
    if (d == b + k || d >= line.size() || line[d] != '2') return false;
    // "DOVREL 20" and "DOVREL 2 x" fail here, since just whitespace may follow the single digit.
    if (text::skip_space(line, d + 1) != line.size()) return false;
    // `b` and `d` count from the start of the line, and adding `line_at` turns them into places in
    // the whole text.
    v = {line_at + b, k, line_at + d, 1};
    return true;
}

}  // namespace

bool is_version_line(std::string_view line) {
    VersionLine unused;
    return read_version_line(line, 0, unused);
}

std::string late_version_reason(std::string_view line, std::size_t opted_in_line) {
    const std::string written = single_quoted(text::trim(line));
    // Lines count from 1, so 0 is free to mean that the score did not opt in.
    if (opted_in_line != 0)
        return "the version line " + written + " is ignored: the score opts in already on line " +
               std::to_string(opted_in_line);
    return "the version line " + written +
           " is ignored: it must come before the first track to opt in to the extended language, "
           "so this score reads as a plain score";
}

std::string contrary_hairpin_reason(std::string_view hairpin, std::string_view from,
                                    std::string_view to) {
    const bool crescendo = hairpin == "!<";
    // With no level before the hairpin the start is 1.0, the same value TrackReader begins each
    // track with; the two must agree.
    const double before = from.empty() ? 1.0 : read_marked_token(from).level;
    const double after = read_marked_token(to).level;
    // Equal levels are not contrary and give an empty reason. For "!<" from "!v80" to "!v50" the
    // values are 0.8 and 0.5, so the crescendo is reported.
    if (crescendo ? after >= before : after <= before) return {};
    const std::string start =
        from.empty() ? "'!mf', where every track starts" : single_quoted(from) + ", where it starts";
    return std::string(crescendo ? "crescendo " : "diminuendo ") + single_quoted(hairpin) + " ends on a " +
           (crescendo ? "softer" : "louder") + " level: " + single_quoted(to) + " is " +
           (crescendo ? "softer" : "louder") + " than " + start + ", so the steps get " +
           (crescendo ? "softer" : "louder");
}

Layout read_layout(std::string_view s, std::vector<FailedHeader>* failed) {
    Layout l;
    if (might_opt_in(s)) {
        // Kept apart from `failed`, because these findings belong to the extended grammar and must
        // be thrown away if no version line turns up.
        std::vector<FailedHeader> ext_failed;
        std::vector<Block> parts;
        std::vector<Block> blocks = find_blocks(s, failed ? &ext_failed : nullptr, &parts);
        // The version line counts only before the first track block, so the search ends where that
        // block begins, or at the end of the text when there is none.
        const std::size_t limit = blocks.empty() ? s.size() : blocks.front().begin;
        bool found = false;
        for_each_line(s.substr(0, limit), [&](std::string_view line, std::size_t at) {
            if (found) return;
            // A line that starts inside a part block is part content and cannot opt the score in.
            for (const Block& p : parts)
                if (at >= p.begin && at < p.end) return;
            found = read_version_line(line, at, l.version);
        });
        if (found) {
            l.extended = true;
            l.blocks = std::move(blocks);
            l.parts = std::move(parts);
            l.all.reserve(l.blocks.size() + l.parts.size());
            // std::merge needs both lists sorted by `begin`, which the scan guarantees. The
            // combined list is what OutsideText cuts out of the text, and it needs that order too.
            std::merge(l.blocks.begin(), l.blocks.end(), l.parts.begin(), l.parts.end(),
                       std::back_inserter(l.all),
                       [](const Block& a, const Block& b) { return a.begin < b.begin; });
            if (failed) *failed = std::move(ext_failed);
            return l;
        }
    }
    // Reached without a version line. The text is scanned again by the plain rules, so PART blocks
    // and SWING have no meaning in it.
    l.blocks = find_blocks(s, failed);
    return l;
}

// Reads "BPM N", "BPM N AT B" and "BPM N AT B OVER L". `at` and `over` can be set although a later
// piece spoils the line, so check `line.verdict` before using any value.
TempoMapLine read_tempo_map_line(std::string_view line, bool explain) {
    TempoMapLine m;
    TempoLine& t = m.line;
    const std::size_t b = text::skip_space(line, 0);
    const std::size_t k = text::match_keyword_at(line, b, "bpm");
    if (k == 0) return m;
    const std::size_t i = b + k;
    if (text::name_char_at(line, i) && !is_digit(line[i])) return m;
    const std::size_t j = text::skip_space(line, i);
    std::size_t e = j;
    while (e < line.size() && is_digit(line[e])) ++e;
    const std::size_t after = text::skip_space(line, e);
    // Without separate text behind the number this can be no tempo change, so the plain reader
    // judges the line and words the reason. "BPM 120" and "BPM 120x" both go that way.
    if (j == i || e == j || after == line.size() || after == e) {
        m.line = read_tempo_line(line, explain);  // a plain tempo line, or spoilt as one
        return m;
    }
    t.keyword_at = b;
    t.keyword_len = k;
    t.verdict = TempoLine::Spoilt;
    const std::string form = " (a tempo change reads BPM N AT B or BPM N AT B OVER L)";
    // KEYWORD whitespace VALUE from `at`; returns false (with the reason) when it does not fit.
    auto clause = [&](std::size_t at, std::string_view keyword, std::size_t& key_len,
                      std::size_t& value_at, std::size_t& value_len, double& value) {
        const std::size_t kl = text::match_keyword_at(line, at, keyword);
        // The keyword must be a whole word: "ATX 4" and "AT4" are both reported as extra text.
        if (kl == 0 || text::name_char_at(line, at + kl)) {
            if (explain)
                t.reason = "extra text " + single_quoted(text::trim(line.substr(at))) +
                           " after the tempo" + form;
            return false;
        }
        key_len = kl;
        const std::size_t v = text::skip_space(line, at + kl);
        std::size_t ve = v;
        while (ve < line.size() && (is_digit(line[ve]) || line[ve] == '.')) ++ve;
        const std::string up = upper_case(keyword);
        // The value must hold at most one point and end at whitespace or the line's end, so "AT
        // 4x" fails. This check also keeps the decimal_value call below from throwing.
        if (v == at + kl || ve == v || is_bad_decimal(line.substr(v, ve - v)) ||
            (ve < line.size() && !text::is_space_at(line, ve))) {
            if (explain)
                t.reason = up + " must be followed by whitespace and a number of beats" + form;
            return false;
        }
        value_at = v;
        value_len = ve - v;
        value = decimal_value(line.substr(v, ve - v));
        return true;
    };
    // Stored before the clause is tried, so the place is known even when the clause does not fit.
    m.at_key = after;
    if (!clause(after, "at", m.at_key_len, m.at_value, m.at_value_len, m.at_beat)) return m;
    m.at = true;
    const std::size_t over = text::skip_space(line, m.at_value + m.at_value_len);
    if (over < line.size()) {
        m.over_key = over;
        if (!clause(over, "over", m.over_key_len, m.over_value, m.over_value_len, m.over_beats))
            return m;
        m.over = true;
        if (text::skip_space(line, m.over_value + m.over_value_len) != line.size()) {
            if (explain)
                t.reason = "extra text " +
                           single_quoted(text::trim(line.substr(m.over_value + m.over_value_len))) +
                           " after the tempo change" + form;
            return m;
        }
    }
    // Reached when every clause fits. "BPM 90 AT 16 OVER 4" gives bpm 90, at_beat 16 and
    // over_beats 4.
    set_tempo(t, line, j, e);
    return m;
}

// Sorts a token by its first character: "!" is a dynamic, "$" a part use, and the rest are steps
// whose trailing marks are split off. The token must not be empty. The views in the result point
// into it.
MarkedToken read_marked_token(std::string_view token, bool explain) {
    MarkedToken m;
    if (token[0] == '!') {
        const std::string_view rest = token.substr(1);
        if (rest == "<") {
            m.kind = MarkKind::Crescendo;
            return m;
        }
        if (rest == ">") {
            m.kind = MarkKind::Diminuendo;
            return m;
        }
        // Level names must match exactly, so "!F" is no level.
        for (const NamedLevel& l : NAMED_LEVELS) {
            if (rest == l.name) {
                m.kind = MarkKind::Level;
                m.level = l.gain;
                return m;
            }
        }
        // The kind stays BadMark unless a valid number follows "v".
        m.kind = MarkKind::BadMark;
        if (rest.size() > 1 && rest[0] == 'v' && all_digits(rest.substr(1))) {
            // Saturating one above the limit keeps a number of any length recognizable as too
            // large. "!v80" gives the level 0.8.
            const std::uint64_t n = saturating_number(rest.substr(1), MAX_LEVEL_PERCENT + 1);
            if (n <= MAX_LEVEL_PERCENT) {
                m.kind = MarkKind::Level;
                m.level = static_cast<double>(n) / 100.0;
                return m;
            }
            if (explain)
                m.reason = "dynamic " + single_quoted(token) + " dropped: a level !vN takes N from 0 to " +
                           std::to_string(MAX_LEVEL_PERCENT) + " (percent of the track's VOL)";
            return m;
        }
        if (explain)
            m.reason = "dynamic " + single_quoted(token) +
                       " dropped: write !ppp, !pp, !p, !mp, !mf, !f, !ff, !fff, !vN (N from 0 to " +
                       std::to_string(MAX_LEVEL_PERCENT) + "), !< or !>";
        return m;
    }
    if (token[0] == '$') {
        m.kind = MarkKind::PartUse;
        // Taken as written, even when empty; whether such a part exists is for the caller to look
        // up.
        m.part_name = token.substr(1);
        return m;
    }
    const std::size_t duration = duration_start(token);
    std::size_t end = token.size();
    // A token without a duration keeps its marks in `core`, and read_token then judges it as it
    // stands.
    if (duration != std::string_view::npos) {
        // Works backwards from the end and stops at the first character that is no mark, or at the
        // duration's start. "C4:q>~" gives the core "C4:q" with accent and tie, while in "C4:q>."
        // the dot comes first, so the ">" stays in the core.
        while (end > duration) {
            bool* flag = token[end - 1] == '>'    ? &m.accent
                         : token[end - 1] == '~'  ? &m.tie
                         : token[end - 1] == '\'' ? &m.staccato
                                                  : nullptr;
            if (!flag) break;
            if (*flag) m.repeated_mark = true;
            *flag = true;
            --end;
        }
    }
    m.core = token.substr(0, end);
    m.marks_at = end;
    return m;
}

// ---- the text outside the blocks ----

OutsideText::OutsideText(std::string_view s, std::span<const Block> blocks)
    : source_size_(s.size()) {
    // Joins the text around the blocks into one string and remembers where each piece came from.
    // The blocks must be in text order and must not overlap, or the lengths below would wrap. Text
    // before and behind a block on one line ends up on one line here.
    rest_.reserve(s.size());
    std::size_t from = 0;
    auto append = [&](std::size_t b, std::size_t e) {
        // Each pair holds a piece's start in `rest_` and its start in the source. Empty pieces are
        // left out, so both starts strictly increase, as the search in piece_of requires.
        if (e > b) pieces_.emplace_back(rest_.size(), b);
        rest_.append(s.substr(b, e - b));
    };
    for (const Block& b : blocks) {
        append(from, b.begin);
        from = b.end;
        after_block_.push_back(rest_.size());
    }
    append(from, s.size());
}

std::size_t OutsideText::piece_of(std::size_t r) const {
    // Finds the first piece that starts after `r`; the one before it holds `r`. The first piece
    // starts at 0, so there is such a piece whenever the outside text is not empty.
    const auto it = std::upper_bound(
        pieces_.begin(), pieces_.end(), r,
        [](std::size_t v, const std::pair<std::size_t, std::size_t>& p) { return v < p.first; });
    return static_cast<std::size_t>(it - pieces_.begin()) - 1;
}

std::size_t OutsideText::run_end(std::size_t r) const {
    const std::size_t k = piece_of(r);
    // The last piece has no end to report. With no pieces at all piece_of wraps to the largest
    // value, k + 1 becomes 0, and the test still returns npos.
    if (k + 1 >= pieces_.size()) return std::string_view::npos;
    // A piece's length is the distance between two starts in `rest_`. If 10 bytes have a block at
    // bytes 2 to 5, the pieces are (0, 0) and (2, 6), and the run holding byte 1 ends at 0 + (2 -
    // 0) = 2.
    return pieces_[k].second + (pieces_[k + 1].first - pieces_[k].first);
}

std::size_t OutsideText::position_of(std::size_t r) const {
    if (r >= rest_.size()) return source_size_;
    const auto& [rest_at, at] = pieces_[piece_of(r)];
    // With the same pieces, byte 3 of the outside text is byte 6 + (3 - 2) = 7 of the source.
    return at + (r - rest_at);
}

// ---- bodies ----

namespace {

// An upper bound of the notes, drum hits and rests of a body: its tokens (comments left out)
// plus the commas inside them. Cheap, and allocates nothing, so a score too large to hold is
// refused before its event lists are reserved.
std::size_t count_note_bound(std::string_view body) {
    std::size_t count = 0;
    for_each_body_token(body, [&](std::string_view token, std::size_t) {
        count += 1;
        // "C4,E4:q" counts 1 for the token and 1 for its comma, which makes 2. A "$name" counts as
        // 1, because parts are not expanded here; TrackReader's budget limits what they add.
        for (char c : token) count += c == ',';
    });
    return count;
}

}  // namespace

// Returns the index of the block at which the total passes the limit, or the number of blocks when
// it does not. After an early return `bounds` ends with that block's count, so it is shorter than
// `blocks`.
std::size_t count_note_bounds(std::span<const Block> blocks, std::vector<std::size_t>& bounds) {
    bounds.clear();
    bounds.reserve(blocks.size());
    std::size_t notes = 0;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        bounds.push_back(count_note_bound(blocks[k].body));
        notes += bounds.back();
        if (notes > MAX_SCORE_NOTES) return k;
    }
    return blocks.size();
}

std::string replaced_block_reason(std::string_view name) {
    return "track " + single_quoted(name) +
           " is written again later; the later block replaces these notes";
}

// Used both for this count and for TrackReader's budget, so a score that grows too large through
// its parts gets the same message.
std::string too_many_notes_message() {
    return "Score too large: its track blocks hold more than " + std::to_string(MAX_SCORE_NOTES) +
           " notes, drum hits and rests";
}

}  // namespace dovrel::reader
