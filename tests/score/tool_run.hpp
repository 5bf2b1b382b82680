#pragma once
// Runs the real dovrel-tool through the shell, with its output captured in files of a
// temporary folder.

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace dovrel::test {

struct ToolRun {
    int status = -1;
    std::string out, err;
};

// `s` as one single-quoted shell word.
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs dovrel-tool with the arguments (already quoted) and, when given, a file on stdin.
inline ToolRun run_tool(const TempDir& dir, const std::string& args,
                        const std::string& stdin_file = "") {
    const auto out = dir.path() / "stdout.txt";
    const auto err = dir.path() / "stderr.txt";
    std::string cmd = quote(std::string(DOVREL_BIN_DIR) + "/dovrel-tool") + " " + args;
    cmd += " <" + (stdin_file.empty() ? std::string("/dev/null") : quote(stdin_file));
    cmd += " >" + quote(out.string()) + " 2>" + quote(err.string());
    const int raw = std::system(cmd.c_str());
    ToolRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read_all(out);
    r.err = read_all(err);
    return r;
}

}  // namespace dovrel::test
