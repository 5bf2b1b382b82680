/*
 * Hands out the indices of queued jobs one at a time to the workers and to the threads that call
 * in. One mutex guards the queue and the job counters, and it is dropped while an index's function
 * runs. A single condition variable carries all news, so each sleeper rechecks its own condition
 * after waking.
 */
#include "synth/work_pool.hpp"

#include <algorithm>

namespace dovrel {

WorkPool::WorkPool(unsigned workers) {
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { worker_loop(); });
}

WorkPool::~WorkPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
}

unsigned WorkPool::default_workers() {
    const unsigned hw = std::thread::hardware_concurrency();
    // An unknown thread count is reported as 0, which like 1 gives no workers; 8 gives 7, leaving
    // one thread for the caller.
    return hw > 1 ? hw - 1 : 0;
}

std::size_t WorkPool::claim(Job& job) {
    const std::size_t index = job.next++;
    // The job lives on its caller's stack, so it must leave the queue before its last index can
    // finish. With count 3, the third claim removes it.
    if (job.next == job.count) queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
    return index;
}

void WorkPool::run_index(Job& job, std::size_t index, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::exception_ptr error;
    try {
        (*job.f)(index);
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    if (error && !job.error) job.error = error;
    // Counted under the lock, so the caller cannot see the job as finished and destroy it while
    // this thread still uses it.
    if (++job.finished == job.count) changed_.notify_all();
}

void WorkPool::worker_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Job& job = *queue_.front();
        run_index(job, claim(job), lock);
    }
}

void WorkPool::parallel_for(std::size_t count, const std::function<void(std::size_t)>& f,
                            bool leaf) {
    if (count == 0) return;
    if (threads_.empty() || count == 1) {
        for (std::size_t i = 0; i < count; ++i) f(i);
        return;
    }
    Job job;
    job.f = &f;
    job.count = count;
    job.leaf = leaf;
    std::unique_lock lock(mutex_);
    queue_.push_back(&job);
    changed_.notify_all();
    while (job.next < job.count) run_index(job, claim(job), lock);
    for (;;) {
        if (job.finished == job.count) break;
        const auto other =
            std::find_if(queue_.begin(), queue_.end(), [](Job* j) { return j->leaf; });
        if (other != queue_.end()) {
            Job& help = **other;
            run_index(help, claim(help), lock);
            continue;
        }
        // The checks above ran under the lock that wait gives up atomically, so no finish or new
        // job slips by unseen.
        changed_.wait(lock);
    }
    if (job.error) std::rethrow_exception(job.error);
}

void WorkPool::help_until(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (done()) return;
        const auto leaf =
            std::find_if(queue_.begin(), queue_.end(), [](Job* j) { return j->leaf; });
        if (leaf != queue_.end()) {
            Job& help = **leaf;
            run_index(help, claim(help), lock);
            continue;
        }
        changed_.wait(lock);
    }
}

void WorkPool::wake() {
    // Without the lock, the notify could fall between a false done() and the wait in help_until,
    // and be lost.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

}  // namespace dovrel
