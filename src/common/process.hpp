#pragma once
// Child processes: started with an argument list (no shell, so no text can change what runs),
// found as the shell's PATH search finds them, fed through a pipe, waited for with a deadline
// and reaped. The MP3 encoder and the system player both run through here.
//
// Start:  fork; in the child only calls that are safe after a fork in a program with threads
//         (dup2, sigaction, sigprocmask, execve); an exec that fails reports its errno through a
//         close-on-exec pipe, so the parent knows before it returns whether the program runs.
// Wait:   waitid(WNOWAIT) on a pidfd's readiness, so the process id stays taken (and the
//         interrupt cleanup cannot signal a stranger) until the owner reaps it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cleanup.hpp"

namespace dovrel {

using ProcessClock = std::chrono::steady_clock;

// The files execve tries for `program`, in order, as the shell's search would: the program
// itself when it names a path, else each folder of PATH joined with it.
std::vector<std::string> exec_candidates(const std::string& program);

// A signal as words: "9 (Killed)".
std::string describe_signal(int sig);

// How a child is started.
struct ProcessOptions {
    int stdin_fd = -1;   // becomes its standard input; -1 keeps ours
    int stderr_fd = -1;  // becomes its standard error; -1 keeps ours
    // Killed when this program ends, also when it is killed outright, and killed by the
    // interrupt cleanup until it is reaped.
    bool dies_with_us = false;
};

// Why a child could not be started: the system's error, and whether the process was made but
// the program could not be run (a failed exec) rather than the process not made at all.
struct StartFailure {
    int error = 0;
    bool exec_failed = false;
};

// A started child, waited for and reaped by its owner. Forgetting one unreaped leaves it
// running (and, with dies_with_us, no longer known to the interrupt cleanup).
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;

    // Starts args[0] (searched on PATH when it holds no slash) with `args`. On failure the
    // result is not started and `failure` says why.
    static ChildProcess start(const std::vector<std::string>& args, const ProcessOptions& options,
                              StartFailure& failure);

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Waits until the child has exited, without reaping it. False when `deadline` came first.
    bool wait_for_exit(ProcessClock::time_point deadline) const;
    // Reaps the child, waiting as long as it runs; returns its wait status.
    int reap();
    // Reaps the child if it has exited, without waiting; true once it is reaped.
    bool try_reap();
    bool reaped() const { return reaped_; }
    // The wait status, once reaped.
    int status() const { return status_; }
    // Sends `sig` unless the child is reaped; false with errno set when that fails.
    bool signal(int sig) const;

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    CleanupChild cleanup_;
};

// The pieces of a stream, each valid until the next call; an empty piece after the last. It
// must not throw.
using StreamPieces = std::function<std::string_view()>;

// Writes every piece to `fd` (made non-blocking) until they are all written, the reader closes
// its end (EPIPE) or `deadline` passes (ETIMEDOUT); returns 0 or that error. SIGPIPE is blocked
// on this thread meanwhile, so a reader that stops gives EPIPE here instead of ending the
// program; a SIGPIPE that a write raised is taken off the thread before the mask is restored.
int write_pieces(int fd, const StreamPieces& pieces, ProcessClock::time_point deadline);

}  // namespace dovrel
