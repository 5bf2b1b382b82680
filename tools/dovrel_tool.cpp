// dovrel-tool: the companion command line for scripts and tests.

#include <CLI/CLI.hpp>

#include "tools/commands.hpp"

int main(int argc, char** argv) {
    CLI::App app{"dovrel-tool: read, render and compose Dovrel scores, or make batches of songs"};
    app.require_subcommand(1);
    int status = 0;
    dovrel::tool::add_parse_command(app, status);
    dovrel::tool::add_render_commands(app, status);
    dovrel::tool::add_generate_command(app, status);
    dovrel::tool::add_lint_command(app, status);
    dovrel::tool::add_batch_command(app, status);
    CLI11_PARSE(app, argc, argv);
    return status;
}
