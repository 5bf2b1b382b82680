#pragma once
// The one way tests run a real program: started in a working folder of its own, its standard
// input read from a file, its standard output and error captured in files of a temporary folder
// (or standard output sent to a file of the test's choice), optionally under a CPU-time and
// address-space limit set in the child (setrlimit between fork and exec) and killed when it
// outlives a wall-clock limit. The result says how it ended, with its wall time and peak
// resident memory (from wait4's rusage). A program may also run in the background while the
// test reads what it has written so far (RunningProgram).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace dovrel::test {

// Bounds on a run; a run without them may take as long and as much as it likes.
struct Limits {
    int cpu_seconds = 10;           // RLIMIT_CPU: the kernel sends SIGXCPU past this
    double wall_seconds = 20;       // the runner sends SIGKILL past this (a process asleep forever)
    std::size_t memory_mib = 1024;  // RLIMIT_AS: allocations past this fail in the child
};

// How a program is run.
struct RunOptions {
    std::optional<std::vector<std::string>> env;  // replaces the environment ("NAME=value")
    std::string input = "/dev/null";              // its standard input
    std::string output;                           // its standard output, when not captured
    std::optional<Limits> limits;
};

struct RunResult {
    int exit_code = -1;  // -1 when the program did not exit by itself
    int signal = 0;      // the signal that ended it, 0 when it exited
    bool killed_for_wall_time = false;
    double wall_seconds = 0;
    long peak_rss_kib = 0;
    std::string out, err;
};

// A program started in the background, with its standard output and error captured in files.
struct StartedProgram {
    pid_t pid = -1;
    std::unique_ptr<TempDir> capture = std::make_unique<TempDir>();
    std::chrono::steady_clock::time_point started;
    std::optional<double> wall_seconds;  // the wall-clock limit, if any
};

// Starts `args[0]` (searched on PATH when it holds no slash) with `args` in `cwd`. The child
// reports a failed start with status 126 (a file or folder it could not open, a limit it could
// not set) or 127 (no program to run).
inline StartedProgram start_program(const std::vector<std::string>& args,
                                    const std::filesystem::path& cwd,
                                    const RunOptions& options = {}) {
    StartedProgram p;
    const std::string out_path =
        options.output.empty() ? (*p.capture / "stdout").string() : options.output;
    const std::string err_path = (*p.capture / "stderr").string();
    // Everything the child needs is prepared before fork: after it only system calls run.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (options.env) {
        for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    char* const* child_env = options.env ? envp.data() : environ;
    std::vector<std::string> candidates;
    if (args.at(0).find('/') != std::string::npos) {
        candidates.push_back(args[0]);
    } else {
        const char* path = std::getenv("PATH");
        std::string search = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
        for (std::size_t start = 0; start <= search.size();) {
            const std::size_t end = std::min(search.find(':', start), search.size());
            const std::string dir = search.substr(start, end - start);
            candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + args[0]);
            start = end + 1;
        }
    }
    const Limits limits = options.limits.value_or(Limits{});
    const rlimit cpu{static_cast<rlim_t>(limits.cpu_seconds),
                     static_cast<rlim_t>(limits.cpu_seconds + 1)};
    const rlim_t bytes = static_cast<rlim_t>(limits.memory_mib) << 20;
    const rlimit as{bytes, bytes};
    const bool bounded = options.limits.has_value();
#ifdef DOVREL_SANITIZER_BUILD
    // Sanitizers map terabytes of shadow memory at start: an address-space limit would stop
    // them before main.
    const bool limit_address_space = false;
#else
    const bool limit_address_space = bounded;
#endif
    const std::string dir = cwd.string();

    p.started = std::chrono::steady_clock::now();
    if (bounded) p.wall_seconds = limits.wall_seconds;
    p.pid = fork();
    if (p.pid < 0) throw std::runtime_error(std::string("fork failed: ") + strerror(errno));
    if (p.pid == 0) {
        const int in = open(options.input.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0 || chdir(dir.c_str()) != 0 ||
            (bounded && setrlimit(RLIMIT_CPU, &cpu) != 0) ||
            (limit_address_space && setrlimit(RLIMIT_AS, &as) != 0))
            _exit(126);
        for (const std::string& file : candidates) execve(file.c_str(), argv.data(), child_env);
        _exit(127);
    }
    return p;
}

// Waits for a started program (killing it at its wall-clock limit) and collects what it wrote.
inline RunResult finish_program(const StartedProgram& p) {
    RunResult r;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0));
    const auto deadline =
        p.started + std::chrono::duration<double>(p.wall_seconds.value_or(1e9));
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(p.pid, &status, WNOHANG, &usage);
        if (done == p.pid) break;
        if (done < 0 && errno != EINTR) throw std::runtime_error("wait4 failed");
        const auto now = std::chrono::steady_clock::now();
        if (now > deadline && !r.killed_for_wall_time) {
            kill(p.pid, SIGKILL);
            r.killed_for_wall_time = true;
        }
        // Until the process ends (its pidfd reads ready) or the deadline comes.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const int wait_ms = r.killed_for_wall_time
                                ? 100
                                : static_cast<int>(std::clamp<long long>(left.count() + 1, 1, 60'000));
        if (pidfd >= 0) {
            pollfd fd{pidfd, POLLIN, 0};
            poll(&fd, 1, wait_ms);
        } else {
            usleep(5'000);
        }
    }
    if (pidfd >= 0) close(pidfd);
    r.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - p.started).count();
    r.peak_rss_kib = usage.ru_maxrss;
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = read_all(*p.capture / "stdout");
    r.err = read_all(*p.capture / "stderr");
    return r;
}

// Runs a program to its end; see start_program.
inline RunResult run_program(const std::vector<std::string>& args,
                             const std::filesystem::path& cwd, const RunOptions& options = {}) {
    return finish_program(start_program(args, cwd, options));
}

// A program running in the background for the length of a scope. What it has written so far
// can be read while it runs; one still running when the scope ends (an assertion that failed
// on the way) is killed and reaped.
class RunningProgram {
  public:
    RunningProgram(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                   const RunOptions& options = {})
        : p_(start_program(args, cwd, options)) {}
    ~RunningProgram() {
        if (collected_) return;
        kill(p_.pid, SIGKILL);
        finish_program(p_);
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return p_.pid; }
    std::string out() const { return read_all(*p_.capture / "stdout"); }
    std::string err() const { return read_all(*p_.capture / "stderr"); }
    // Whether it has ended; it is left to finish() to collect.
    bool ended() const {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(p_.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == p_.pid;
    }
    // Sends `signal` first unless it is 0, then waits for the end (see finish_program).
    RunResult finish(int signal = 0) {
        if (signal != 0) kill(p_.pid, signal);
        collected_ = true;
        return finish_program(p_);
    }

  private:
    StartedProgram p_;
    bool collected_ = false;
};

// This process's environment with the entries of `set` ("NAME=value") in place of any of those
// names, and without the variables named in `unset`: for RunOptions::env.
inline std::vector<std::string> environment_with(const std::vector<std::string>& set,
                                                 const std::vector<std::string>& unset = {}) {
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env = set;
    for (char** e = environ; *e; ++e) {
        const std::string_view name = name_of(*e);
        const bool replaced = std::any_of(set.begin(), set.end(),
                                          [&](const std::string& s) { return name_of(s) == name; });
        const bool removed = std::find(unset.begin(), unset.end(), name) != unset.end();
        if (!replaced && !removed) env.emplace_back(*e);
    }
    return env;
}

// `s` as one single-quoted shell word.
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Runs dovrel-tool in `dir` with the arguments (already quoted: the shell splits them) and, when
// given, a file on standard input.
inline ToolRun run_tool(const std::filesystem::path& dir, const std::string& args,
                        const std::string& stdin_file = "") {
    RunOptions options;
    if (!stdin_file.empty()) options.input = stdin_file;
    const RunResult r = run_program(
        {"/bin/sh", "-c",
         "exec " + quote(std::string(DOVREL_BIN_DIR) + "/dovrel-tool") + " " + args},
        dir, options);
    return ToolRun{r.exit_code, r.out, r.err};
}
inline ToolRun run_tool(const TempDir& dir, const std::string& args,
                        const std::string& stdin_file = "") {
    return run_tool(dir.path(), args, stdin_file);
}

}  // namespace dovrel::test
