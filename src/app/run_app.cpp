#include "app/run_app.hpp"

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "app/background_thread.hpp"
#include "app/dovrel_app.hpp"
#include "app/file_names.hpp"
#include "common/cleanup.hpp"

namespace dovrel {

namespace {

int run_window(int argc, char** argv, const std::optional<std::filesystem::path>& score) {
    QApplication app(argc, argv);
    QPointer<QWidget> window = new QWidget;
    auto* controller = new DovrelApp(window);  // owned by the window
    QObject::connect(window, &QObject::destroyed, &app, &QCoreApplication::quit);
    window->resize(1180, 760);
    window->show();
    // Loaded once the window shows, so an error box about the file sits over it.
    if (score) controller->open_score_file(qstring_from(*score));
    const int status = app.exec();
    // Threads still at work may not leave files or encoders behind the program: what they were
    // making goes now, and nothing new is started.
    shut_down_cleanup();

    // The window told every thread to end as it closed (a render is cancelled, a batch stops
    // before its next song, an encoder was ended just now): wait for them before anything they
    // may still hold is destroyed.
    BackgroundThread::join_all();
    delete window.data();
    return status;
}

}  // namespace

int run_app(int argc, char** argv) {
    return run_window(argc, argv, std::nullopt);
}

int run_app_with_file(int argc, char** argv, const std::filesystem::path& score) {
    return run_window(argc, argv, score);
}

}  // namespace dovrel
