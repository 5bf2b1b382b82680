// The score file and the window: another program writing the file in every way programs save,
// the status after each action, the first run (hint, examples, untitled title) and the keyboard.
//
// The file is written by a real second process (/bin/sh), while the window's event loop runs.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/examples.hpp"
#include "app/eq_widget.hpp"
#include "app/dovrel_app.hpp"
#include "playback_support.hpp"
#include "tests/support/run_program.hpp"

namespace dovrel {
namespace {

namespace fs = std::filesystem;
using namespace dovrel::testing;

const std::string OLD_SCORE = "BPM 100\nTRACK keys {\nC4:q E4:q G4:h\n}\n";
const std::string NEW_SCORE = "BPM 72\nTRACK pad {\n[A3,C4,E4]:w\n}\n";

class WindowFiles : public RealWindowTest {
  protected:
    fs::path score = home.path() / "song.dovrel";
    fs::path next = home.path() / "next.txt";  // what the writer puts in the score
    std::vector<QString> questions;
    // How the reload question is answered; it runs while the "box" is open.
    std::function<bool()> answer = [] { return false; };
    QString next_save;
    int save_dialogs = 0;

    void SetUp() override {
        // Active, so the window's keyboard shortcuts reach it.
        win.widget->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(win.widget));
        app->ask_save_file = [this] {
            ++save_dialogs;
            return next_save;
        };
        app->ask_reload = [this](const QString&, const QString& question) {
            questions.push_back(question);
            return answer();
        };
    }
    void open(const fs::path& file) {
        app->ask_open_file = [file] { return QString::fromStdString(file.string()); };
        QTest::mouseClick(app->input_row().browse_button(), Qt::LeftButton);
    }
    std::string editor() const { return app->pre->toPlainText().toStdString(); }
    void save() { QTest::keyClick(app->pre, Qt::Key_S, Qt::ControlModifier); }

    // Runs `script` in a shell of its own, with $S the score and $N the new text's file, and
    // waits, with the window's events running, until it has ended and the window has looked at
    // every change it made.
    void run_writer(const std::string& script) {
        test::RunOptions options;
        options.env = test::environment_with({"S=" + score.string(), "N=" + next.string()});
        test::RunningProgram sh({"/bin/sh", "-c", script}, home.path(), options);
        ASSERT_TRUE(wait_until([&] { return sh.ended(); }));
        const test::RunResult r = sh.finish();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_TRUE(wait_until([&] { return app->score_watch().up_to_date(); }));
    }
};

// Each way programs save, with a clean editor and with unsaved edits. A clean editor takes the
// new text without a question (and Ctrl+Z brings the old back); edits bring one question, and
// kept, they are what Save writes.
TEST_F(WindowFiles, EveryWayOfWritingTheFileEndsInOneStateAndSaveKeepsIt) {
    struct Case {
        const char* how;
        const char* script;
    };
    const Case cases[] = {
        {"in place", R"(cat "$N" > "$S")"},
        {"truncated, then written after a pause", R"(: > "$S"; sleep 0.3; cat "$N" > "$S")"},
        {"written beside and renamed over", R"(cat "$N" > "$S.new" && mv "$S.new" "$S")"},
        {"deleted, then created", R"(rm "$S"; sleep 0.2; cat "$N" > "$S")"},
        {"a burst of 20 saves",
         R"(for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19; do
              { printf 'BPM %d\n' $((60 + i)); cat "$N"; } > "$S"
            done
            cat "$N" > "$S")"},
    };
    write_file(next, NEW_SCORE);
    for (const Case& c : cases) {
        for (const bool edited : {false, true}) {
            SCOPED_TRACE(std::string(c.how) + (edited ? ", with unsaved edits" : ", clean"));
            write_file(score, OLD_SCORE);
            open(score);
            ASSERT_EQ(editor(), OLD_SCORE);
            if (edited) QTest::keyClicks(app->pre, "#");
            const std::string before = editor();
            questions.clear();

            run_writer(c.script);
            if (!edited) {
                EXPECT_TRUE(questions.empty()) << questions.front().toStdString();
                EXPECT_EQ(editor(), NEW_SCORE);
                EXPECT_FALSE(app->has_unsaved_changes());
                EXPECT_FALSE(win.widget->windowTitle().contains('*'));
                EXPECT_TRUE(win.status().startsWith("Loaded song.dovrel again"))
                    << win.status().toStdString();
                save();
                EXPECT_EQ(read_file(score), NEW_SCORE);
                // The text it replaced is one undo away, and counts as a change again.
                QTest::keyClick(app->pre, Qt::Key_Z, Qt::ControlModifier);
                EXPECT_EQ(editor(), OLD_SCORE);
                EXPECT_TRUE(app->has_unsaved_changes());
            } else {
                ASSERT_EQ(questions.size(), 1u);
                EXPECT_TRUE(questions[0].contains("not saved")) << questions[0].toStdString();
                EXPECT_EQ(editor(), before);
                EXPECT_TRUE(app->has_unsaved_changes());
                EXPECT_TRUE(win.widget->windowTitle().contains('*'));
                save();
                EXPECT_EQ(read_file(score), before);
            }
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(app->score_file(), score) << "Save still writes there";
        }
    }
}

// The report's own steps: one character typed, then the file emptied and written back as it
// was, after a pause. Nothing the editor holds is lost, nothing is asked (the file holds what
// it held), and Save writes the edited score, not 0 bytes.
TEST_F(WindowFiles, AFileEmptiedAndWrittenBackLeavesTheEditsAndSaveWritesThem) {
    write_file(score, OLD_SCORE);
    open(score);
    QTest::keyClicks(app->pre, "x");
    run_writer(R"(cp "$S" "$S.bak"; : > "$S"; sleep 0.3; cat "$S.bak" > "$S")");
    EXPECT_TRUE(questions.empty());
    EXPECT_EQ(editor(), "x" + OLD_SCORE);
    EXPECT_TRUE(app->has_unsaved_changes());
    save();
    EXPECT_EQ(read_file(score), "x" + OLD_SCORE);
}

// A file that stays empty would empty a clean editor: asked, saying so. Kept, the text is what
// Save writes; loaded, the editor empties and Ctrl+Z brings the score back.
TEST_F(WindowFiles, AnEmptiedFileAsksBeforeItEmptiesTheEditor) {
    write_file(score, OLD_SCORE);
    open(score);
    run_writer(R"(: > "$S")");
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_TRUE(questions[0].contains("now empty")) << questions[0].toStdString();
    EXPECT_FALSE(questions[0].contains("not saved")) << "there were no edits";
    EXPECT_EQ(editor(), OLD_SCORE);
    EXPECT_TRUE(app->has_unsaved_changes()) << "the editor holds what the file no longer does";
    save();
    EXPECT_EQ(read_file(score), OLD_SCORE);

    answer = [] { return true; };
    run_writer(R"(: > "$S")");
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(editor(), "");
    EXPECT_FALSE(app->has_unsaved_changes());
    QTest::keyClick(app->pre, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(editor(), OLD_SCORE);
}

// Changes that arrive while the question is open wait for its answer: one box, never a second
// on top of it, and the latest text is loaded once the answer is given.
TEST_F(WindowFiles, ChangesWhileTheQuestionIsOpenMakeNoSecondBox) {
    write_file(score, OLD_SCORE);
    open(score);
    QTest::keyClicks(app->pre, "#");
    const std::string latest = "BPM 64\nTRACK lead {\nE5:w\n}\n";
    write_file(next, NEW_SCORE);
    answer = [&] {
        // The box is open: the other program saves twice more meanwhile.
        write_file(next, latest);
        run_writer(R"(cat "$N" > "$S"; sleep 0.1; cat "$N" > "$S.new"; mv "$S.new" "$S")");
        return true;
    };
    run_writer(R"(cat "$N" > "$S")");
    EXPECT_EQ(questions.size(), 1u);
    EXPECT_TRUE(wait_until([&] { return editor() == latest; })) << editor();
    EXPECT_FALSE(app->has_unsaved_changes());
}

// A file that is removed leaves the editor's text, which is then the only copy: it counts as
// unsaved, and Save puts the file back.
TEST_F(WindowFiles, ARemovedFileLeavesTheTextAndSavePutsItBack) {
    write_file(score, OLD_SCORE);
    open(score);
    run_writer(R"(rm "$S")");
    EXPECT_TRUE(questions.empty());
    EXPECT_EQ(editor(), OLD_SCORE);
    EXPECT_TRUE(win.status().contains("removed")) << win.status().toStdString();
    EXPECT_TRUE(app->has_unsaved_changes());
    save();
    EXPECT_EQ(read_file(score), OLD_SCORE);
    // Followed again once it is back: a new text loads.
    write_file(next, NEW_SCORE);
    run_writer(R"(cat "$N" > "$S")");
    EXPECT_EQ(editor(), NEW_SCORE);
}

// Each action replaces the status: a file that is not text, then a good score, then Save.
TEST_F(WindowFiles, EachActionReplacesTheStatus) {
    const fs::path picture = home.path() / "cover.png";
    write_file(picture, std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
    open(picture);
    EXPECT_TRUE(win.status().contains("cover.png")) << win.status().toStdString();
    write_file(score, OLD_SCORE);
    open(score);
    EXPECT_EQ(win.status().toStdString(), "Opened " + score.string());
    QTest::keyClicks(app->pre, "#");
    save();
    EXPECT_EQ(win.status().toStdString(), "Saved " + score.string());
    // Save As to another name names that one.
    const fs::path copy = home.path() / "copy.dovrel";
    next_save = QString::fromStdString(copy.string());
    QTest::keyClick(app->pre, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(win.status().toStdString(), "Saved " + copy.string());
    // A file that cannot be read says so there as well as in the box.
    open(home.path() / "missing.dovrel");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(win.status(), errors[0]);
}

// First run: the empty editor shows a hint (not text) that leads to One-Shot and the examples;
// File > Examples opens a copy of one as an untitled score.
TEST_F(WindowFiles, AFirstRunFindsItsWayIn) {
    EXPECT_TRUE(app->pre->toPlainText().isEmpty());
    const QString hint = app->pre->placeholderText();
    EXPECT_TRUE(hint.contains("One-Shot")) << hint.toStdString();
    EXPECT_TRUE(hint.contains("Examples")) << hint.toStdString();

    QMenuBar* bar = win.widget->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    QMenu* examples = nullptr;
    for (QMenu* m : bar->findChildren<QMenu*>())
        if (m->title() == "&Examples") examples = m;
    ASSERT_NE(examples, nullptr);
    const fs::path demo = fs::path(DOVREL_SOURCE_DIR) / "examples" / "demo.dovrel";
    QAction* entry = nullptr;
    for (QAction* a : examples->actions())
        if (a->text() == "demo") entry = a;
    ASSERT_NE(entry, nullptr);
    entry->trigger();
    EXPECT_EQ(editor(), read_file(demo));
    EXPECT_EQ(app->input_path, std::nullopt) << "the example itself is not the render source";
    EXPECT_EQ(app->score_file(), std::nullopt);
    EXPECT_EQ(win.widget->windowTitle(), "Dovrel") << "nothing to lose yet";
    EXPECT_TRUE(win.status().contains("example demo.dovrel")) << win.status().toStdString();

    // Typed in, the untitled score says so, and Save asks for a name: the example stays.
    QTest::keyClicks(app->pre, "#");
    EXPECT_EQ(win.widget->windowTitle(), QString::fromUtf8("Untitled* \u2014 Dovrel"));
    const fs::path mine = home.path() / "mine.dovrel";
    next_save = QString::fromStdString(mine.string());
    save();
    EXPECT_EQ(save_dialogs, 1);
    EXPECT_EQ(read_file(mine), "#" + read_file(demo));
    EXPECT_EQ(win.widget->windowTitle(), QString::fromUtf8("mine.dovrel \u2014 Dovrel"));
}

// Help > Score language shows the guide that the manual page is made from, every section of it.
TEST_F(WindowFiles, HelpShowsTheScoreLanguageGuide) {
    QMenuBar* bar = win.widget->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    QAction* entry = nullptr;
    for (QMenu* m : bar->findChildren<QMenu*>())
        if (m->title() == "&Help")
            for (QAction* a : m->actions())
                if (a->text() == "&Score language") entry = a;
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(app->language_guide_window(), nullptr) << "made when first asked for";
    entry->trigger();
    QDialog* guide = app->language_guide_window();
    ASSERT_NE(guide, nullptr);
    EXPECT_TRUE(guide->isVisible());
    auto* text = guide->findChild<QTextBrowser*>();
    ASSERT_NE(text, nullptr);
    const std::string shown = text->toPlainText().toStdString();
    const std::string source = read_file(fs::path(DOVREL_SOURCE_DIR) / "man" / "dovrel.5.md");
    int sections = 0;
    std::istringstream lines(source);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("# ")) continue;
        ++sections;
        EXPECT_NE(shown.find(line.substr(2)), std::string::npos) << line;
    }
    EXPECT_GE(sections, 8);
    for (const char* words : {"sixty-fourth note", "DeepPad", "REPEAT GROUPS"})
        EXPECT_NE(shown.find(words), std::string::npos) << words;
    EXPECT_EQ(shown.find("% dovrel"), std::string::npos) << "the manual's title line is left out";
    // Asked again, the same window comes forward.
    entry->trigger();
    EXPECT_EQ(app->language_guide_window(), guide);
}

// Installed, the examples are found beside the program; from the build tree, in the sources.
TEST_F(WindowFiles, ExamplesAreFoundInstalledAndInTheBuildTree) {
    const fs::path prefix = home.path() / "usr";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share" / "dovrel" / "examples");
    write_file(prefix / "share" / "dovrel" / "examples" / "b.dovrel", OLD_SCORE);
    write_file(prefix / "share" / "dovrel" / "examples" / "a.dovrel", NEW_SCORE);
    write_file(prefix / "share" / "dovrel" / "examples" / "notes.txt", "not a score");
    const QString installed = examples_folder(QString::fromStdString((prefix / "bin").string()));
    EXPECT_EQ(fs::path(installed.toStdString()), prefix / "share" / "dovrel" / "examples");
    const QStringList scores = example_scores(installed);
    ASSERT_EQ(scores.size(), 2);
    EXPECT_TRUE(scores[0].endsWith("/a.dovrel"));
    EXPECT_TRUE(scores[1].endsWith("/b.dovrel"));

    const QString built = examples_folder(QString::fromStdString((home.path() / "build").string()));
    EXPECT_EQ(fs::canonical(built.toStdString()),
              fs::canonical(fs::path(DOVREL_SOURCE_DIR) / "examples"));
}

// The equalizer curve takes the focus when clicked, as its tool tip promises, and it and the
// waveform draw a frame while they have it.
TEST_F(WindowFiles, TheCurveAndTheWaveformTakeAndShowTheFocus) {
    QWidget* curve = app->eq->canvas();
    QWidget* wave = app->playback_view().waveform();
    app->pre->setFocus();
    QTest::mouseClick(curve, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(QApplication::focusWidget(), curve);
    for (QWidget* w : {curve, wave}) {
        SCOPED_TRACE(w->metaObject()->className());
        app->pre->setFocus();
        const QColor without = w->grab().toImage().pixelColor(0, w->height() / 2);
        w->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(w->hasFocus());
        const QImage with = w->grab().toImage();
        EXPECT_EQ(with.pixelColor(0, w->height() / 2), focus_frame_color());
        EXPECT_EQ(with.pixelColor(w->width() / 2, 0), focus_frame_color());
        EXPECT_NE(without, focus_frame_color());
    }
}

// The program's own questions (not the test's stand-ins) answer to Alt and the underlined
// letter of a button.
TEST_F(WindowFiles, TheQuestionsHaveKeyboardMnemonics) {
    Window other;  // a window whose questions are the real boxes
    // Once the box is up and active, notes its buttons' texts and presses Alt+`key` in it.
    std::vector<QString> texts;
    auto press_in_box = [&texts](Qt::Key key) {
        texts.clear();
        QTimer::singleShot(0, [key, &texts] {
            QWidget* box = nullptr;
            const bool up = wait_until([&] {
                box = QApplication::activeModalWidget();
                return box != nullptr && box->isVisible() && QApplication::activeWindow() == box;
            });
            if (!up) {
                if (box != nullptr) box->close();  // the answer then tells the failure
                return;
            }
            for (QAbstractButton* b : box->findChildren<QAbstractButton*>())
                texts.push_back(b->text());
            QTest::keyClick(box, key, Qt::AltModifier);
        });
    };
    const auto has = [&texts](const char* text) {
        return std::find(texts.begin(), texts.end(), QString::fromUtf8(text)) != texts.end();
    };

    press_in_box(Qt::Key_D);
    EXPECT_EQ(other.app->ask_unsaved_changes(), DovrelApp::UnsavedChoice::Discard);
    EXPECT_TRUE(has("&Save") && has("&Discard") && has("&Cancel"));
    press_in_box(Qt::Key_C);
    EXPECT_EQ(other.app->ask_unsaved_changes(), DovrelApp::UnsavedChoice::Cancel);

    press_in_box(Qt::Key_K);
    EXPECT_FALSE(other.app->ask_reload("song.dovrel", "song.dovrel was changed"));
    EXPECT_TRUE(has("&Load the File") && has("&Keep the Editor's Text"));
    press_in_box(Qt::Key_L);
    EXPECT_TRUE(other.app->ask_reload("song.dovrel", "song.dovrel was changed"));
}

// Looking for an audio device, the audio libraries write a line for every host and card they
// cannot reach (JACK without a server, ALSA's missing cards); none of that reaches standard
// error, while the program's own words still do.
TEST(AudioStart, TheDeviceProbeLeavesStandardErrorToTheProgram) {
    TempDir dir;
    const fs::path score = dir.path() / "probe.dovrel";
    write_file(score, "BPM 120\nTRACK lead {\nC4:q\n}\n");
    test::RunOptions options;
    // The machine as a user has it: no null device set up for the tests, JACK as it comes.
    options.env = test::environment_with({}, {"ALSA_CONFIG_PATH", "JACK_NO_START_SERVER"});
    test::RunningProgram tool(
        {std::string(DOVREL_BIN_DIR) + "/dovrel-tool", "watch", score.string(), "--play"},
        dir.path(), options);
    // Rendered, and told whether it plays: the probe is over.
    const bool told = wait_until([&] {
        return tool.out().find("rendered") != std::string::npos &&
               tool.err().find("watch: ") != std::string::npos;
    });
    ::kill(tool.pid(), SIGTERM);
    ASSERT_TRUE(wait_until([&] { return tool.ended(); })) << tool.err();
    const std::string err = tool.finish().err;
    ASSERT_TRUE(told) << err;
    const auto has = [&](const std::string& text) { return err.find(text) != std::string::npos; };
    EXPECT_FALSE(QString::fromStdString(err).toLower().contains("jack")) << err;
    EXPECT_FALSE(has("ALSA lib")) << err;
    EXPECT_TRUE(has("watch: playing") || has("watch: cannot play")) << err;
}

}  // namespace
}  // namespace dovrel
