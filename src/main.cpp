// Program entry: with arguments, render one score to an MP3 and end; without, open the window.
//
//   dovrel SCORE [OUT.mp3]   OUT defaults to "out.mp3" in the working directory; further
//                            arguments are ignored and none is an option. Prints nothing on
//                            success; on failure the message goes to standard error, status 1,
//                            and OUT keeps what it held before.

#include <exception>
#include <iostream>

#include "common/cleanup.hpp"
#include "output/export.hpp"
#include "pipeline/song.hpp"
#ifdef DOVREL_HAVE_APP
#include "playback/audio_output.hpp"
#include "app/run_app.hpp"
#endif

int main(int argc, char** argv) {
    // Resolved once, before anything else looks at the arguments.
    (void)dovrel::LAME_BIN();
    // Ctrl+C, a closed terminal or a TERM from outside end the encoder and remove the files
    // that were still being made; the program then ends with 128 + the signal.
    dovrel::install_interrupt_cleanup();

    if (argc > 1) {
        try {
            dovrel::synthesize(argv[1], argc > 2 ? argv[2] : "out.mp3");
            return 0;
        } catch (const std::exception& e) {
            std::cerr << e.what() << '\n';
        } catch (...) {
            std::cerr << "Unknown failure\n";
        }
        return 1;
    }
#ifdef DOVREL_HAVE_APP
    // Only the window plays sound, so only its path probes the audio device: on the command
    // line the probe could write the audio library's device chatter to standard error.
    (void)dovrel::HAS_SD();
    return dovrel::run_app(argc, argv);
#else
    std::cerr << "usage: dovrel SCORE.dovrel [OUT.mp3]\n";
    return 1;
#endif
}
