#pragma once
// Posting closures from any thread to the UI thread.
//
// Worker, batch and audio threads never touch widgets; they hand a closure to the poster, which
// queues it on the UI thread's event loop. Closures run one at a time, in the order they were
// posted. Once the window is gone (`shut`), closures still queued and closures posted later are
// dropped without running, so a closure may freely use the window's widgets and controller.

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <mutex>

namespace dovrel {

class UiPoster {
  public:
    UiPoster() = default;
    UiPoster(const UiPoster&) = delete;
    UiPoster& operator=(const UiPoster&) = delete;

    // UI thread: closures from now on run in the thread of `receiver` (the UI thread).
    void open(QObject* receiver);
    // UI thread: drops every closure still queued and every closure posted from now on.
    void shut();
    // Any thread: queues `fn` for the UI thread; does nothing once shut.
    void post(std::function<void()> fn);
    // UI thread: whether closures still run.
    bool is_open() const;

  private:
    mutable std::mutex mutex_;
    QObject* receiver_ = nullptr;  // guarded by mutex_; nulled by shut() before it dies
    // Checked again when a queued closure runs, so a closure queued before shut() is dropped.
    std::shared_ptr<bool> open_ = std::make_shared<bool>(false);
};

}  // namespace dovrel
