#pragma once

namespace dovrel {

// Opens the main window and runs the event loop until it is closed; returns the exit status.
int run_app(int argc, char** argv);

}  // namespace dovrel
