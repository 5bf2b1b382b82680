// dovrel-tool lsp: a language server for editors, speaking the Language Server Protocol on
// standard input and output (tools/lsp/server.hpp). Standard output carries the protocol alone:
// it is moved to a descriptor of its own at start, and whatever else would be printed goes to
// standard error.
//
// Exit status: 0 after the client's shutdown and exit, 1 when the input ends or exit comes
// without a shutdown before it.

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <memory>

#include "tools/commands.hpp"
#include "tools/lsp/server.hpp"

namespace dovrel::tool {

namespace {

int run_lsp() {
    // A client that goes away is seen as a failed write, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::cout.flush();
    const int protocol = ::dup(STDOUT_FILENO);
    if (protocol < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::cerr << "lsp: cannot set standard output aside for the protocol\n";
        return 1;
    }
    lsp::ServerOptions options;
    options.version = DOVREL_VERSION;
    const int status = lsp::serve(STDIN_FILENO, protocol, options);
    ::close(protocol);
    return status;
}

}  // namespace

void add_lsp_command(CLI::App& app, int& status) {
    auto* cmd = app.add_subcommand(
        "lsp", "Serve editors as a language server on standard input and output");
    // Clients that start servers over standard input and output often say so.
    auto stdio = std::make_shared<bool>(false);
    cmd->add_flag("--stdio", *stdio, "Speak over standard input and output (the only way)");
    cmd->callback([&status, stdio] { status = run_lsp(); });
}

}  // namespace dovrel::tool
