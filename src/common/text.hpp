#pragma once
// How messages write the things they name.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/decimal_text.hpp"

namespace dovrel {

// In double quotes, as a message names a file, a track or a program: "song.mp3".
inline std::string quoted(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}
inline std::string quoted(const std::string& s) {
    return quoted(std::string_view(s));
}
inline std::string quoted(const char* s) {
    return quoted(std::string_view(s));
}
inline std::string quoted(const std::filesystem::path& p) {
    return quoted(p.string());
}
// In single quotes, as a finding of the score reader names a piece of the score's text: 'C4:qq'.
inline std::string single_quoted(std::string_view s) {
    return "'" + std::string(s) + "'";
}

// How a length of time is written.
enum class ClockStyle {
    Minutes,        // "3:02", minutes past 59 as they are ("75:00")
    MinutesOrHours, // "3:02", and "1:02:03" from an hour on
    Hours,          // "0:03:02"
    Letters,        // "3m02s"
};

// `seconds` (rounded down to whole seconds) in `style`.
inline std::string clock_text(double seconds, ClockStyle style) {
    const auto total = static_cast<std::uint64_t>(seconds > 0 ? seconds : 0);
    const std::string ss = (total % 60 < 10 ? "0" : "") + std::to_string(total % 60);
    const std::string mm = (total / 60 % 60 < 10 ? "0" : "") + std::to_string(total / 60 % 60);
    switch (style) {
        case ClockStyle::Minutes:
            return std::to_string(total / 60) + ":" + ss;
        case ClockStyle::MinutesOrHours:
            if (total < 3600) return std::to_string(total / 60) + ":" + ss;
            [[fallthrough]];
        case ClockStyle::Hours:
            return std::to_string(total / 3600) + ":" + mm + ":" + ss;
        case ClockStyle::Letters:
            return std::to_string(total / 60) + "m" + ss + "s";
    }
    return {};
}

}  // namespace dovrel
