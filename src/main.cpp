// Program entry: with arguments, render one score to an MP3 and end; without, open the window.

#include <exception>
#include <iostream>

#include "output/export.hpp"
#ifdef DOVREL_HAVE_APP
#include "app/run_app.hpp"
#endif

int main(int argc, char** argv) {
    // Resolved once, before anything else looks at the arguments.
    (void)dovrel::LAME_BIN();

    if (argc > 1) {
        try {
            dovrel::synthesize(argv[1], argc > 2 ? argv[2] : "out.mp3");
            return 0;
        } catch (const std::exception& e) {
            std::cerr << e.what() << '\n';
            return 1;
        }
    }
#ifdef DOVREL_HAVE_APP
    return dovrel::run_app(argc, argv);
#else
    std::cerr << "usage: dovrel SCORE.dovrel [OUT.mp3]\n";
    return 1;
#endif
}
