#pragma once
// Shared helpers of the playback and batch window tests.

#include <gtest/gtest.h>

#include <unistd.h>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "app/dovrel_app.hpp"

namespace dovrel::testing {

// A fresh temporary folder, removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dovrel-pb-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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

// How long a test waits for what must happen; a generous limit only guards against a hang.
// Sanitizer builds render a full-length song many times slower.
#ifdef DOVREL_SANITIZER_BUILD
inline constexpr int WAIT_LIMIT_MS = 900000;
#else
inline constexpr int WAIT_LIMIT_MS = 60000;
#endif

// The real window with its controller, as the program builds it. HOME must be set first: the
// controller fixes its output folder at construction.
struct Window {
    QWidget* widget = new QWidget;
    DovrelApp* app = new DovrelApp(widget);  // owned by the window

    Window() {
        widget->resize(1000, 700);
        widget->show();
    }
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

}  // namespace dovrel::testing
