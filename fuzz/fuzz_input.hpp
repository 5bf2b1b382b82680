#pragma once
// What both fuzz targets do first: read the bytes as a score file is read (a leading byte
// order mark dropped, text that is not valid UTF-8 refused), and leave out texts whose repeat
// groups grow past a megabyte. Such growth is legitimate (a few bytes can become tens of
// megabytes of tokens), but takes longer than a fuzzing step should; the size limits have
// their own tests.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "score/repeats.hpp"
#include "score/text_file.hpp"

namespace dovrel::fuzz {

inline constexpr std::size_t MAX_FUZZ_EXPANDED = std::size_t{1} << 20;

// The score text of a fuzz input, or nothing when the input is left out.
inline std::optional<std::string> score_text(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    if (find_invalid_utf8(text) != text.size()) return std::nullopt;
    try {
        expand_repeats(text, MAX_FUZZ_EXPANDED);
    } catch (const Error&) {
        return std::nullopt;
    }
    return text;
}

// A broken promise: stops the run as a finding.
inline void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace dovrel::fuzz
