#include "app/ui_poster.hpp"

#include <QMetaObject>

namespace dovrel {

namespace {

// Qt hands a queued closure to the UI thread under its own futex-based lock, which
// ThreadSanitizer cannot see (the Debian Qt is not built with it), so it would take the
// closure's captures, written on the posting thread and read on the UI thread, for a race.
// Both sides pass through this lock as well, which makes the hand-over visible. It is held
// only for an instant and orders nothing else.
std::mutex& handoff_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

void UiPoster::open(QObject* receiver) {
    std::lock_guard lock(mutex_);
    receiver_ = receiver;
    *open_ = receiver != nullptr;
}

void UiPoster::shut() {
    std::lock_guard lock(mutex_);
    receiver_ = nullptr;
    *open_ = false;
}

bool UiPoster::is_open() const {
    std::lock_guard lock(mutex_);
    return *open_;
}

void UiPoster::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (receiver_ == nullptr) return;
    std::lock_guard handoff(handoff_lock());
    // The flag is only written and read on the UI thread (shut/open and the queued call), so
    // the closure can read it without the lock. Holding the lock while queueing keeps the
    // receiver alive: shut() on the UI thread waits for us before the receiver can die.
    QMetaObject::invokeMethod(
        receiver_,
        [open = open_, fn = std::move(fn)]() {
            { std::lock_guard handoff(handoff_lock()); }
            if (*open) fn();
        },
        Qt::QueuedConnection);
}

}  // namespace dovrel
