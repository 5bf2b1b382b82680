#pragma once
// Runs a window command so that no exception crosses the toolkit's event dispatch: a failure
// the command does not handle itself ends it and goes to standard error, and the window goes on.

#include <exception>
#include <iostream>

namespace dovrel {

template <class F>
void guarded(F&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
    } catch (...) {
        std::cerr << "unknown failure in a window command\n";
    }
}

}  // namespace dovrel
