#pragma once
// Shared helpers of the playback and batch window tests.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/dovrel_app.hpp"
#include "../support/null_alsa.hpp"
#include "../support/temp_dir.hpp"

namespace dovrel::testing {

using dovrel::test::TempDir;

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

inline std::string read_file(const std::filesystem::path& p) {
    return dovrel::test::read_all(p);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        had_ = std::getenv(name) != nullptr;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

using dovrel::test::live_playback_expected;
using dovrel::test::use_null_alsa_device;

// How long a test waits for what must happen; a generous limit only guards against a hang.
// Sanitizer builds render a full-length song many times slower.
#ifdef DOVREL_SANITIZER_BUILD
inline constexpr int WAIT_LIMIT_MS = 900000;
#else
inline constexpr int WAIT_LIMIT_MS = 60000;
#endif

// The real window with its controller, as the program builds it, shown at the size every window
// test uses. The controller belongs to the window. HOME must be set first: the controller fixes
// its output folder at construction.
struct ShownWindow {
    QPointer<QWidget> widget;
    DovrelApp* app = nullptr;
};
inline ShownWindow show_window() {
    ShownWindow w;
    w.widget = new QWidget;
    w.app = new DovrelApp(w.widget);
    w.widget->resize(1000, 700);
    w.widget->show();
    return w;
}

// The window of show_window for the length of a test.
struct Window {
    ShownWindow shown = show_window();
    QWidget* widget = shown.widget;
    DovrelApp* app = shown.app;

    Window() = default;
    ~Window() {
        if (widget != nullptr) delete widget;
    }
    // Closes the window as the close box does; the window is gone afterwards.
    void close() {
        QPointer<QWidget> w = widget;
        widget->close();
        EXPECT_TRUE(QTest::qWaitFor([&] { return w.isNull(); }, WAIT_LIMIT_MS))
            << "window not destroyed";
        widget = w.data();
        app = nullptr;
    }
    QString status() const;
};

inline QString status_of(DovrelApp* app) {
    return app->stat->text();
}
inline QString Window::status() const {
    return status_of(app);
}

// Waits (processing events) until `cond` holds.
inline bool wait_until(const std::function<bool()>& cond, int limit_ms = WAIT_LIMIT_MS) {
    return QTest::qWaitFor(cond, limit_ms);
}

// A test of the real window with HOME in its own temporary folder; error boxes are recorded in
// `errors` instead of shown, and unsaved changes are discarded without asking.
class RealWindowTest : public ::testing::Test {
  protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().string()};
    Window win;
    DovrelApp* app = win.app;
    std::vector<QString> errors;

    RealWindowTest() {
        app->show_error = [this](const QString&, const QString& text) { errors.push_back(text); };
        app->ask_unsaved_changes = [] { return DovrelApp::UnsavedChoice::Discard; };
    }
    // Waits for the last worker (render, live render, Save Song) and the closures it posted.
    void wait_for_worker() {
        if (auto t = app->worker_thread()) {
            ASSERT_TRUE(wait_until([&] { return !t->alive(); }));
        }
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    // Synthesize of `score` from the editor, to its end.
    void synthesize(const std::string& score) {
        app->pre->setPlainText(QString::fromStdString(score));
        QTest::mouseClick(app->btn, Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return win.status().startsWith("Done!"); }))
            << win.status().toStdString();
        wait_for_worker();
    }
};

// A stand-in `lame` first on the program search path while it lives: it starts its file, reads
// all its input and then hangs, as an encoder of a long song would, after writing its process id.
class SlowEncoder {
    using path = std::filesystem::path;
  public:
    SlowEncoder() {
        const path script = bin_.path() / "lame";
        std::ofstream(script) << "#!/bin/sh\nfor last; do :; done\nprintf partial > \"$last\"\n"
                              << "echo $$ > '" << pid_file_.string() << "'\n"
                              << "cat > /dev/null\nexec sleep 600\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    // The encoder's process id once it is at work; 0 when it never started.
    pid_t wait_started() const {
        const bool started = wait_until([&] {
            std::ifstream in(pid_file_);
            std::string line;
            return std::getline(in, line) && !line.empty() && !in.eof();
        });
        if (!started) return 0;
        std::ifstream in(pid_file_);
        pid_t pid = 0;
        in >> pid;
        return pid;
    }
    // Whether the process is gone (a zombie counts as gone).
    static bool gone(pid_t pid) {
        // Plain read(2): the process may be reaped between open and read, which fails with
        // ESRCH, and a stream would throw on that instead of reporting the process gone.
        std::string stat;
        const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY);
        if (fd >= 0) {
            char buf[512];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) stat.assign(buf, static_cast<std::size_t>(n));
            ::close(fd);
        }
        const std::size_t close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && close + 2 < stat.size() &&
                                stat[close + 2] == 'Z');
    }

  private:
    TempDir bin_;
    path pid_file_ = bin_.path() / "pid";
    ScopedEnv path_{"PATH", bin_.path().string() + ":" +
                                (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
};

}  // namespace dovrel::testing
