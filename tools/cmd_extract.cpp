// dovrel-tool extract SONG.mp3: prints the score that a song saved by Dovrel carries in its tag,
// byte for byte, on standard output. The song is read as the window reads a song dropped on
// it, with the same limits on its tag; a song without a score, a file that is no MP3 and one
// that cannot be read end with one line on standard error and exit status 1.

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "output/tags.hpp"
#include "tools/commands.hpp"

namespace dovrel::tool {

void add_extract_command(CLI::App& app, int& status) {
    auto* cmd = app.add_subcommand("extract", "Print the score that a song (MP3, WAV, FLAC or Ogg Vorbis) carries");
    auto file = std::make_shared<std::string>();
    cmd->add_option("SONG", *file, "Song file saved by Dovrel")->required();
    cmd->callback([file, &status] {
        run_command("", status, [&] {
            const std::optional<std::string> score = read_score_tag(*file);
            if (!score) {
                const std::optional<std::string> kind = song_file_kind(*file);
                throw Error(
                    ErrorKind::InvalidValue,
                    '"' + *file + '"' +
                        (kind ? " is " + *kind + " that carries no Dovrel score"
                              : std::string(" is no song file (MP3, WAV, FLAC or Ogg Vorbis)")));
            }
            std::cout.write(score->data(), static_cast<std::streamsize>(score->size()));
            finish_output("Cannot write to standard output");
        });
    });
}

}  // namespace dovrel::tool
