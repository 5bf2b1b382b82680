// The window's background threads: a failure a body lets through reaches its listener (and the
// window's status line), and closing joins every thread, those started by other threads too.

#include <gtest/gtest.h>

#include <QTest>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/background_thread.hpp"
#include "app/dovrel_app.hpp"
#include "playback_support.hpp"

namespace dovrel {
namespace {

TEST(BackgroundThreads, FailuresReachTheListenerAndJoinAllWaitsForEveryThread) {
    std::atomic<bool> go{false};
    std::atomic<int> finished{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    auto listen = [&](const std::string& m) {
        const std::lock_guard lock(mutex);
        failures.push_back(m);
    };
    auto wait_for_go = [&] {
        while (!go.load()) std::this_thread::yield();
    };
    // One that fails, one that ends well, and one that starts another before it ends.
    BackgroundThread::start([&] {
        wait_for_go();
        ++finished;
        throw std::runtime_error("the disk went away");
    }, listen);
    BackgroundThread::start([&] {
        wait_for_go();
        ++finished;
    }, listen);
    BackgroundThread::start([&] {
        wait_for_go();
        BackgroundThread::start([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++finished;
        }, listen);
        ++finished;
    }, listen);
    EXPECT_GE(BackgroundThread::live_count(), 3);
    go = true;
    BackgroundThread::join_all();
    EXPECT_EQ(finished.load(), 4);
    EXPECT_EQ(BackgroundThread::live_count(), 0);
    EXPECT_EQ(failures, std::vector<std::string>{"the disk went away"});
}

// A failure on a window's thread that no one handled is shown in the status line, not only
// written to standard error.
using BackgroundThreadWindow = testing::RealWindowTest;

TEST_F(BackgroundThreadWindow, AFailureOnABackgroundThreadIsShownInTheStatusLine) {
    app->stat->setText("Ready");
    BackgroundThread::start([] { throw std::runtime_error("Cannot write the song: disk full"); },
                            app->_thread_failure_shown());
    EXPECT_TRUE(testing::wait_until(
        [&] { return app->stat->text() == "Cannot write the song: disk full"; }))
        << app->stat->text().toStdString();
}

}  // namespace
}  // namespace dovrel
