/*
 * Starts an audio player for a file and tells how it ended. Outside Windows the command becomes a
 * child process whose standard error goes to an unnamed temporary file; poll or terminate has to
 * reap the child before failure() can combine its status with the last line written there. On
 * Windows the desktop opens the file and no process object is returned.
 */
#include "app/system_player.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/error.hpp"

#ifdef _WIN32
#include <QDesktopServices>
#include <QString>
#include <QUrl>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace dovrel {

#ifndef _WIN32
namespace {

// The end of a player's standard error that is kept for its failure message.
constexpr off_t ERROR_TAIL_BYTES = 4096;

// A file that nobody else can open (its name is removed at once), or -1 when none can be made:
// the player's standard error is then the program's own.
int hidden_error_file() {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec) return -1;
    // mkostemp writes the chosen name over the X's, so the string must be writable and afterwards
    // holds the name to unlink. The file itself lasts until its last descriptor is closed.
    std::string name = (folder / "dovrel-player-XXXXXX").string();
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
    return fd;
}

}  // namespace

PlayerProcess::PlayerProcess(const std::string& program, const std::vector<std::string>& args)
    : program_(program) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());

    error_fd_ = hidden_error_file();
    ProcessOptions options;
    options.stderr_fd = error_fd_;
    StartFailure failure;
    child_ = ChildProcess::start(argv, options, failure);
    if (!child_.started()) {
        // The destructor does not run when the constructor throws, so the descriptor is closed
        // here.
        if (error_fd_ >= 0) close(error_fd_);
        throw Error(ErrorKind::Other,
                    "Cannot start " + program + ": " + std::string(std::strerror(failure.error)));
    }
}

PlayerProcess::~PlayerProcess() {
    // Forgetting a player must not block: ask it to end and reap it if it already has.
    if (!child_.try_reap()) {
        child_.signal(SIGTERM);
        child_.try_reap();
    }
    if (error_fd_ >= 0) close(error_fd_);
}

// Reads only the end of the file: with 10000 bytes it starts at 5904. Trailing line ends and
// spaces are dropped first, so "a\nb\n" gives "b" and not an empty line.
std::string PlayerProcess::last_error_line() const {
    if (error_fd_ < 0) return {};
    struct stat st {};
    if (fstat(error_fd_, &st) != 0) return {};
    const off_t from = st.st_size > ERROR_TAIL_BYTES ? st.st_size - ERROR_TAIL_BYTES : 0;
    std::string tail(static_cast<std::size_t>(st.st_size - from), '\0');
    // pread leaves the file offset alone; the player may share that offset, and moving it would
    // misplace what it writes next.
    const ssize_t n = pread(error_fd_, tail.data(), tail.size(), from);
    tail.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' '))
        tail.pop_back();
    const std::size_t start = tail.find_last_of('\n');
    return start == std::string::npos ? tail : tail.substr(start + 1);
}

// Empty also means "not reaped yet", so an empty result alone does not prove success.
std::string PlayerProcess::failure() const {
    if (!child_.reaped()) return {};
    const int status = child_.status();
    std::string what;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        what = program_ + " ended with exit status " + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        what = program_ + " was ended by signal " + std::to_string(WTERMSIG(status));
    if (what.empty()) return {};
    const std::string said = last_error_line();
    return said.empty() ? what : what + ": " + said;
}

void PlayerProcess::terminate(std::chrono::milliseconds max_wait) {
    if (child_.try_reap()) return;
    // ESRCH means the process is already gone, which is the aim; the wait below then settles it.
    if (!child_.signal(SIGTERM) && errno != ESRCH) {
        throw Error(ErrorKind::Other,
                    "Cannot stop the player: " + std::string(std::strerror(errno)));
    }
    // Reaping after the wait stores the status, so failure() works afterwards and names the signal
    // if SIGTERM ended the player. Nothing stronger is sent: when the wait runs out, the object
    // still holds the process.
    if (!child_.wait_for_exit(ProcessClock::now() + max_wait) || !child_.try_reap())
        throw Error(ErrorKind::Other, "The player did not stop within the wait");
}
#else
PlayerProcess::PlayerProcess(const std::string& program, const std::vector<std::string>&) {
    throw Error(ErrorKind::Other, "Cannot start " + program);
}
PlayerProcess::~PlayerProcess() = default;
std::string PlayerProcess::failure() const {
    return {};
}
std::string PlayerProcess::last_error_line() const {
    return {};
}
void PlayerProcess::terminate(std::chrono::milliseconds) {}
#endif

std::vector<std::string> system_player_command(const std::filesystem::path& file) {
#if defined(_WIN32)
    (void)file;
    return {};
#elif defined(__APPLE__)
    // The path is an argument of its own, so spaces in it need no quoting.
    return {"afplay", file.string()};
#else
    return {"xdg-open", file.string()};
#endif
}

std::unique_ptr<PlayerProcess> start_system_player(const std::filesystem::path& file) {
#ifdef _WIN32
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdWString(file.wstring())))) {
        throw Error(ErrorKind::Other, "Cannot open " + file.string());
    }
    return nullptr;
#else
    const std::vector<std::string> cmd = system_player_command(file);
    // The command has two entries on these systems, so front() is valid: {"xdg-open", "/tmp/a
    // b.wav"} becomes the program and a single argument.
    return std::make_unique<PlayerProcess>(cmd.front(),
                                           std::vector<std::string>(cmd.begin() + 1, cmd.end()));
#endif
}

}  // namespace dovrel
