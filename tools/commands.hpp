#pragma once
// Sub-commands of dovrel-tool. Each adds itself to the application; its callback runs the
// command, writes failures to standard error and sets the exit status through `status`.

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

namespace dovrel::tool {

// Runs a command's work: a failure it throws is written to standard error as "NAME: what
// failed" (after what the work wrote to standard output) and sets the status to 1.
template <class Work>
void run_command(const char* name, int& status, Work&& work) {
    try {
        work();
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << name << ": " << e.what() << '\n';
        status = 1;
    }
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
