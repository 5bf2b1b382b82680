#include "app/system_player.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/error.hpp"

#ifdef _WIN32
#include <QDesktopServices>
#include <QString>
#include <QUrl>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace dovrel {

#ifndef _WIN32
PlayerProcess::PlayerProcess(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv_store;
    argv_store.reserve(args.size() + 1);
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        throw Error(ErrorKind::Other,
                    "Cannot start " + program + ": " + std::string(std::strerror(rc)));
    }
    pid_ = pid;
}

PlayerProcess::~PlayerProcess() {
    // Forgetting a player must not block: ask it to end and reap it if it already has.
    if (!try_reap()) {
        kill(static_cast<pid_t>(pid_), SIGTERM);
        try_reap();
    }
}

bool PlayerProcess::try_reap() {
    if (reaped_ || pid_ <= 0) return true;
    int status = 0;
    const pid_t r = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r == static_cast<pid_t>(pid_) || (r < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
}

void PlayerProcess::terminate(std::chrono::milliseconds max_wait) {
    if (try_reap()) return;
    if (kill(static_cast<pid_t>(pid_), SIGTERM) != 0 && errno != ESRCH) {
        throw Error(ErrorKind::Other,
                    "Cannot stop the player: " + std::string(std::strerror(errno)));
    }
    const auto deadline = std::chrono::steady_clock::now() + max_wait;
    while (!try_reap()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw Error(ErrorKind::Other, "The player did not stop within the wait");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
#else
PlayerProcess::PlayerProcess(const std::string& program, const std::vector<std::string>&) {
    throw Error(ErrorKind::Other, "Cannot start " + program);
}
PlayerProcess::~PlayerProcess() = default;
bool PlayerProcess::try_reap() {
    return true;
}
void PlayerProcess::terminate(std::chrono::milliseconds) {}
#endif

std::vector<std::string> system_player_command(const std::filesystem::path& file) {
#if defined(_WIN32)
    (void)file;
    return {};
#elif defined(__APPLE__)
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
    return std::make_unique<PlayerProcess>(cmd.front(),
                                           std::vector<std::string>(cmd.begin() + 1, cmd.end()));
#endif
}

}  // namespace dovrel
