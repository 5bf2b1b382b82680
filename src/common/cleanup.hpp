#pragma once
// What the program must undo when it is interrupted or shut down: files it is still making
// (temporary outputs, the claim of a song not yet saved) and child processes it started (the
// encoder).
//
// Registrations live in a fixed table that a signal handler can walk without locking or
// allocating. A signal (SIGINT, SIGTERM, SIGHUP) kills the registered children, removes the
// registered files and ends the program with status 128 + the signal. The window's close
// sequence does the same through `cleanup_now`, without ending the program.
//
// This is process-wide state by nature: signals are.

#include <sys/types.h>

#include <filesystem>

namespace dovrel {

// One registration in the table, given up by `release` or with the object. Moving hands the
// registration over.
class CleanupEntry {
  public:
    CleanupEntry() = default;
    CleanupEntry(CleanupEntry&& other) noexcept;
    CleanupEntry& operator=(CleanupEntry&& other) noexcept;
    CleanupEntry(const CleanupEntry&) = delete;
    CleanupEntry& operator=(const CleanupEntry&) = delete;
    ~CleanupEntry() { release(); }

    // Forgets the entry: interruption and shut-down leave it alone from now on.
    void release() noexcept;
    bool held() const { return slot_ >= 0; }

  protected:
    int slot_ = -1;
};

// A file removed on interruption or shut-down while registered (the file is then kept, or its
// owner removes it).
class CleanupPath : public CleanupEntry {
  public:
    CleanupPath() = default;
    // Throws dovrel::Error when the table is full, the path is too long to hold, or the program
    // is shutting down.
    explicit CleanupPath(const std::filesystem::path& path);

    // The file is about to be renamed to `destination`: from now on an interruption removes the
    // file under whichever of the two names it has (the old name while it is still there, else
    // the new one), so no moment passes where the moved file is nobody's. Throws dovrel::Error
    // when `destination` is too long to hold.
    void moving_to(const std::filesystem::path& destination);
    // The rename did not happen: back to the old name alone.
    void move_failed() noexcept;
};

// A child process killed (SIGKILL) on interruption or shut-down while registered.
class CleanupChild : public CleanupEntry {
  public:
    CleanupChild() = default;
    // `since` is `generation()` read before the child was started: when a cleanup has run
    // since then, it may have missed the child, which is then killed here as well. Throws
    // dovrel::Error (after killing the child) when the table is full.
    CleanupChild(pid_t pid, unsigned since);
    // Counts the cleanups run so far.
    static unsigned generation() noexcept;
};

// Installs the handlers for SIGINT, SIGTERM and SIGHUP: kill the registered children, remove
// the registered files, exit with 128 + the signal.
void install_interrupt_cleanup();

// Kills the registered children and removes the registered files now (their registrations
// stay until their owners release them). Safe to call from any thread, and again.
void cleanup_now() noexcept;

// cleanup_now, and from here on every new registration of a file fails with dovrel::Error after
// removing its file: for the end of the program, while other threads may still be working.
void shut_down_cleanup() noexcept;

// Whether shut_down_cleanup has run.
bool cleanup_shut_down() noexcept;

}  // namespace dovrel
