#pragma once
// Diagnostics in the form compilers use ("FILE:LINE:COL: warning: message"), so editors can
// jump to each place: what `lint` prints, and `watch` on every save.

#include <ostream>
#include <string_view>

#include "score/diagnostics.hpp"

namespace dovrel::tool {

// A fault that ends the parse or the render is an error: no song comes of the score.
inline bool is_error(const Diagnostic& d) {
    return diagnostic_is_error(d.kind);
}

inline std::string_view severity_of(const Diagnostic& d) {
    return diagnostic_severity_name(d.kind);
}

inline void print_diagnostic(std::ostream& out, std::string_view file, const Diagnostic& d) {
    out << file << ':' << d.line << ':' << d.column << ": " << severity_of(d) << ": " << d.message
        << '\n';
}

}  // namespace dovrel::tool
