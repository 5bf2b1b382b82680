// dovrel-tool extract SONG.mp3: prints the score that a song saved by Dovrel carries in its tag,
// byte for byte, on standard output. The song is read as the window reads a song dropped on
// it, with the same limits on its tag; a song without a score, a file that is no MP3 and one
// that cannot be read end with one line on standard error and exit status 1.

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "output/tags.hpp"
#include "tools/commands.hpp"

namespace dovrel::tool {

void add_extract_command(CLI::App& app, int& status) {
    auto* cmd = app.add_subcommand("extract", "Print the score that a song's MP3 file carries");
    auto file = std::make_shared<std::string>();
    cmd->add_option("SONG", *file, "MP3 file saved by Dovrel")->required();
    cmd->callback([file, &status] {
        status = 1;
        std::optional<std::string> score;
        try {
            score = read_score_tag(*file);
        } catch (const std::exception& e) {
            std::cerr << e.what() << '\n';
            return;
        }
        if (!score) {
            std::cerr << '"' << *file << '"'
                      << (is_mp3_file(*file) ? " is an MP3 file that carries no Dovrel score\n"
                                             : " is no MP3 file\n");
            return;
        }
        std::cout.write(score->data(), static_cast<std::streamsize>(score->size()));
        std::cout.flush();
        if (!std::cout) {
            std::cerr << "Cannot write to standard output\n";
            return;
        }
        status = 0;
    });
}

}  // namespace dovrel::tool
