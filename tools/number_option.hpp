#pragma once
// Options that take a decimal number within a range: --loudness, --eq.

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace dovrel::tool {

// "-14", "1.5", "3e-1": a number written in decimal whose value lies in [lo, hi]. Refuses text
// that is no number ("abc", "12dB", ""), and "nan" and "inf", which the plain conversion takes
// and which then slip past a range check (every comparison with NaN is false). `what` names
// the value in the message: "the loudness", "an equalizer gain".
inline CLI::Validator number_in(double lo, double hi, std::string what, std::string unit) {
    auto text = [](double v) {
        std::string s = std::to_string(v);
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') s.pop_back();
        return s;
    };
    const std::string range = text(lo) + " to " + text(hi) + " " + unit;
    return CLI::Validator(
        [=](std::string& value) -> std::string {
            const char* begin = value.data();
            const char* end = begin + value.size();
            if (begin != end && *begin == '+' && begin + 1 != end && begin[1] != '-') ++begin;
            double v = 0;
            const auto [ptr, ec] = std::from_chars(begin, end, v);
            if (begin == end || ec != std::errc{} || ptr != end || !std::isfinite(v))
                return what + " must be a number from " + range + ", not \"" + value + "\"";
            if (v < lo || v > hi)
                return what + " must be from " + range + ", not " + value;
            return {};
        },
        "NUMBER in [" + text(lo) + ", " + text(hi) + "]", what);
}

}  // namespace dovrel::tool
