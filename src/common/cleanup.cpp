// The cleanup table: fixed slots, each a state word plus a path or a process id. A slot is
// taken with a compare-and-swap and published only once its contents are written, so a signal
// handler that walks the table reads whole entries, never allocating or locking.

#include "common/cleanup.hpp"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace dovrel {

namespace {

enum SlotState : int { FREE = 0, FILLING = 1, FILE_ENTRY = 2, CHILD_ENTRY = 3, MOVE_ENTRY = 4 };

struct Slot {
    std::atomic<int> state{FREE};
    pid_t pid = 0;
    char path[PATH_MAX] = {};
    char destination[PATH_MAX] = {};  // MOVE_ENTRY: where `path` is being renamed to
};

// More than the program ever holds at once: a few files and one encoder per working thread.
constexpr std::size_t SLOT_COUNT = 256;
std::array<Slot, SLOT_COUNT> g_slots;
std::atomic<bool> g_shut_down{false};
// Counts the cleanups run, so a child started while one ran can tell that it was missed.
std::atomic<unsigned> g_cleanups{0};

int take_slot() {
    for (std::size_t i = 0; i < g_slots.size(); ++i) {
        int expected = FREE;
        if (g_slots[i].state.compare_exchange_strong(expected, FILLING))
            return static_cast<int>(i);
    }
    throw Error(ErrorKind::Other, "Too many files and processes in progress at once");
}

void free_slot(int& slot) noexcept {
    if (slot < 0) return;
    g_slots[static_cast<std::size_t>(slot)].state.store(FREE);
    slot = -1;
}

// Children first, so no encoder writes into a file after it is removed.
void run_cleanup() noexcept {
    g_cleanups.fetch_add(1);
    for (Slot& s : g_slots)
        if (s.state.load() == CHILD_ENTRY) ::kill(s.pid, SIGKILL);
    for (Slot& s : g_slots) {
        const int state = s.state.load();
        if (state == FILE_ENTRY) ::unlink(s.path);
        // A file being renamed: under its old name while that is still there, else the new.
        if (state == MOVE_ENTRY && ::unlink(s.path) != 0 && errno == ENOENT)
            ::unlink(s.destination);
    }
}

extern "C" void on_interrupt_signal(int sig) {
    run_cleanup();
    ::_exit(128 + sig);
}

}  // namespace

CleanupPath::CleanupPath(const std::filesystem::path& path) {
    const std::string& native = path.native();
    if (native.empty() || native.size() >= PATH_MAX)
        throw Error(ErrorKind::Io, "The path is too long to work with: " + native);
    if (g_shut_down.load())
        throw Error(ErrorKind::Other, "The program is shutting down; nothing new is written");
    const int slot = take_slot();
    Slot& s = g_slots[static_cast<std::size_t>(slot)];
    std::memcpy(s.path, native.c_str(), native.size() + 1);
    s.state.store(FILE_ENTRY);
    slot_ = slot;
}

void CleanupPath::moving_to(const std::filesystem::path& destination) {
    if (slot_ < 0) return;
    const std::string& native = destination.native();
    if (native.empty() || native.size() >= PATH_MAX)
        throw Error(ErrorKind::Io, "The path is too long to work with: " + native);
    Slot& s = g_slots[static_cast<std::size_t>(slot_)];
    std::memcpy(s.destination, native.c_str(), native.size() + 1);
    s.state.store(MOVE_ENTRY);
}

void CleanupPath::move_failed() noexcept {
    if (slot_ >= 0) g_slots[static_cast<std::size_t>(slot_)].state.store(FILE_ENTRY);
}

CleanupEntry::CleanupEntry(CleanupEntry&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)) {}

CleanupEntry& CleanupEntry::operator=(CleanupEntry&& other) noexcept {
    if (this != &other) {
        release();
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

void CleanupEntry::release() noexcept {
    free_slot(slot_);
}

CleanupChild::CleanupChild(pid_t pid, unsigned since) {
    int slot = -1;
    try {
        slot = take_slot();
    } catch (...) {
        ::kill(pid, SIGKILL);  // nobody could end it on interruption
        throw;
    }
    Slot& s = g_slots[static_cast<std::size_t>(slot)];
    s.pid = pid;
    s.state.store(CHILD_ENTRY);
    slot_ = slot;
    // A cleanup that began after the count was read and before the entry was there did not
    // see the child: end it as that cleanup would have.
    if (g_cleanups.load() != since) ::kill(pid, SIGKILL);
}

unsigned CleanupChild::generation() noexcept {
    return g_cleanups.load();
}

void install_interrupt_cleanup() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void cleanup_now() noexcept {
    run_cleanup();
}

void shut_down_cleanup() noexcept {
    g_shut_down.store(true);
    run_cleanup();
}

bool cleanup_shut_down() noexcept {
    return g_shut_down.load();
}

}  // namespace dovrel
