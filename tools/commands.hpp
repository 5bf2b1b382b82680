#pragma once
// Sub-commands of dovrel-tool. Each adds itself to the application; its callback runs the
// command, writes failures to standard error and sets the exit status through `status`.

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <string_view>

#include "common/error.hpp"

namespace dovrel::tool {

// Runs a command's work: a failure it throws is written to standard error (after what the work
// wrote to standard output) as "NAME: what failed", or as the message alone when NAME is empty,
// and sets the status to `failure`.
template <class Work>
void run_command(std::string_view name, int& status, Work&& work, int failure = 1) {
    try {
        work();
    } catch (const std::exception& e) {
        std::cout.flush();
        if (!name.empty()) std::cerr << name << ": ";
        std::cerr << e.what() << '\n';
        status = failure;
    }
}

// Ends what a command prints: standard output is flushed, and output that did not all arrive
// (a full disk) throws `message` for run_command to report.
inline void finish_output(const char* message) {
    std::cout.flush();
    if (!std::cout) throw Error(ErrorKind::Io, message);
}

void add_parse_command(CLI::App& app, int& status);
void add_render_commands(CLI::App& app, int& status);  // render, stems
void add_generate_command(CLI::App& app, int& status);
void add_lint_command(CLI::App& app, int& status);
void add_batch_command(CLI::App& app, int& status);
void add_extract_command(CLI::App& app, int& status);
void add_export_commands(CLI::App& app, int& status);  // export, info
void add_midi_commands(CLI::App& app, int& status);  // midi, from-midi
void add_watch_command(CLI::App& app, int& status);
void add_index_command(CLI::App& app, int& status);
void add_lsp_command(CLI::App& app, int& status);

}  // namespace dovrel::tool
