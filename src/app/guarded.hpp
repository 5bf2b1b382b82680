#pragma once
// Runs a window command so that no exception crosses the toolkit's event dispatch: a failure
// the command does not handle itself ends it, goes to standard error and to `on_failure` (which
// shows it in the window), and the window goes on.

#include <exception>
#include <functional>
#include <iostream>
#include <string>

namespace dovrel {

using FailureShown = std::function<void(const std::string& message)>;

template <class F>
void guarded(F&& fn, const FailureShown& on_failure = {}) {
    std::string message;
    try {
        fn();
        return;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "unknown failure in a window command";
    }
    std::cerr << message << '\n';
    if (!on_failure) return;
    try {
        on_failure(message);
    } catch (...) {
        // Showing it failed as well: standard error has it.
    }
}

}  // namespace dovrel
