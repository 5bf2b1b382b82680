#pragma once
// Runs a program under a CPU-time and address-space limit set in the child (setrlimit between
// fork and exec), kills it when it outlives a wall-clock limit, and reports how it ended
// together with its wall time and peak resident memory (from wait4's rusage). The limits given
// are those of a plain build; run_bounded applies scaled() to them.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace dovrel::test {
namespace fs = std::filesystem;

struct Limits {
    int cpu_seconds = 10;           // RLIMIT_CPU: the kernel sends SIGXCPU past this
    double wall_seconds = 20;       // the runner sends SIGKILL past this (a process asleep forever)
    std::size_t memory_mib = 1024;  // RLIMIT_AS: allocations past this fail in the child
};

// Sanitizer builds run several times slower and use several times the memory; they also map
// terabytes of shadow memory at start, so an address-space limit would stop them before main.
// There the bounds grow and memory is bounded by the measured peak alone.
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

struct BoundedResult {
    int exit_code = -1;  // -1 when the program did not exit by itself
    int signal = 0;      // the signal that ended it, 0 when it exited
    bool killed_for_wall_time = false;
    double wall_seconds = 0;
    long peak_rss_kib = 0;
    std::string out, err;
};

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// `args[0]` is a path to the program. Standard input is read from `input`; standard output and
// error go to files in `capture_dir`. `env`, when given, replaces the environment.
inline BoundedResult run_bounded(const std::vector<std::string>& args, const fs::path& cwd,
                                 const fs::path& capture_dir, const Limits& unscaled,
                                 const std::optional<std::vector<std::string>>& env = {},
                                 const std::string& input = "/dev/null") {
    const Limits limits = scaled(unscaled);
    const std::string out_path = (capture_dir / "stdout").string();
    const std::string err_path = (capture_dir / "stderr").string();
    // Everything the child needs is prepared before fork: after it only system calls run.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
        for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    char* const* child_env = env ? envp.data() : environ;
    const rlimit cpu{static_cast<rlim_t>(limits.cpu_seconds),
                     static_cast<rlim_t>(limits.cpu_seconds + 1)};
    const rlim_t bytes = static_cast<rlim_t>(limits.memory_mib) << 20;
    const rlimit as{bytes, bytes};
    const std::string dir = cwd.string();

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + strerror(errno));
    if (pid == 0) {
        const int in = open(input.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0 || chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0 ||
            (LIMIT_ADDRESS_SPACE && setrlimit(RLIMIT_AS, &as) != 0))
            _exit(126);
        execve(argv[0], argv.data(), child_env);
        _exit(127);
    }

    BoundedResult r;
    int status = 0;
    rusage usage{};
    const auto deadline = start + std::chrono::duration<double>(limits.wall_seconds);
    for (;;) {
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) throw std::runtime_error("wait4 failed");
        if (std::chrono::steady_clock::now() > deadline && !r.killed_for_wall_time) {
            kill(pid, SIGKILL);
            r.killed_for_wall_time = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peak_rss_kib = usage.ru_maxrss;
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

}  // namespace dovrel::test
