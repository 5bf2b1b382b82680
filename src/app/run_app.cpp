#include "app/run_app.hpp"

#include <iostream>

namespace dovrel {
int run_app(int, char**) {
    std::cerr << "usage: dovrel SCORE.dovrel [OUT.mp3]\n";
    return 1;
}
}  // namespace dovrel
