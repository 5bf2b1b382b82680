/*
 * Carries a child from fork to reap. `start` reports a failed exec over a pipe, `write_pieces`
 * feeds a descriptor such as the child's input, `wait_for_exit` watches for the exit without
 * collecting it, and `reap` or `try_reap` collects it. Collecting frees the process id for reuse
 * by the system, so after that `reaped_` keeps the methods from waiting on or signalling that
 * number again. Deadlines are points on the steady clock, and the loops that use them check them
 * again after each wake-up.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace dovrel {

namespace {

// Poll timeout for the time left. It is never negative, because poll takes a negative timeout as
// no limit, and is capped at a minute so the cast to int cannot overflow. A caller with a later
// deadline simply polls again.
int remaining_ms(ProcessClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - ProcessClock::now())
                          .count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

std::vector<std::string> exec_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* env_path = std::getenv("PATH");
    const std::string search = env_path && *env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> out;
    std::size_t start = 0;
    // `<=` keeps an empty last folder, which means the current one: "/bin:" gives "/bin/x" and
    // then "./x" for program x.
    while (start <= search.size()) {
        std::size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        const std::string dir = search.substr(start, end - start);
        out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        start = end + 1;
    }
    return out;
}

std::string describe_signal(int sig) {
    const char* name = strsignal(sig);
    return std::to_string(sig) + (name ? std::string(" (") + name + ")" : std::string());
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      status_(std::exchange(other.status_, 0)),
      cleanup_(std::move(other.cleanup_)) {}

// A child already held here is forgotten, neither killed nor reaped, so reap it before assigning
// over it.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    status_ = std::exchange(other.status_, 0);
    cleanup_ = std::move(other.cleanup_);
    return *this;
}

ChildProcess ChildProcess::start(const std::vector<std::string>& args,
                                 const ProcessOptions& options, StartFailure& failure) {
    failure = {};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Built before the fork, like `argv`: allocating in the child could hang on a lock that
    // another thread held at the fork. An empty `args` throws here, before there is a pipe or
    // process to undo.
    const std::vector<std::string> candidates = exec_candidates(args.at(0));

    sigset_t child_mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &child_mask);
    sigdelset(&child_mask, SIGPIPE);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        failure.error = errno;
        return {};
    }
    const pid_t parent = ::getpid();
    const unsigned cleanups = CleanupChild::generation();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        // The kernel ties this signal to the thread that forked, so that thread has to outlive the
        // child. It also covers only a death after the call, hence the check of the parent's id
        // that follows.
        if (options.dies_with_us) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);  // the parent is gone already
        }
        if (options.stdin_fd >= 0) ::dup2(options.stdin_fd, STDIN_FILENO);
        if (options.stderr_fd >= 0) ::dup2(options.stderr_fd, STDERR_FILENO);
        // An exec keeps ignored signals ignored, so they are reset by hand. This comes before the
        // mask is set, so that a signal arriving before the exec cannot run our handler in the
        // child.
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
            ::sigaction(sig, &default_action, nullptr);
        ::sigprocmask(SIG_SETMASK, &child_mask, nullptr);
        int err = ENOENT;
        bool denied = false;
        for (const std::string& file : candidates) {
            ::execve(file.c_str(), argv.data(), environ);
            err = errno;
            if (err == EACCES) denied = true;
            // Only a missing or forbidden file moves the search on; another error, such as a bad
            // format, ends it.
            if (err != ENOENT && err != EACCES && err != ENOTDIR) break;
        }
        // A file found but forbidden outranks later misses: EACCES in the first folder and ENOENT
        // in the second are reported as EACCES.
        if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
        [[maybe_unused]] const ssize_t n = ::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    if (pid < 0) {
        failure.error = errno;
        ::close(report[0]);
        return {};
    }
    ChildProcess child;
    child.pid_ = pid;
    if (options.dies_with_us) child.cleanup_ = CleanupChild(pid, cleanups);

    int exec_error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    // A successful exec closes the pipe and the read gives 0 bytes; a whole int is the errno of a
    // failed one. That child is already exiting, so reaping it here is short and leaves no zombie.
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
        child.reap();
        failure = StartFailure{exec_error, true};
        return {};
    }
    return child;
}

bool ChildProcess::wait_for_exit(ProcessClock::time_point deadline) const {
    if (reaped_) return true;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    bool exited = false;
    for (;;) {
        // Zeroed because waitid also returns 0 when the child is still running; `si_pid` then
        // stays 0 and tells the two apart.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_) {
            exited = true;
            break;
        }
        // Tested after the look at the child, so a deadline already past still finds a child that
        // has exited.
        if (ProcessClock::now() >= deadline) break;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, remaining_ms(deadline));
        } else {
            ::usleep(10'000);
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return exited;
}

int ChildProcess::reap() {
    if (reaped_ || pid_ <= 0) return status_;
    // Given up before waitpid frees the id, so an interruption cannot kill a process that has
    // since taken the number.
    cleanup_.release();
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    status_ = r == pid_ ? status : 0;
    reaped_ = true;
    return status_;
}

bool ChildProcess::try_reap() {
    if (reaped_ || pid_ <= 0) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = status;
    // ECHILD means there is nothing left to collect; it counts as reaped and `status_` stays 0.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        cleanup_.release();
        reaped_ = true;
    }
    return reaped_;
}

bool ChildProcess::signal(int sig) const {
    // The guard matters for -1 too: kill with that id would signal every process we may signal.
    if (reaped_ || pid_ <= 0) return true;
    return ::kill(pid_, sig) == 0;
}

int write_pieces(int fd, const StreamPieces& pieces, ProcessClock::time_point deadline) {
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigpending(&pending);
    // A SIGPIPE that was waiting before we began is not ours and must still be pending afterwards.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int error = 0;
    while (error == 0) {
        std::string_view data = pieces();
        if (data.empty()) break;
        while (!data.empty()) {
            const ssize_t n = ::write(fd, data.data(), data.size());
            if (n >= 0) {
                // A pipe may take part of a piece: of 10 bytes with 6 written, the last 4 go round
                // again before the next piece is asked for.
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN) {
                error = errno;
                break;
            }
            // Looked at only when the pipe is full, so a reader that keeps up is not cut off by
            // the deadline.
            if (ProcessClock::now() >= deadline) {
                error = ETIMEDOUT;
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, remaining_ms(deadline));
        }
    }
    if (error == EPIPE && !was_pending) {
        const timespec no_wait{};
        while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return error;
}

}  // namespace dovrel
