// The window's Preview keeps the start of a score: the lines up to the end of its first block,
// found by counting braces line by line. A score that may opt in to the extended language keeps
// its lines up to the end of its first track block instead, so that the parts it uses before
// it come along.

#include <string>
#include <string_view>

#include "score/reader.hpp"
#include "score/preview_cut.hpp"

namespace dovrel {

std::string preview_cut(const std::string& text) {
    std::string result;
    int depth = 0;
    std::size_t start = 0;
    bool first = true;
    const bool parts = reader::might_opt_in(text);
    bool track_seen = !parts;
    const auto holds_track = [](std::string_view line) {
        for (std::size_t i = 0; i + 5 <= line.size(); ++i)
            if (text::match_keyword_at(line, i, "track") != 0) return true;
        return false;
    };
    while (true) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line(text.data() + start,
                                    (end == std::string::npos ? text.size() : end) - start);
        if (!first) result += '\n';
        first = false;
        result += line;
        if (line.find('{') != std::string_view::npos) ++depth;
        track_seen = track_seen || holds_track(line);
        if (line.find('}') != std::string_view::npos) {
            --depth;
            if (depth <= 0 && track_seen) break;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return result;
}

}  // namespace dovrel
