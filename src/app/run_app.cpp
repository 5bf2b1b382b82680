#include "app/run_app.hpp"

#include <QApplication>
#include <QPointer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/background_thread.hpp"
#include "app/dovrel_app.hpp"

namespace dovrel {

int run_app(int argc, char** argv) {
    QApplication app(argc, argv);
    QPointer<QWidget> window = new QWidget;
    new DovrelApp(window);  // owned by the window
    QObject::connect(window, &QObject::destroyed, &app, &QCoreApplication::quit);
    window->resize(1180, 760);
    window->show();
    const int status = app.exec();

    if (BackgroundThread::live_count() > 0) {
        // A worker or batch thread still runs and nothing waits for it: end the process here,
        // without running destructors under its feet.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    delete window.data();
    return status;
}

}  // namespace dovrel
