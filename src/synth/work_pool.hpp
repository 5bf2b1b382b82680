#pragma once
// A small fixed set of worker threads for one render.
//
// parallel_for(count, f) runs f(0) ... f(count - 1) spread over the workers and the calling
// thread, and returns when all have finished. The caller keeps taking indices of its own call
// while any are left, so nested calls (tracks, then the notes of one chord) cannot starve:
// every index that is claimed is being run. Results must not depend on which thread runs an
// index: each index writes only its own output, and randomness is drawn before the call.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dovrel {

class WorkPool {
  public:
    // `workers` threads besides the caller; 0 runs everything on the calling thread.
    explicit WorkPool(unsigned workers);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

    // Rethrows the first exception an index threw, after every claimed index has ended.
    // A `leaf` job promises that its indices never wait for other work; while a caller waits
    // for the last indices of its own job it helps with leaf jobs, and only with those.
    void parallel_for(std::size_t count, const std::function<void(std::size_t)>& f,
                      bool leaf = false);

    // Returns once `done()` is true, helping with leaf jobs meanwhile. `done` is called with the
    // pool's lock held and must not call back into the pool; whoever makes it true calls wake().
    void help_until(const std::function<bool()>& done);
    void wake();

    // Workers for a render on this machine: one per further hardware thread.
    static unsigned default_workers();

  private:
    struct Job {
        const std::function<void(std::size_t)>* f = nullptr;
        std::size_t count = 0;
        std::size_t next = 0;      // next index to claim (guarded by mutex_)
        std::size_t finished = 0;  // indices ended (guarded by mutex_)
        bool leaf = false;
        std::exception_ptr error;
    };

    void worker_loop();
    // Runs one claimed index and records its end; takes and returns with the lock held.
    void run_index(Job& job, std::size_t index, std::unique_lock<std::mutex>& lock);
    // Claims the next index of `job`, dropping the job from the queue once all are claimed.
    std::size_t claim(Job& job);

    std::mutex mutex_;
    std::condition_variable changed_;  // a job was queued or an index ended
    std::deque<Job*> queue_;           // jobs with indices left to claim
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace dovrel
