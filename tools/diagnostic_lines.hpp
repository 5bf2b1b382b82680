#pragma once
// Diagnostics in the form compilers use ("FILE:LINE:COL: warning: message"), so editors can
// jump to each place: what `lint` prints, and `watch` on every save.

#include <ostream>
#include <string_view>

#include "score/diagnostics.hpp"

namespace dovrel::tool {

inline void print_diagnostic(std::ostream& out, std::string_view file, const Diagnostic& d) {
    // A fault that ends the parse is an error: the score cannot be rendered at all.
    const char* severity = d.kind == DiagnosticKind::ParseFailure ? "error" : "warning";
    out << file << ':' << d.line << ':' << d.column << ": " << severity << ": " << d.message
        << '\n';
}

}  // namespace dovrel::tool
