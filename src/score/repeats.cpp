// Repeat expansion. A group is "[", one or more characters that are no bracket, "]", optional
// whitespace, a lower-case "x", optional whitespace and the decimal count N; it becomes N copies
// of its trimmed inner text joined by LF. Each pass replaces every group found left to right;
// passes repeat until none is left, so nested groups open from the inside out.
//
// Cost: each pass is linear in the text. The size of the next text is computed from the groups
// found (with saturating arithmetic) and checked against the limit before anything is allocated.

#include "score/repeats.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/error.hpp"
#include "score/reader.hpp"
#include "score/score.hpp"
#include "score/unicode.hpp"

namespace dovrel {

namespace {

// Total bytes that all passes together may scan. Real scores nest a few levels deep; only
// thousands of levels of nesting in a large text come near this.
constexpr std::uint64_t MAX_EXPANSION_WORK = std::uint64_t{256} << 20;

using reader::Group;

// What a pass keeps of a group it found: where it stands and what it becomes.
struct Found {
    std::size_t begin;       // "["
    std::size_t end;         // one past the last digit of the count
    std::string_view inner;  // trimmed inner text
    std::uint64_t count;     // saturated, at most the copies asked for
};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

[[noreturn]] void too_large(std::size_t limit) {
    throw Error(ErrorKind::Range, "Score too large: its repeat groups would expand to more than " +
                                      std::to_string(limit >> 20) + " MiB (" +
                                      std::to_string(limit) + " bytes) of text");
}

// Keeps nothing: the plain expansion.
struct NoTrace {
    void start(std::size_t) {}
    void copy(std::size_t, std::size_t) {}
    void joint(std::size_t) {}
    void group(const Group&) {}
    void finish() {}
};

// Keeps, for every byte of the expansion, the offset of the byte of the original text it was
// copied from; a joining LF points at the group's "]". When `marks` is given, the brackets, "x"
// and count of every group found on the way are kept there, at their place in the original text.
struct OriginTrace {
    std::vector<std::uint32_t>& origin;
    std::vector<TracedMark>* marks = nullptr;
    std::vector<std::uint32_t> next{};
    void start(std::size_t size) {
        next.clear();
        next.reserve(size);
    }
    void copy(std::size_t from, std::size_t n) {
        next.insert(next.end(), origin.begin() + static_cast<std::ptrdiff_t>(from),
                    origin.begin() + static_cast<std::ptrdiff_t>(from + n));
    }
    void joint(std::size_t at) { next.push_back(origin[at]); }
    void group(const Group& g) {
        if (!marks) return;
        marks->push_back({origin[g.begin], 1});
        marks->push_back({origin[g.close], 1});
        // The "x" and the count as written: one stretch where they stand together.
        marks->push_back({origin[g.x], 1});
        for (std::size_t p = g.digits; p < g.end; ++p) {
            TracedMark& last = marks->back();
            if (origin[p] == last.at + last.length && (p > g.digits || p == g.x + 1))
                ++last.length;
            else
                marks->push_back({origin[p], 1});
        }
    }
    void finish() { origin.swap(next); }
};

template <class Trace>
std::string expand(std::string_view text, std::size_t limit, Trace& trace,
                   std::uint64_t max_copies = std::numeric_limits<std::uint64_t>::max()) {
    if (text.size() > limit) too_large(limit);
    std::string current(text);
    std::vector<Found> groups;
    std::uint64_t work = 0;
    for (;;) {
        groups.clear();
        std::uint64_t size = current.size();
        std::string_view s = current;
        std::size_t pos = 0;
        while (true) {
            const void* hit = std::memchr(s.data() + pos, '[', s.size() - pos);
            if (!hit) break;
            const std::size_t open =
                static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
            Group g{};
            std::size_t resume = 0;
            if (!reader::match_group(s, open, g, resume)) {
                pos = resume;
                continue;
            }
            trace.group(g);
            groups.push_back(Found{g.begin, g.end, g.inner, std::min(g.count, max_copies)});
            // size += count * len(inner) + (count - 1) - len(group)
            const std::uint64_t copies =
                g.count == 0 ? 0 : sat_add(sat_mul(g.count, g.inner.size()), g.count - 1);
            size = sat_add(size - (g.end - g.begin), copies);
            if (size > limit) too_large(limit);
            pos = g.end;
        }
        if (groups.empty()) return current;

        work = sat_add(work, current.size());
        if (work > MAX_EXPANSION_WORK)
            throw Error(ErrorKind::Range,
                        "Score repeat groups are nested too deeply to expand (more than " +
                            std::to_string(MAX_EXPANSION_WORK >> 20) +
                            " MiB of text rescanned across nesting levels)");

        std::string next;
        next.reserve(static_cast<std::size_t>(size));
        trace.start(static_cast<std::size_t>(size));
        std::size_t from = 0;
        for (const Found& g : groups) {
            next.append(s.substr(from, g.begin - from));
            trace.copy(from, g.begin - from);
            const auto inner_at = static_cast<std::size_t>(g.inner.data() - s.data());
            const std::size_t close = inner_at + g.inner.size();  // "]" or trailing space
            for (std::uint64_t k = 0; k < g.count; ++k) {
                if (k) {
                    next.push_back('\n');
                    trace.joint(close);
                }
                next.append(g.inner);
                trace.copy(inner_at, g.inner.size());
            }
            from = g.end;
        }
        next.append(s.substr(from));
        trace.copy(from, s.size() - from);
        trace.finish();
        current = std::move(next);
    }
}

}  // namespace

std::string expand_repeats(std::string_view text, std::size_t limit) {
    NoTrace trace;
    return expand(text, limit, trace);
}

TracedText expand_repeats_traced(std::string_view text, std::size_t limit,
                                 std::uint64_t max_copies) {
    TracedText out;
    if (text.size() > limit || text.size() > std::numeric_limits<std::uint32_t>::max())
        too_large(limit);
    out.origin.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) out.origin[i] = static_cast<std::uint32_t>(i);
    OriginTrace trace{out.origin, &out.marks};
    out.text = expand(text, limit, trace, max_copies);
    return out;
}

std::string _expand_repeats(std::string_view text) {
    return expand_repeats(text);
}

}  // namespace dovrel
