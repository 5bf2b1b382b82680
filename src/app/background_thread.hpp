#pragma once
// Threads that do not keep the window waiting: the synthesis worker, the batch generator and the
// editor's diagnostics pass.
//
// A thread is started at once and joined when the program closes (`join_all`), after the window
// has told each body to end (the closing flag, the batch stop flag, a cancelled render). Its
// handle reports whether the body is still running and may be dropped at any time. A failure the
// body does not handle itself ends the thread: it goes to standard error and to the body's
// failure listener, which shows it to the user.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace dovrel {

class BackgroundThread {
  public:
    // Called on the background thread with the message of a failure the body let through.
    using FailureFn = std::function<void(const std::string& message)>;

    // Starts `body` on a new thread.
    static std::shared_ptr<BackgroundThread> start(std::function<void()> body,
                                                   FailureFn on_failure = {});

    // True until the body has returned (or thrown).
    bool alive() const { return alive_.load(std::memory_order_acquire); }

    // Number of background threads whose body has not yet returned, over the whole process.
    static int live_count();

    // Waits for every thread started so far to end and joins it. Called once the window is
    // closed and has told every body to end; any thread may call it but a background thread.
    static void join_all();

  private:
    BackgroundThread() = default;
    std::atomic<bool> alive_{true};
};

}  // namespace dovrel
