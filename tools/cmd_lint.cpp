// dovrel-tool lint FILE [--json] [--strict]: reports what the score reader drops or ignores, one
// line per finding in the form compilers use ("FILE:LINE:COL: warning: message"), so editors can
// jump to each place; with --json, one array of objects that also give where each finding ends.
// Lines and columns count from 1, columns in characters, as the diagnostic pass counts them.
//
// A file whose bytes are not valid UTF-8 text gets one error finding at the first bad byte.
//
// Exit status: 0 when the score renders (findings that are warnings or notes only), 1 for
// warnings under --strict, 2 when a finding stops the score from rendering, or the file cannot
// be read or the report cannot be written.

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "score/diagnostics.hpp"
#include "score/text_file.hpp"
#include "synth/instruments.hpp"
#include "tools/commands.hpp"
#include "tools/diagnostic_lines.hpp"

namespace dovrel::tool {

namespace {

constexpr int CLEAN = 0;
constexpr int WARNINGS_UNDER_STRICT = 1;
constexpr int ERRORS = 2;

struct LintOptions {
    std::string file;
    bool json = false;
    bool strict = false;
};

void print_lines(const std::string& file, const std::vector<Diagnostic>& found) {
    for (const Diagnostic& d : found) print_diagnostic(std::cout, file, d);
}

void print_json(const std::string& file, const std::vector<Diagnostic>& found) {
    using Json = nlohmann::ordered_json;
    Json list = Json::array();
    for (const Diagnostic& d : found)
        list.push_back(Json{{"file", file},
                            {"line", d.line},
                            {"column", d.column},
                            {"end_line", d.end_line},
                            {"end_column", d.end_column},
                            {"severity", severity_of(d)},
                            {"kind", diagnostic_kind_name(d.kind)},
                            {"message", d.message}});
    // A path need not be UTF-8; the JSON stays valid with its stray bytes replaced.
    std::cout << list.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
}

int lint_status(const std::vector<Diagnostic>& found, bool strict) {
    for (const Diagnostic& d : found)
        if (is_error(d)) return ERRORS;
    // Notes say what the score does; only warnings fail a strict lint.
    const bool warned = std::any_of(found.begin(), found.end(), [](const Diagnostic& d) {
        return diagnostic_severity(d.kind) == DiagnosticSeverity::Warning;
    });
    return strict && warned ? WARNINGS_UNDER_STRICT : CLEAN;
}

// A file that cannot be read, or a report that cannot be written, is the message alone and
// status 2.
void run_lint(const LintOptions& opts, int& status) {
    const auto lint = [&] {
        std::vector<Diagnostic> found;
        try {
            found = diagnose_score(read_text_file(opts.file), surprising_voice_note);
        } catch (const InvalidTextError& e) {
            // Bytes that are no text are a finding at their place like any other.
            found = {invalid_text_diagnostic(e)};
        }
        if (opts.json)
            print_json(opts.file, found);
        else
            print_lines(opts.file, found);
        finish_output("Cannot write to standard output");
        status = lint_status(found, opts.strict);
    };
    run_command("", status, lint, ERRORS);
}

}  // namespace

void add_lint_command(CLI::App& app, int& status) {
    auto opts = std::make_shared<LintOptions>();
    auto* cmd = app.add_subcommand("lint", "Report what the reader of a score drops or ignores");
    cmd->add_option("FILE", opts->file, "Score file")->required();
    cmd->add_flag("--json", opts->json,
                  "Print one JSON array of findings: file, line, column, end_line, end_column, "
                  "severity, kind, message");
    cmd->add_flag("--strict", opts->strict, "Exit with status 1 when there are warnings");
    cmd->callback([opts, &status] { run_lint(*opts, status); });
}

}  // namespace dovrel::tool
