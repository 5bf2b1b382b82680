// dovrel-tool lint FILE: reports what the score reader drops or ignores, one line per finding in
// the form compilers use ("FILE:LINE:COL: warning: message"), so editors can jump to each place.
// Exit status 0 when there is nothing to report, 1 otherwise or when the file cannot be read.

#include <iostream>
#include <string>

#include "score/diagnostics.hpp"
#include "score/text_file.hpp"
#include "tools/commands.hpp"

namespace dovrel::tool {

void add_lint_command(CLI::App& app, int& status) {
    auto* cmd = app.add_subcommand("lint", "Report what the reader of a score drops or ignores");
    auto file = std::make_shared<std::string>();
    cmd->add_option("FILE", *file, "Score file")->required();
    cmd->callback([file, &status] {
        std::string text;
        try {
            text = read_text_file(*file);
        } catch (const std::exception& e) {
            std::cerr << e.what() << '\n';
            status = 1;
            return;
        }
        const std::vector<Diagnostic> found = diagnose_score(text);
        for (const Diagnostic& d : found) {
            // A fault that ends the parse or the render is an error: no song comes of the score.
            const char* severity = diagnostic_is_error(d.kind) ? "error" : "warning";
            std::cout << *file << ':' << d.line << ':' << d.column << ": " << severity << ": "
                      << d.message << '\n';
        }
        std::cout << std::flush;
        if (!std::cout) std::cerr << "Cannot write to standard output\n";
        status = found.empty() && std::cout ? 0 : 1;
    });
}

}  // namespace dovrel::tool
