#pragma once
// Sub-commands of dovrel-tool. Each adds itself to the application; its callback runs the
// command, writes failures to standard error and sets the exit status through `status`.

#include <CLI/CLI.hpp>

namespace dovrel::tool {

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
