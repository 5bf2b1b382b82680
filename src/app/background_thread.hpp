#pragma once
// Threads that do not keep the window waiting: the synthesis worker and the batch generator.
//
// A background thread is detached at once and never joined. Its handle reports whether the
// body is still running; a process-wide count lets the program entry end the process without
// running destructors under a thread that is still busy.

#include <atomic>
#include <functional>
#include <memory>

namespace dovrel {

class BackgroundThread {
  public:
    // Starts `body` on a new detached thread. The handle may be dropped at any time.
    static std::shared_ptr<BackgroundThread> start(std::function<void()> body);

    // True until the body has returned (or thrown).
    bool alive() const { return alive_.load(std::memory_order_acquire); }

    // Number of background threads whose body has not yet returned, over the whole process.
    static int live_count();

  private:
    BackgroundThread() = default;
    std::atomic<bool> alive_{true};
};

}  // namespace dovrel
