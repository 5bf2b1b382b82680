#include "app/background_thread.hpp"

#include <exception>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace dovrel {

namespace {

std::atomic<int> g_live{0};

// The threads not yet joined. A thread that has ended is joined when the next one starts, so the
// list holds no more than the threads at work and the last few that ended.
struct Started {
    std::shared_ptr<BackgroundThread> handle;
    std::thread thread;
};

struct Registry {
    std::mutex mutex;
    std::vector<Started> threads;
    // At the end of the process, threads nobody joined (a program that never closed its window)
    // are left to end with it, as a thread does that was never joined.
    ~Registry() {
        for (Started& s : threads)
            if (s.thread.joinable()) s.thread.detach();
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

void report(const BackgroundThread::FailureFn& on_failure, const std::string& message) {
    std::cerr << message << '\n';
    if (!on_failure) return;
    try {
        on_failure(message);
    } catch (...) {
        // A listener that fails cannot tell anyone: standard error has the message.
    }
}

}  // namespace

std::shared_ptr<BackgroundThread> BackgroundThread::start(std::function<void()> body,
                                                          FailureFn on_failure) {
    std::shared_ptr<BackgroundThread> handle(new BackgroundThread);
    Registry& r = registry();
    std::vector<std::thread> ended;
    {
        const std::lock_guard lock(r.mutex);
        for (auto it = r.threads.begin(); it != r.threads.end();) {
            if (it->handle->alive()) {
                ++it;
                continue;
            }
            ended.push_back(std::move(it->thread));
            it = r.threads.erase(it);
        }
        g_live.fetch_add(1, std::memory_order_acq_rel);
        try {
            std::thread thread([handle, body = std::move(body),
                                on_failure = std::move(on_failure)]() {
                try {
                    body();
                } catch (const std::exception& e) {
                    report(on_failure, e.what());
                } catch (...) {
                    report(on_failure, "unknown failure on a background thread");
                }
                handle->alive_.store(false, std::memory_order_release);
                g_live.fetch_sub(1, std::memory_order_acq_rel);
            });
            r.threads.push_back(Started{handle, std::move(thread)});
        } catch (...) {
            handle->alive_.store(false, std::memory_order_release);
            g_live.fetch_sub(1, std::memory_order_acq_rel);
            throw;
        }
    }
    // Their bodies have returned: the joins are immediate, and made outside the lock.
    for (std::thread& t : ended) t.join();
    return handle;
}

int BackgroundThread::live_count() {
    return g_live.load(std::memory_order_acquire);
}

void BackgroundThread::join_all() {
    Registry& r = registry();
    for (;;) {
        std::vector<Started> threads;
        {
            const std::lock_guard lock(r.mutex);
            threads.swap(r.threads);
        }
        if (threads.empty()) return;
        // A body may start another thread before it ends: the next round joins that one.
        for (Started& s : threads) s.thread.join();
    }
}

}  // namespace dovrel
