#include "app/ui_poster.hpp"

#include <QMetaObject>

namespace dovrel {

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
    // The flag is only written and read on the UI thread (shut/open and the queued call), so
    // the closure can read it without the lock. Holding the lock while queueing keeps the
    // receiver alive: shut() on the UI thread waits for us before the receiver can die.
    QMetaObject::invokeMethod(
        receiver_,
        [open = open_, fn = std::move(fn)]() {
            if (*open) fn();
        },
        Qt::QueuedConnection);
}

}  // namespace dovrel
