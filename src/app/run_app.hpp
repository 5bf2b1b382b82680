#pragma once

#include <filesystem>

namespace dovrel {

// Opens the main window and runs the event loop until it is closed; returns the exit status.
int run_app(int argc, char** argv);

// As run_app, with the score at `score` loaded into the editor as Browse loads it.
int run_app_with_file(int argc, char** argv, const std::filesystem::path& score);

}  // namespace dovrel
