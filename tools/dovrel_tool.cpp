// dovrel-tool: the companion command line for scripts and tests.
//
// Exit status: 0 on success, 1 when a command fails (its message on standard error), 2 for a
// command line that cannot be used (an unknown command or option, a missing or bad argument),
// with the mistake and one line of advice: the help to read, or how to give a path that begins
// with "-". `lint` has statuses of its own
// (cmd_lint.cpp). Help and --version, of the tool and of every command, print on standard output.

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/commands.hpp"

namespace {

constexpr int USAGE_ERROR = 2;

// The program's name with the command that was being read, as the help hint names it.
std::string command_line_name(CLI::App& app) {
    std::string name = "dovrel-tool";
    for (const CLI::App* sub : app.get_subcommands()) name += " " + sub->get_name();
    return name;
}

// What is wrong with the command line. A first word that names no command is said to be one
// (the parser itself only finds that a command is missing).
std::string usage_mistake(CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
    if (app.get_subcommands().empty()) {
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg = argv[i];
            if (arg == "--") break;
            if (arg.empty() || arg[0] == '-') continue;
            const std::string word(arg);
            if (app.get_subcommands([&](CLI::App* sub) { return sub->check_name(word); }).empty())
                return "unknown command '" + word + "'";
            break;
        }
    }
    return e.what();
}

// Whether an argument before any "--" looks like a path such as "-take2.wav" read as an option.
// (Only asked when an argument is missing or left over: "--seed -1" is a value that was read.)
bool has_dash_path(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") return false;
        if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg != "-h") return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "dovrel-tool: read, render and compose Dovrel scores, render one again on every save, "
        "make batches of songs and list them, take the score out of a song, turn scores into "
        "MIDI files and back, or serve editors as a language server"};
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
    dovrel::tool::add_index_command(app, status);
    dovrel::tool::add_lsp_command(app, status);

    const std::string version = "dovrel-tool " DOVREL_VERSION;
    app.set_version_flag("--version", version);
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
        sub->set_version_flag("--version", version);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version end well and print on standard output.
        if (e.get_exit_code() == 0) return app.exit(e);
        const std::string name = command_line_name(app);
        std::cerr << name << ": " << usage_mistake(app, e, argc, argv) << '\n';
        // One line of advice: how to give a path that reads as an option, or where the help is.
        const bool argument_misread = dynamic_cast<const CLI::RequiredError*>(&e) ||
                                      dynamic_cast<const CLI::ExtrasError*>(&e);
        if (argument_misread && has_dash_path(argc, argv))
            std::cerr << "A path that begins with \"-\" goes after \"--\", as in: "
                         "dovrel-tool render -- FILE -OUT.wav\n";
        else
            std::cerr << "Run '" << name << " --help' for usage.\n";
        return USAGE_ERROR;
    }
    return status;
}
