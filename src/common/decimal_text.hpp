#pragma once
// How a number is written in a score and in what the programs tell a person.

#include <cmath>
#include <cstdio>
#include <string>

namespace dovrel {

// A number as a score or a person writes it: up to four decimals, without trailing zeros
// ("16", "2.5", "0.6667").
inline std::string decimal_text(double v) {
    if (!std::isfinite(v)) return v > 0 ? "infinite" : v < 0 ? "-infinite" : "not a number";
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    std::string t = buf;
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
    return t;
}

}  // namespace dovrel
