#pragma once
// Hands an exported file to the system's audio player: `afplay` on macOS, the shell's default
// application on Windows, `xdg-open` elsewhere.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace dovrel {

// A child process started with an argument list (no shell, so the path cannot change what runs).
// Its standard error goes to a hidden file rather than a pipe, so that a player it leaves behind
// can neither block on a full pipe nor die writing to a closed one; the end of it tells why a
// player failed.
class PlayerProcess {
  public:
    // Starts `program` (looked up on PATH when it holds no slash) with `args`.
    // Throws dovrel::Error when it cannot be started.
    PlayerProcess(const std::string& program, const std::vector<std::string>& args);
    // Asks a process that still runs to terminate, without waiting for it.
    ~PlayerProcess();
    PlayerProcess(const PlayerProcess&) = delete;
    PlayerProcess& operator=(const PlayerProcess&) = delete;

    // Asks the process to terminate, then waits for it at most `max_wait`.
    // Throws dovrel::Error when the request fails or the wait runs out.
    void terminate(std::chrono::milliseconds max_wait = std::chrono::seconds(1));

    long pid() const { return child_.pid(); }
    // True once the process has ended and has been waited for.
    bool reaped() const { return child_.reaped(); }
    // Waits for the process without blocking; true once it has ended.
    bool poll() { return child_.try_reap(); }
    // Once it has ended: how it failed, in words ("xdg-open ended with exit status 3: ...", with
    // the last line it wrote on standard error), or empty when it ended with status 0.
    std::string failure() const;

  private:
    // The last line the process wrote on standard error, if any.
    std::string last_error_line() const;

    std::string program_;
    ChildProcess child_;
    int error_fd_ = -1;  // the hidden file its standard error goes to, or -1
};

// The player command for this operating system, or empty on Windows (the shell opens the file).
std::vector<std::string> system_player_command(const std::filesystem::path& file);

// Opens `file` in the system player. Returns the process that plays it, or null when the player
// is not a process this program can hold (Windows). Throws dovrel::Error when it cannot start.
std::unique_ptr<PlayerProcess> start_system_player(const std::filesystem::path& file);

}  // namespace dovrel
