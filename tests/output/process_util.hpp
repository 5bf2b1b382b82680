#pragma once
// Helpers for tests that run real programs on real files in a temporary folder.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace dovrel::test {
namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// A shell script with execute permission.
inline void write_script(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A program started in the background, with its standard output and error captured in files.
struct StartedProgram {
    pid_t pid = -1;
    std::unique_ptr<TempDir> capture = std::make_unique<TempDir>();
};

// Starts a program (searched on PATH when it has no slash) in `cwd`, capturing its standard
// output and error in a temporary folder of its own. `env`, when given, replaces the
// environment ("NAME=value" entries).
inline StartedProgram start_program(
    const std::vector<std::string>& args, const fs::path& cwd,
    const std::optional<std::vector<std::string>>& env = std::nullopt) {
    StartedProgram p;
    const std::string out_path = (*p.capture / "stdout").string();
    const std::string err_path = (*p.capture / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
        for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    const int rc = posix_spawnp(&p.pid, args[0].c_str(), &actions, nullptr, argv.data(),
                                env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + strerror(rc));
    return p;
}

struct RunResult {
    int exit_code = -1;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Waits for a started program and collects what it wrote.
inline RunResult finish_program(const StartedProgram& p) {
    int status = 0;
    while (waitpid(p.pid, &status, 0) < 0) {
    }
    RunResult r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(*p.capture / "stdout");
    r.err = read_file(*p.capture / "stderr");
    return r;
}

// Runs a program to its end; see start_program.
inline RunResult run_program(const std::vector<std::string>& args, const fs::path& cwd,
                             const std::optional<std::vector<std::string>>& env = std::nullopt) {
    return finish_program(start_program(args, cwd, env));
}

// Whether a process of that id is still running (a zombie waiting to be reaped counts as gone).
inline bool process_alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Polls `done` every 10 ms for up to a minute; true once it holds.
template <class F>
bool eventually(F&& done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        usleep(10'000);
    }
    return done();
}

// The names in a folder (not below it), sorted.
inline std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The fields of a RIFF/WAVE image, found chunk by chunk.
struct WavInfo {
    std::uint16_t format = 0, channels = 0, block_align = 0, bits = 0;
    std::uint32_t riff_size = 0, rate = 0, byte_rate = 0, data_size = 0;
    std::size_t data_offset = 0;
    std::vector<std::int16_t> samples;  // for 16-bit PCM
};

inline std::optional<WavInfo> parse_wav(const std::string& b) {
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    auto u16 = [&](std::size_t at) {
        std::uint16_t v;
        std::memcpy(&v, b.data() + at, 2);
        return v;
    };
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
        return std::nullopt;
    WavInfo w;
    w.riff_size = u32(4);
    std::size_t at = 12;
    bool have_fmt = false;
    while (at + 8 <= b.size()) {
        const std::string id = b.substr(at, 4);
        const std::uint32_t size = u32(at + 4);
        if (id == "fmt " && at + 24 <= b.size()) {
            w.format = u16(at + 8);
            w.channels = u16(at + 10);
            w.rate = u32(at + 12);
            w.byte_rate = u32(at + 16);
            w.block_align = u16(at + 20);
            w.bits = u16(at + 22);
            have_fmt = true;
        } else if (id == "data") {
            w.data_size = size;
            w.data_offset = at + 8;
            const std::size_t avail = std::min<std::size_t>(size, b.size() - w.data_offset);
            if (w.bits == 16) {
                w.samples.resize(avail / 2);
                // An empty vector may hold no buffer at all, and memcpy must not see a null one.
                if (!w.samples.empty())
                    std::memcpy(w.samples.data(), b.data() + w.data_offset, w.samples.size() * 2);
            }
            return have_fmt ? std::optional<WavInfo>(w) : std::nullopt;
        }
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

// Decodes an MP3 with the real mpg123 into a WAV file and reads it back.
inline std::optional<WavInfo> decode_mp3(const fs::path& mp3) {
    TempDir dir;
    const fs::path wav = dir / "decoded.wav";
    const RunResult r = run_program({"mpg123", "-q", "-w", wav.string(), mp3.string()}, dir.path());
    if (r.exit_code != 0) return std::nullopt;
    return parse_wav(read_file(wav));
}

}  // namespace dovrel::test
