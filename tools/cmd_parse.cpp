// dovrel-tool parse [FILE]: reads a score (standard input when FILE is absent or "-") and prints
// the parsed score as JSON, or the failure's message on standard error with exit status 1.

#include <iostream>
#include <iterator>
#include <string>

#include "common/error.hpp"
#include "score/repeats.hpp"
#include "score/score.hpp"
#include "score/text_file.hpp"
#include "tools/commands.hpp"
#include "tools/parse_json.hpp"

namespace dovrel::tool {

namespace {

std::string read_stdin() {
    // Read no further than a score may reach: standard input may be endless (/dev/zero).
    const std::size_t bom = 3;
    std::string bytes;
    char buffer[1 << 16];
    while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(std::cin.gcount()));
        if (bytes.size() > MAX_EXPANDED_TEXT + bom)
            throw Error(ErrorKind::Range, "Standard input is too large: a score may hold at most " +
                                              std::to_string(MAX_EXPANDED_TEXT >> 20) + " MiB (" +
                                              std::to_string(MAX_EXPANDED_TEXT) + " bytes)");
    }
    if (std::cin.bad()) throw Error(ErrorKind::Io, "Cannot read standard input");
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
    const std::size_t bad = find_invalid_utf8(bytes);
    if (bad != bytes.size())
        throw Error(ErrorKind::Io,
                    "Standard input is not valid UTF-8 text: invalid byte at byte offset " +
                        std::to_string(bad));
    return bytes;
}

}  // namespace

void add_parse_command(CLI::App& app, int& status) {
    auto* cmd = app.add_subcommand("parse", "Read a score and print it as JSON");
    auto file = std::make_shared<std::string>("-");
    cmd->add_option("FILE", *file, "Score file (standard input when absent or \"-\")");
    // Messages stand alone, as the reader writes them: they name the file and line themselves.
    cmd->callback([file, &status] {
        run_command("", status, [&] {
            const std::string text = *file == "-" ? read_stdin() : read_text_file(*file);
            std::cout << parse_json_text(parse_file(text)) << '\n';
            finish_output("Cannot write to standard output");
        });
    });
}

}  // namespace dovrel::tool
