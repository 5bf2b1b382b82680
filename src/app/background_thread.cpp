#include "app/background_thread.hpp"

#include <exception>
#include <iostream>
#include <thread>

namespace dovrel {

namespace {
std::atomic<int> g_live{0};
}

std::shared_ptr<BackgroundThread> BackgroundThread::start(std::function<void()> body) {
    std::shared_ptr<BackgroundThread> handle(new BackgroundThread);
    g_live.fetch_add(1, std::memory_order_acq_rel);
    try {
        std::thread([handle, body = std::move(body)]() {
            try {
                body();
            } catch (const std::exception& e) {
                // A failure the body does not handle ends the thread; the window goes on.
                std::cerr << e.what() << '\n';
            } catch (...) {
                std::cerr << "unknown failure on a background thread\n";
            }
            handle->alive_.store(false, std::memory_order_release);
            g_live.fetch_sub(1, std::memory_order_acq_rel);
        }).detach();
    } catch (...) {
        handle->alive_.store(false, std::memory_order_release);
        g_live.fetch_sub(1, std::memory_order_acq_rel);
        throw;
    }
    return handle;
}

int BackgroundThread::live_count() {
    return g_live.load(std::memory_order_acquire);
}

}  // namespace dovrel
