// dovrel-tool: the companion command line for scripts and tests.

#include <CLI/CLI.hpp>
#include <iostream>
#include <string_view>

#include "tools/commands.hpp"

int main(int argc, char** argv) {
    CLI::App app{
        "dovrel-tool: read, render and compose Dovrel scores, render one again on every save, "
        "make batches of songs, take the score out of a song, or turn scores into MIDI files "
        "and back"};
    app.require_subcommand(1);
    int status = 0;
    dovrel::tool::add_parse_command(app, status);
    dovrel::tool::add_render_commands(app, status);
    dovrel::tool::add_generate_command(app, status);
    dovrel::tool::add_lint_command(app, status);
    dovrel::tool::add_batch_command(app, status);
    dovrel::tool::add_extract_command(app, status);
    dovrel::tool::add_export_commands(app, status);
    dovrel::tool::add_midi_commands(app, status);
    dovrel::tool::add_watch_command(app, status);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help ends well; every mistake on the command line ends with status 1, like every other
        // failure of the tool. A path such as "-take2.wav" reads as an option: say how to give it.
        const int code = app.exit(e);
        if (code == 0) return 0;
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg = argv[i];
            if (arg == "--") break;
            if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg != "-h") {
                std::cerr << "A path that begins with \"-\" goes after \"--\", as in: "
                             "dovrel-tool render -- FILE -OUT.wav\n";
                break;
            }
        }
        return 1;
    }
    return status;
}
