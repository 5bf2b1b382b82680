// A score handed over by the desktop (dovrel-open FILE) loads as Browse loads it, without the
// file dialog; a file that cannot be read shows the error box and changes nothing.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/dovrel_app.hpp"
#include "playback_support.hpp"

namespace dovrel {
namespace {

namespace fs = std::filesystem;

// Loads one good score and then tries two unreadable paths in the same window, so each failure is
// checked against the text and path the good load left. The dialog and error hooks are replaced
// first, so the test can count the calls to them.
TEST(OpenScoreFile, LoadsTheFileAsBrowseDoesAndReportsAnUnreadableOne) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path root = dir.path().toStdString();
    const testing::ShownWindow shown = testing::show_window();
    QPointer<QWidget> window = shown.widget;
    DovrelApp* app = shown.app;
    int dialogs = 0;
    std::vector<QString> errors;
    app->ask_open_file = [&] {
        ++dialogs;
        return QString();
    };
    app->show_error = [&](const QString& title, const QString& text) {
        errors.push_back(title + ": " + text);
    };

    const fs::path score = root / "night walk.dovrel";
    // Binary mode keeps the CRLF endings on disk, and the temporary stream closes at the
    // semicolon, so the whole file is written before it is opened.
    std::ofstream(score, std::ios::binary) << "BPM 80\r\nTRACK lead {\r\n  C4:q\r\n}\r\n";
    app->open_score_file(QString::fromStdString(score.string()));
    EXPECT_EQ(dialogs, 0);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(app->pre->toPlainText(), "BPM 80\nTRACK lead {\n  C4:q\n}\n");
    EXPECT_EQ(app->lbl->text(), "night walk.dovrel");
    EXPECT_EQ(app->input_path, score);

    // The second path is the folder itself, which exists but cannot be read as a file.
    for (const fs::path& bad : {root / "missing.dovrel", root}) {
        errors.clear();
        app->open_score_file(QString::fromStdString(bad.string()));
        ASSERT_EQ(errors.size(), 1u) << bad;
        EXPECT_TRUE(errors[0].startsWith("Error: Cannot read file: ")) << errors[0].toStdString();
        EXPECT_EQ(app->pre->toPlainText(), "BPM 80\nTRACK lead {\n  C4:q\n}\n");
        EXPECT_EQ(app->input_path, score);
    }
    EXPECT_EQ(dialogs, 0);
    // The hooks hold references to locals of this test, so the window goes first.
    delete window.data();
}

}  // namespace
}  // namespace dovrel
