// The window's Preview keeps the start of a score: the lines up to the end of its first block,
// found by counting braces line by line.

#include <string>
#include <string_view>

#include "score/scanner.hpp"

namespace dovrel {

std::string preview_cut(const std::string& text) {
    std::string result;
    int depth = 0;
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line(text.data() + start,
                                    (end == std::string::npos ? text.size() : end) - start);
        if (!first) result += '\n';
        first = false;
        result += line;
        if (line.find('{') != std::string_view::npos) ++depth;
        if (line.find('}') != std::string_view::npos) {
            --depth;
            if (depth <= 0) break;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return result;
}

}  // namespace dovrel
