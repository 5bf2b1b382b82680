// dovrel-open: opens the window with a score loaded, for the desktop's "open with".
//
//   dovrel-open [SCORE]
//
// The `dovrel` program renders any score named on its command line to out.mp3, so a file
// manager that hands a double-clicked score to `dovrel` would write an MP3 into whatever folder
// it runs in instead of showing the score. This program opens the window and loads the score
// into the editor exactly as Browse does; without an argument it opens the empty window.

#include <filesystem>
#include <iostream>

#include "playback/audio_output.hpp"
#include "app/run_app.hpp"
#include "common/cleanup.hpp"
#include "output/export.hpp"

int main(int argc, char** argv) {
    (void)dovrel::LAME_BIN();
    (void)dovrel::HAS_SD();
    dovrel::install_interrupt_cleanup();
    if (argc > 2) {
        std::cerr << "usage: dovrel-open [SCORE.dovrel]\n";
        return 2;
    }
    if (argc == 2) return dovrel::run_app_with_file(argc, argv, std::filesystem::path(argv[1]));
    return dovrel::run_app(argc, argv);
}
