#pragma once
// The hostile table's bounds on a run (tests/support/run_program.hpp runs it): those given are a
// plain build's, and run_bounded applies scaled() to them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/run_program.hpp"

namespace dovrel::test {
namespace fs = std::filesystem;

// Sanitizer builds run several times slower and use several times the memory; they also map
// terabytes of shadow memory at start, so no address-space limit is set for them (see
// run_program.hpp) and memory is bounded by the measured peak alone.
#ifdef DOVREL_SANITIZER_BUILD
inline constexpr bool LIMIT_ADDRESS_SPACE = false;
inline constexpr int SLOWDOWN = 6;
#else
inline constexpr bool LIMIT_ADDRESS_SPACE = true;
inline constexpr int SLOWDOWN = 1;
#endif

inline Limits scaled(Limits l) {
    l.cpu_seconds *= SLOWDOWN;
    l.wall_seconds *= SLOWDOWN;
    l.memory_mib *= LIMIT_ADDRESS_SPACE ? 1 : 3;
    return l;
}

using BoundedResult = RunResult;

inline std::string slurp(const fs::path& p) {
    return read_all(p);
}

// `args[0]` is a path to the program, run in `cwd` within the scaled limits. Standard input is
// read from `input`. `env`, when given, replaces the environment.
inline BoundedResult run_bounded(const std::vector<std::string>& args, const fs::path& cwd,
                                 const Limits& unscaled,
                                 const std::optional<std::vector<std::string>>& env = {},
                                 const std::string& input = "/dev/null") {
    RunOptions options;
    options.env = env;
    options.input = input;
    options.limits = scaled(unscaled);
    return run_program(args, cwd, options);
}

}  // namespace dovrel::test
