// The score reader: repeat groups first, then track blocks, then the tempo statement in what is
// left outside the blocks, then the tokens of each block body.
//
// A note's frequency is f = 440 * 2^((semitone - 69) / 12) Hz with
// semitone = (octave + 1) * 12 + offset(letter) + accidental, so C4 = 60 and A4 = 69.
// Numbers of any length saturate instead of wrapping; the frequency of an absurd octave still
// comes out as the formula gives it (infinite, 0 Hz, or the overflow failure).

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include "common/error.hpp"
#include "score/reader.hpp"
#include "score/repeats.hpp"
#include "score/score.hpp"
#include "score/tables.hpp"
#include "score/unicode.hpp"

namespace dovrel {

namespace reader {

namespace {

// Octaves are clamped here: far beyond the overflow bound above and 0 Hz below, and small
// enough that the semitone arithmetic cannot overflow.
constexpr std::int64_t OCTAVE_CLAMP = 1'000'000'000'000'000;  // 1e15

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

}  // namespace

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

namespace {

std::uint64_t saturating_number(std::string_view digits, std::uint64_t cap) {
    std::uint64_t v = 0;
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (cap - d) / 10) return cap;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

// Infinite when the value is too large for a double and 0 when it is too small.
double decimal_value(std::string_view text) {
    double v = 0.0;
    const auto [ptr, ec] =
        std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
    if (ec == std::errc::result_out_of_range) {
        for (char c : text) {
            if (c == '.') break;
            if (c != '0') return std::numeric_limits<double>::infinity();
        }
        return 0.0;
    }
    if (ec != std::errc{} || ptr != text.data() + text.size())
        throw Error(ErrorKind::InvalidValue, "Invalid number: " + std::string(text));
    return v;
}

namespace {

bool has_non_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

// Upper-cases as the names of events are stored; ASCII text takes the short way.
std::string upper(std::string_view s) {
    return text::to_upper(s);
}

bool upper_equals(std::string_view s, char letter) {
    if (s.size() == 1) return s[0] == letter || s[0] == letter - 'A' + 'a';
    if (!has_non_ascii(s)) return false;
    const std::string u = text::to_upper(s);
    return u.size() == 1 && u[0] == letter;
}

// The frequency formula; throws Error(Range) when 2^x overflows (x >= 1024).
double frequency_of(std::int64_t semitone, std::string_view name);

// Frequencies of the usual octaves (Cb-1 to B#10), computed once by the same formula so that
// cached and computed values are the same doubles.
constexpr std::int64_t CACHED_LOW = -1;
constexpr std::int64_t CACHED_HIGH = 144;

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

NoteFault read_note(std::string_view name, double& freq, std::string* letter_out) {
    if (name.empty()) return NoteFault::Empty;
    const text::Char first = text::decode_at(name, 0);
    std::optional<int> offset;
    if (first.cp < 0x80) {
        char c = name[0];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        offset = note_offset(std::string_view(&c, 1));
        if (!offset && letter_out) *letter_out = std::string(1, c);
    } else {
        const std::string u = text::to_upper(name.substr(0, first.len));
        offset = note_offset(u);
        if (!offset && letter_out) *letter_out = u;
    }
    if (!offset) return NoteFault::Letter;

    std::size_t pos = first.len;
    int accidental = 0;
    if (pos < name.size() && name[pos] == '#') {
        accidental = 1;
        ++pos;
    } else if (pos < name.size() && name[pos] == 'b') {
        accidental = -1;
        ++pos;
    }

    std::string_view octave_text = name.substr(pos);
    std::size_t dashes = 0;
    while (dashes < octave_text.size() && octave_text[dashes] == '-') ++dashes;
    std::int64_t octave = 4;
    const std::string_view digits = octave_text.substr(dashes);
    if (all_digits(digits)) {
        if (dashes >= 2) return NoteFault::Octave;
        const auto v = static_cast<std::int64_t>(
            saturating_number(digits, static_cast<std::uint64_t>(OCTAVE_CLAMP)));
        octave = dashes == 1 ? -v : v;
    }

    const std::int64_t semitone = (octave + 1) * 12 + *offset + accidental;
    if (semitone >= CACHED_LOW && semitone <= CACHED_HIGH) {
        freq = cached_frequencies()[static_cast<std::size_t>(semitone - CACHED_LOW)];
        return NoteFault::None;
    }
    freq = frequency_of(semitone, name);
    return NoteFault::None;
}

namespace {

double frequency_of(std::int64_t semitone, std::string_view name) {
    const double exponent = static_cast<double>(semitone - 69) / 12.0;
    if (exponent >= 1024.0)
        throw Error(ErrorKind::Range,
                    "Note " + std::string(name) + " is too high: its frequency overflows");
    return 440.0 * std::pow(2.0, exponent);
}

}  // namespace

std::string_view duration_key(std::string_view dur, std::string& storage) {
    storage.clear();
    for (char c : dur)
        if (c != '3' && c != '.') storage.push_back(c);
    return storage;
}

double duration_of(std::string_view dur) {
    bool triplet = false, dotted = false;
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
    if (dotted) beats *= DOTTED_FACTOR;
    if (triplet) beats *= TRIPLET_FACTOR;
    return beats;
}

TokenFault read_token(std::string_view token, TokenResult& out, NoteFault* name_fault,
                      std::string_view* bad_name) {
    out.freqs.clear();
    out.names.clear();
    const std::size_t colon = token.rfind(':');
    if (colon == std::string_view::npos) return TokenFault::NoColon;
    const std::string_view note = token.substr(0, colon);
    out.beats = duration_of(token.substr(colon + 1));

    if (upper_equals(note, 'R')) {
        out.names.emplace_back("R");
        return TokenFault::None;
    }
    const std::size_t count =
        static_cast<std::size_t>(std::count(note.begin(), note.end(), ',')) + 1;
    out.names.reserve(count);
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = note.find(',', start);
        const std::string_view name = note.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (upper_equals(name, 'K') || upper_equals(name, 'S')) {
            out.names.push_back(upper(name));
        } else {
            double f = 0.0;
            const NoteFault fault = read_note(name, f);
            if (fault != NoteFault::None) {
                if (name_fault) *name_fault = fault;
                if (bad_name) *bad_name = name;
                return TokenFault::Note;
            }
            if (out.freqs.empty()) out.freqs.reserve(count);
            out.freqs.push_back(f);
            out.names.push_back(upper(name));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return TokenFault::None;
}

namespace {

[[noreturn]] void throw_note_fault(std::string_view name, NoteFault fault) {
    switch (fault) {
        case NoteFault::Empty:
            throw Error(ErrorKind::InvalidValue, "Empty note name");
        case NoteFault::Letter: {
            std::string letter;
            double ignored = 0.0;
            read_note(name, ignored, &letter);
            throw Error(ErrorKind::InvalidValue, "Invalid note letter: " + letter);
        }
        case NoteFault::Octave:
            throw Error(ErrorKind::InvalidValue, "Invalid octave in note: " + std::string(name));
        case NoteFault::None:
            break;
    }
    throw Error(ErrorKind::Other, "note name reader: unexpected state");
}

}  // namespace

// ---- track blocks ----

std::size_t CloseFinder::find(std::size_t from) {
    if (has_cache_ && from >= cache_from_ && from <= cache_at_) return cache_at_;
    const void* hit =
        from < s_.size() ? std::memchr(s_.data() + from, '}', s_.size() - from) : nullptr;
    cache_from_ = from;
    cache_at_ =
        hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s_.data()) : NO_CLOSE;
    has_cache_ = true;
    return cache_at_;
}

bool match_option(std::string_view s, std::size_t& i, std::string_view keyword, bool decimal,
                  std::string_view& value) {
    std::size_t j = text::skip_space(s, i);
    if (j == i) return false;
    const std::size_t k = text::match_keyword_at(s, j, keyword);
    if (k == 0) return false;
    j += k;
    const std::size_t v = text::skip_space(s, j);
    if (v == j) return false;
    std::size_t e = v;
    while (e < s.size() && (is_digit(s[e]) || (decimal && s[e] == '.'))) ++e;
    if (e == v) return false;
    value = s.substr(v, e - v);
    i = e;
    return true;
}

bool match_block(std::string_view s, std::size_t at, std::size_t keyword_len, CloseFinder& closes,
                 Block& b) {
    std::size_t i = at + keyword_len;
    std::size_t j = text::skip_space(s, i);
    if (j == i) return false;
    const std::size_t name_begin = j;
    while (j < s.size()) {
        const text::Char c = text::decode_at(s, j);
        if (!c.valid || !text::is_name_char(c.cp)) break;
        j += c.len;
    }
    if (j == name_begin) return false;
    b.name = s.substr(name_begin, j - name_begin);
    i = j;
    b.vol = b.lpf = b.reverb = {};
    match_option(s, i, "vol", false, b.vol);
    match_option(s, i, "lpf", true, b.lpf);
    match_option(s, i, "reverb", true, b.reverb);
    i = text::skip_space(s, i);
    if (i >= s.size() || s[i] != '{') return false;
    const std::size_t body_begin = i + 1;
    const std::size_t close = closes.find(body_begin);
    if (close == NO_CLOSE || close == body_begin) return false;
    b.begin = at;
    b.end = close + 1;
    b.body = s.substr(body_begin, close - body_begin);
    return true;
}

std::vector<Block> find_blocks(std::string_view s, std::vector<FailedHeader>* failed) {
    std::vector<Block> blocks;
    CloseFinder closes(s);
    std::size_t p = 0;
    while (p < s.size()) {
        while (p < s.size() && s[p] != 'T' && s[p] != 't') ++p;
        if (p >= s.size()) break;
        const std::size_t k = text::match_keyword_at(s, p, "track");
        Block b;
        if (k != 0 && match_block(s, p, k, closes, b)) {
            blocks.push_back(b);
            p = b.end;
        } else {
            if (k != 0 && failed) failed->push_back(FailedHeader{p, k});
            ++p;
        }
    }
    return blocks;
}

// ---- options ----

double option_decimal(std::string_view value, std::string_view option, std::string_view track) {
    std::size_t points = 0;
    bool digit = false;
    for (char c : value) {
        if (c == '.')
            ++points;
        else
            digit = true;
    }
    if (!digit || points > 1)
        throw Error(ErrorKind::InvalidValue, "Invalid " + std::string(option) + " value '" +
                                                 std::string(value) + "' in track " +
                                                 std::string(track) + ": not a number");
    return decimal_value(value);
}

// ---- tempo ----

std::optional<std::uint64_t> tempo_of_line(std::string_view line) {
    std::size_t i = text::skip_space(line, 0);
    const std::size_t k = text::match_keyword_at(line, i, "bpm");
    if (k == 0) return std::nullopt;
    i += k;
    const std::size_t j = text::skip_space(line, i);
    if (j == i) return std::nullopt;
    std::size_t e = j;
    while (e < line.size() && is_digit(line[e])) ++e;
    if (e == j || text::skip_space(line, e) != line.size()) return std::nullopt;
    return saturating_number(line.substr(j, e - j), std::numeric_limits<std::uint64_t>::max());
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
        for (char c : token) count += c == ',';
    });
    return count;
}

}  // namespace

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

std::string too_many_notes_message() {
    return "Score too large: its track blocks hold more than " + std::to_string(MAX_SCORE_NOTES) +
           " notes, drum hits and rests";
}

namespace {

void read_body(std::string_view body, std::size_t note_bound, double vol, double lpf, double rev,
               std::vector<NoteEvent>& events) {
    events.reserve(note_bound);
    TokenResult tok;
    for_each_body_token(body, [&](std::string_view token, std::size_t) {
        if (read_token(token, tok) != TokenFault::None) return;
        NoteEvent& ev = events.emplace_back();
        ev.freqs = std::move(tok.freqs);
        ev.beats = tok.beats;
        ev.names = std::move(tok.names);
        ev.vol = vol;
        ev.lpf = lpf;
        ev.rev_amt = rev;
    });
}

}  // namespace

}  // namespace reader

using namespace reader;

double note_to_freq(std::string_view name) {
    double f = 0.0;
    const NoteFault fault = read_note(name, f);
    if (fault != NoteFault::None) throw_note_fault(name, fault);
    return f;
}

TokenResult parse_token(std::string_view token) {
    TokenResult out;
    NoteFault fault = NoteFault::None;
    std::string_view bad;
    switch (read_token(token, out, &fault, &bad)) {
        case TokenFault::None:
            return out;
        case TokenFault::NoColon:
            throw Error(ErrorKind::InvalidValue,
                        "Missing duration in token: " + std::string(token));
        case TokenFault::Note:
            throw_note_fault(bad, fault);
    }
    return out;
}

ParsedScore parse_file(std::string_view source) {
    ParsedScore score;
    score.bpm = DEFAULT_BPM;

    const std::string expanded = expand_repeats(source);
    const std::string_view s = expanded;
    const std::vector<Block> blocks = find_blocks(s);

    // The tempo lives in the text outside the blocks, with the blocks cut out.
    std::string rest;
    rest.reserve(s.size());
    std::size_t from = 0;
    for (const Block& b : blocks) {
        rest.append(s.substr(from, b.begin - from));
        from = b.end;
    }
    rest.append(s.substr(from));
    for_each_line(rest, [&](std::string_view line, std::size_t) {
        if (const auto bpm = tempo_of_line(line)) score.bpm = *bpm;
    });

    std::vector<std::size_t> note_bounds;
    if (count_note_bounds(blocks, note_bounds) < blocks.size())
        throw Error(ErrorKind::Range, too_many_notes_message());

    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const Block& b = blocks[k];
        const double vol = b.vol.empty() ? 1.0 : decimal_value(b.vol) / 100.0;
        const double lpf = b.lpf.empty() ? 1.0 : option_decimal(b.lpf, "LPF", b.name);
        const double rev = b.reverb.empty() ? 0.0 : option_decimal(b.reverb, "REVERB", b.name);
        std::vector<NoteEvent> events;
        read_body(b.body, note_bounds[k], vol, lpf, rev, events);
        const auto [it, inserted] = index.try_emplace(b.name, score.tracks.size());
        if (inserted)
            score.tracks.push_back(Track{std::string(b.name), std::move(events)});
        else
            score.tracks[it->second].events = std::move(events);
    }
    return score;
}

}  // namespace dovrel
