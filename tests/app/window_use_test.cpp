// The window as its users meet it: failures that reach the status line, files that did not load
// as text, keeping a rendered song, the title, seeking, honest progress, batch errors that stay
// readable, tool tips and the Tab order.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <iterator>
#include <filesystem>
#include <string>
#include <vector>

#include "app/dovrel_app.hpp"
#include "output/loudness.hpp"
#include "output/sound_file.hpp"
#include "output/song_format.hpp"
#include "output/tags.hpp"
#include "playback_support.hpp"

namespace dovrel {
namespace {

namespace fs = std::filesystem;
using namespace dovrel::testing;

const std::string SHORT_SCORE = "BPM 160\nTRACK lead {\n[C5:s E5:s G5:s B5:s] x8\n}\n";

class WindowUse : public RealWindowTest {
  protected:
    QString next_open, next_save, next_song;
    std::vector<QString> song_suggestions;
    int save_dialogs = 0;

    void SetUp() override {
        app->ask_open_file = [this] { return next_open; };
        app->ask_save_file = [this] {
            ++save_dialogs;
            return next_save;
        };
        app->ask_song_file = [this](const QString& suggested) {
            song_suggestions.push_back(suggested);
            return next_song;
        };
        app->ask_unsaved_changes = [] { return DovrelApp::UnsavedChoice::Discard; };
    }
    void TearDown() override {
        if (win.app == nullptr) return;  // closed by the test, which waited for its threads
        app->shared->_batch_stop.store(true);
        for (const std::shared_ptr<BackgroundThread>& t : {app->worker_thread(), app->_batch_thread})
            if (t) {
                EXPECT_TRUE(wait_until([&] { return !t->alive(); }));
            }
        QCoreApplication::processEvents();
    }
    void open(const fs::path& file) {
        next_open = QString::fromStdString(file.string());
        QTest::mouseClick(app->input_row().browse_button(), Qt::LeftButton);
    }
    void synthesize(const std::string& score) {
        app->pre->setPlainText(QString::fromStdString(score));
        QTest::mouseClick(app->btn, Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return win.status().startsWith("Done!"); }))
            << win.status().toStdString();
    }
};

TEST_F(WindowUse, PlayThatCannotStartSaysWhyAndResetsTheButton) {
    if (HAS_SD()) {
        // Live playback would take the kept mix: a song with no mix kept goes to the system
        // player, as every song does on a machine without an audio device.
        const fs::path song = home.path() / "song.mp3";
        write_file(song, "ID3");
        app->shared->temp_mp3.store(std::make_shared<const ExportedFile>(ExportedFile{song}));
        app->p_btn->setEnabled(true);
    } else {
        synthesize(SHORT_SCORE);
    }
    // No system player on the search path either.
    TempDir empty;
    ScopedEnv no_player{"PATH", empty.path().string()};
    QTest::mouseClick(app->p_btn, Qt::LeftButton);
    EXPECT_TRUE(win.status().contains("Cannot start xdg-open")) << win.status().toStdString();
    EXPECT_EQ(app->p_btn->text(), "Play Audio");
    EXPECT_TRUE(app->p_btn->isEnabled());
    EXPECT_FALSE(app->player_process);
}

// A file that is not UTF-8 loads as the reader sees it, says so, and is never written over by
// Save: Save asks for a name, and that name cannot be the file itself.
TEST_F(WindowUse, AFileThatIsNotTextIsNeverWrittenOverBySave) {
    const fs::path picture = home.path() / "cover.png";
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18);
    write_file(picture, png);
    open(picture);
    EXPECT_TRUE(win.status().contains("not valid UTF-8 text")) << win.status().toStdString();
    EXPECT_TRUE(app->pre->toPlainText().contains(QChar(0xFFFD)));
    EXPECT_EQ(app->input_path, picture) << "still the render source, as Browse makes it";

    QTest::keyClicks(app->pre, "x");
    // Save asks like Save As; the user picks the picture itself: refused with a message.
    next_save = QString::fromStdString(picture.string());
    QTest::mouseClick(app->input_row().save_button(), Qt::LeftButton);
    EXPECT_EQ(save_dialogs, 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].contains("did not load as text")) << errors[0].toStdString();
    EXPECT_EQ(read_file(picture), png);

    // Another name is saved, and from then on Save writes there.
    const fs::path copy = home.path() / "cover.dovrel";
    next_save = QString::fromStdString(copy.string());
    QTest::mouseClick(app->input_row().save_button(), Qt::LeftButton);
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(fs::exists(copy));
    QTest::keyClicks(app->pre, "y");
    QTest::mouseClick(app->input_row().save_button(), Qt::LeftButton);
    EXPECT_EQ(save_dialogs, 2);
    EXPECT_EQ(read_file(picture), png);
}

TEST_F(WindowUse, SaveSongKeepsTheLastRenderedSongInTheChosenFormat) {
    EXPECT_FALSE(app->controls().save_song_button()->isEnabled()) << "nothing rendered yet";
    const fs::path folder = home.path() / "scores";
    fs::create_directories(folder);
    const fs::path score = folder / "night walk.dovrel";
    write_file(score, SHORT_SCORE);
    open(score);
    QTest::mouseClick(app->btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return win.status().startsWith("Done!"); }));
    ASSERT_TRUE(app->controls().save_song_button()->isEnabled());

    struct Case {
        const char* name;
        SongFormat format;
    };
    for (const Case& c : {Case{"keep.mp3", SongFormat::Mp3}, Case{"keep.flac", SongFormat::Flac}}) {
        SCOPED_TRACE(c.name);
        const fs::path out = home.path() / c.name;
        next_song = QString::fromStdString(out.string());
        QTest::mouseClick(app->controls().save_song_button(), Qt::LeftButton);
        wait_for_worker();
        // The dialog starts in the score's folder with the score's name.
        EXPECT_EQ(song_suggestions.back().toStdString(), (folder / "night walk.mp3").string());
        EXPECT_EQ(win.status().toStdString(), "Saved " + out.string());
        EXPECT_TRUE(errors.empty());
        ASSERT_TRUE(fs::exists(out));
        EXPECT_EQ(sniff_song_format(read_file(out).substr(0, 12)), c.format);
        EXPECT_EQ(read_score_tag(out),
                  std::optional<std::string>(QString::fromStdString(SHORT_SCORE).trimmed().toStdString()));
        EXPECT_TRUE(app->controls().save_song_button()->isEnabled());
        EXPECT_FALSE(app->controls().progress_bar()->isVisible());
    }
    // A failed save says why and leaves nothing behind.
    next_song = QString::fromStdString((home.path() / "missing" / "x.mp3").string());
    QTest::mouseClick(app->controls().save_song_button(), Qt::LeftButton);
    wait_for_worker();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(win.status(), "Error");
    EXPECT_FALSE(fs::exists(home.path() / "missing"));

    // Cancelled: nothing happens.
    next_song.clear();
    const QString before = win.status();
    QTest::mouseClick(app->controls().save_song_button(), Qt::LeftButton);
    EXPECT_EQ(win.status(), before);
    EXPECT_FALSE(app->worker_thread()->alive());
}

// The loudness chosen in the controls reaches the saved song: integrated loudness at the
// target, unless the true-peak ceiling holds it lower.
TEST_F(WindowUse, SavedSongsReachTheChosenLoudness) {
    EXPECT_EQ(app->controls().loudness_target(), std::nullopt) << "off unless chosen";
    synthesize("BPM 100\nTRACK pad { [C4,E4,G4]:w [A3,C4,E4]:w }\nTRACK Beat { [K:q S:q] x4 }\n");
    QComboBox* box = app->controls().loudness_box();
    const int streaming = box->findText("-14 LUFS (streaming)");
    ASSERT_GE(streaming, 0);
    box->setCurrentIndex(streaming);
    const fs::path out = home.path() / "loud.wav";
    next_song = QString::fromStdString(out.string());
    QTest::mouseClick(app->controls().save_song_button(), Qt::LeftButton);
    wait_for_worker();
    ASSERT_TRUE(errors.empty()) << errors.front().toStdString();
    const Sound sound = read_sound_file(out);
    const Loudness measured = measure_loudness(sound.samples, sound.rate);
    if (measured.true_peak_dbtp < -1.1)
        EXPECT_NEAR(measured.integrated_lufs, -14.0, 0.5);
    else
        EXPECT_NEAR(measured.true_peak_dbtp, -1.0, 0.3);
}

TEST_F(WindowUse, TheTitleNamesTheScoreAndMarksUnsavedChanges) {
    EXPECT_EQ(win.widget->windowTitle(), "Dovrel");
    const fs::path score = home.path() / "demo.dovrel";
    write_file(score, SHORT_SCORE);
    open(score);
    EXPECT_EQ(win.widget->windowTitle(), QString::fromUtf8("demo.dovrel \u2014 Dovrel"));
    EXPECT_EQ(app->lbl->toolTip().toStdString(), score.string());
    QTest::keyClicks(app->pre, "x");
    EXPECT_EQ(win.widget->windowTitle(), QString::fromUtf8("demo.dovrel* \u2014 Dovrel"));
    QTest::mouseClick(app->input_row().save_button(), Qt::LeftButton);
    EXPECT_EQ(win.widget->windowTitle(), QString::fromUtf8("demo.dovrel \u2014 Dovrel"));
    // A composed song is in no file yet: closing would ask about it, and the title says so.
    QTest::mouseClick(app->_oneshot_btn, Qt::LeftButton);
    EXPECT_EQ(win.widget->windowTitle(), QString::fromUtf8("Untitled* \u2014 Dovrel"));
}

// A click on the waveform moves the playhead; live playback takes the new place at its next
// block, and without a stream the next Play starts there.
TEST_F(WindowUse, AClickOnTheWaveformSeeks) {
    synthesize(SHORT_SCORE);
    const std::shared_ptr<const Mix> mix = app->_raw_audio();
    ASSERT_TRUE(mix);
    WaveformView* wave = app->playback_view().waveform();
    ASSERT_GT(wave->width(), 10);
    const int x = wave->width() / 2;
    QTest::mouseClick(wave, Qt::LeftButton, {}, QPoint(x, wave->height() / 2));
    const std::size_t at = column_begin(x, mix->samples.size(), wave->width());
    EXPECT_EQ(wave->playhead(), at);
    EXPECT_TRUE(app->playback_view().time_label()->text().startsWith(
        clock_text(at, Mix::sample_rate) + " / "));
    EXPECT_TRUE(app->playback_view().time_label()->text().endsWith(
        clock_text(mix->samples.size(), Mix::sample_rate)));

    // The audio callback, driven by hand as the audio library would: the request is taken at
    // the start of the block, which then plays from there.
    // A block from the start leaves a tail behind; the seek a click makes while playing follows.
    AppShared& s = *app->shared;
    s.player.prepare(0);
    std::vector<float> block(PLAYBACK_CHUNK);
    DovrelApp::_audio_callback(s, block.data(), block.size(), nullptr, 0);
    s.player.seek(at);
    DovrelApp::_audio_callback(s, block.data(), block.size(), nullptr, 0);
    EXPECT_EQ(s.player.playhead(), at);
    EXPECT_EQ(s._play_pos(), at + PLAYBACK_CHUNK);
    // The tail of the frame before the jump is not heard after it.
    const std::vector<float> hann = periodic_hann();
    for (std::size_t n = 0; n < 8; ++n)
        EXPECT_NEAR(block[n], mix->samples[at + n] * hann[n], 1e-6f) << n;
}

// While the encoder works, the bar says so and runs without an end; before, it stood at 100%.
TEST_F(WindowUse, TheProgressBarSaysEncodingWhileTheEncoderWorks) {
    SlowEncoder encoder;
    app->pre->setPlainText(QString::fromStdString(SHORT_SCORE));
    QTest::mouseClick(app->btn, Qt::LeftButton);
    ASSERT_NE(encoder.wait_started(), 0);
    ASSERT_TRUE(wait_until([&] { return app->controls().progress_bar()->maximum() == 0; }));
    QProgressBar* bar = app->controls().progress_bar();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->format(), QString::fromUtf8("Encoding MP3\u2026"));
    EXPECT_EQ(win.status(), "Synthesizing...") << "the status the window has always shown";
    const std::shared_ptr<BackgroundThread> worker = app->worker_thread();
    win.close();
    EXPECT_TRUE(wait_until([&] { return !worker->alive(); })) << "closing ends the encoder";
}

// Songs of a batch that fail are counted, and the last error stays in the status line's tool
// tip while the next songs are made.
TEST_F(WindowUse, BatchErrorsStayReadableAfterTheNextSongStarts) {
    using Stage = AppShared::BatchStage;
    // The first song's score is spoilt; the batch is stopped as the second pass starts.
    std::atomic<int> passes{0};
    app->shared->_batch_probe = [&](Stage stage, int, std::string& text) {
        if (stage == Stage::PassStart && ++passes == 2) app->shared->_batch_stop.store(true);
        if (stage == Stage::Composed && passes == 1) text = "no tracks here";
    };
    QTest::mouseClick(app->_gen_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return win.status().startsWith("Batch complete"); }));
    const QString tip = app->stat->toolTip();
    EXPECT_TRUE(tip.contains("Last error: Error: No valid TRACK blocks found")) << tip.toStdString();
    EXPECT_TRUE(tip.contains("Songs that failed: 1")) << tip.toStdString();
    EXPECT_TRUE(tip.startsWith(win.status()));
}

// Live: while a stream plays, a pause in typing renders the score again and swaps it in; a
// score that cannot render leaves the playing mix alone.
TEST_F(WindowUse, LiveModeSwapsInEachEditWhilePlaying) {
    if (!HAS_SD()) GTEST_SKIP() << "built without PortAudio";
    synthesize(SHORT_SCORE);
    // A stream that is opened but never started: the window is playing as far as it knows.
    app->_sd_stream = std::make_unique<AudioStream>([](std::span<float>) { return true; }, [] {});
    app->controls().live_box()->setChecked(true);
    const std::shared_ptr<const Mix> first = app->_raw_audio();

    app->pre->moveCursor(QTextCursor::End);
    app->pre->insertPlainText("TRACK bass {\nC2:w C2:w\n}\n");
    ASSERT_TRUE(wait_until([&] { return app->_raw_audio() != first; }));
    ASSERT_TRUE(wait_until([&] { return win.status() == "Live: playing the edited score"; }));
    EXPECT_EQ(app->live_renders(), 1) << "one render for one pause in typing";
    const std::shared_ptr<const SongText> kept = app->shared->_kept_text.load();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->score, app->pre->toPlainText().toStdString());
    EXPECT_EQ(app->playback_view().waveform()->mix(), app->_raw_audio());

    // The reader refuses the edited score: the last good mix plays on.
    const std::shared_ptr<const Mix> good = app->_raw_audio();
    app->pre->moveCursor(QTextCursor::End);
    app->pre->insertPlainText("BPM 0\n");  // the last tempo statement is the one in force
    ASSERT_TRUE(wait_until([&] { return win.status().startsWith("Live: still playing"); }));
    EXPECT_TRUE(win.status().contains("Tempo is 0 BPM")) << win.status().toStdString();
    EXPECT_EQ(app->_raw_audio(), good);

    // Switched off, edits render nothing.
    app->controls().live_box()->setChecked(false);
    const int renders = app->live_renders();
    QTest::keyClicks(app->pre, "#");
    EXPECT_FALSE(app->live_render_waiting());
    EXPECT_FALSE(app->live_rendering());
    EXPECT_EQ(app->live_renders(), renders);
    app->_stop_audio();
}

// A score file changed by another program loads again; with unsaved changes in the editor the
// user is asked first.
TEST_F(WindowUse, AScoreChangedOnDiskLoadsAgain) {
    const fs::path score = home.path() / "shared.dovrel";
    write_file(score, SHORT_SCORE);
    open(score);
    // Another editor saves by writing a new file and renaming it over the old one.
    const std::string second = "BPM 90\nTRACK keys {\nC4:h E4:h\n}\n";
    write_file(home.path() / "shared.dovrel.new", second);
    fs::rename(home.path() / "shared.dovrel.new", score);
    ASSERT_TRUE(wait_until([&] { return app->pre->toPlainText().toStdString() == second; }));
    EXPECT_FALSE(app->has_unsaved_changes());
    EXPECT_TRUE(win.status().contains("changed on disk")) << win.status().toStdString();
    EXPECT_EQ(app->score_file(), score) << "Save still writes there";

    // Unsaved changes: asked, and a no keeps the editor as it is.
    QTest::keyClicks(app->pre, "#");
    std::vector<QString> asked;
    bool reload = false;
    app->ask_reload = [&](const QString& file, const QString&) {
        asked.push_back(file);
        return reload;
    };
    const std::string third = "BPM 70\nTRACK keys {\nG4:w\n}\n";
    write_file(score, third);
    ASSERT_TRUE(wait_until([&] { return !asked.empty(); }));
    EXPECT_NE(app->pre->toPlainText().toStdString(), third);
    EXPECT_TRUE(app->has_unsaved_changes());
    reload = true;
    write_file(score, third + "\n");
    ASSERT_TRUE(wait_until([&] { return app->pre->toPlainText().toStdString() == third + "\n"; }));
    EXPECT_EQ(asked.size(), 2u);

    // The window's own save changes nothing it shows and asks nothing.
    QTest::keyClicks(app->pre, "#");
    QTest::mouseClick(app->input_row().save_button(), Qt::LeftButton);
    // The watch knows the file as saved: its notice of the write finds nothing new.
    EXPECT_TRUE(app->score_watch().up_to_date());
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_FALSE(app->has_unsaved_changes());

    // Changed into bytes that are not UTF-8: loaded as Browse loads it, so Save then asks for a
    // name instead of writing the editor's text over the file.
    const std::string binary("BPM 90\n\xff\xfe\x00\x01", 11);
    write_file(score, binary);
    ASSERT_TRUE(wait_until([&] { return app->pre->toPlainText().contains(QChar(0xFFFD)); }));
    EXPECT_TRUE(win.status().contains("not valid UTF-8 text")) << win.status().toStdString();
    QTest::keyClicks(app->pre, "x");
    next_save.clear();  // the dialog is cancelled
    QTest::mouseClick(app->input_row().save_button(), Qt::LeftButton);
    EXPECT_EQ(save_dialogs, 1);
    EXPECT_EQ(read_file(score), binary);
}

TEST_F(WindowUse, EveryControlExplainsItself) {
    std::vector<QWidget*> controls;
    for (QAbstractButton* b : win.widget->findChildren<QAbstractButton*>()) controls.push_back(b);
    for (QComboBox* c : win.widget->findChildren<QComboBox*>()) controls.push_back(c);
    controls.push_back(app->playback_view().waveform());
    controls.push_back(app->eq->canvas());
    ASSERT_GE(controls.size(), 14u);
    for (QWidget* w : controls) {
        const auto* button = qobject_cast<QAbstractButton*>(w);
        EXPECT_FALSE(w->toolTip().isEmpty())
            << w->metaObject()->className() << " "
            << (button ? button->text().toStdString() : std::string());
    }
}

// Tab walks the left pane, then the right pane, top to bottom and left to right; Ctrl+Tab leaves
// the editor, where Tab indents.
TEST_F(WindowUse, TabReachesEveryControlInReadingOrder) {
    const std::vector<QWidget*> expected{
        app->reference().text_box(),     app->_gen_btn,
        app->_oneshot_btn,               app->eq->enabled_box(),
        app->eq->preset_menu(),          app->eq->canvas(),
        app->input_row().browse_button(), app->input_row().save_button(),
        app->input_row().save_as_button(), app->pre,
        app->playback_view().waveform(), app->btn,
        app->resample_var,               app->prev_btn,
        app->p_btn,                      app->controls().live_box(),
        app->controls().save_song_button(),
        app->controls().loudness_box()};
    std::vector<QWidget*> seen;
    QWidget* w = expected.front();
    for (int i = 0; i < 200 && seen.size() < expected.size(); ++i, w = w->nextInFocusChain()) {
        if (std::find(expected.begin(), expected.end(), w) != expected.end() &&
            std::find(seen.begin(), seen.end(), w) == seen.end())
            seen.push_back(w);
    }
    EXPECT_EQ(seen, expected);
    for (QWidget* c : expected) EXPECT_NE(c->focusPolicy() & Qt::TabFocus, 0) << c->metaObject()->className();

    // Walked with the keys themselves: Tab, and Ctrl+Tab out of the editor, where Tab indents.
    // Play and Save Song are disabled before the first render, and so not visited.
    win.widget->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(win.widget));
    std::vector<QWidget*> enabled;
    std::copy_if(expected.begin(), expected.end(), std::back_inserter(enabled),
                 [](QWidget* c) { return c->isEnabled(); });
    ASSERT_EQ(enabled.size(), expected.size() - 2);
    enabled.front()->setFocus(Qt::TabFocusReason);
    std::vector<QWidget*> walked{QApplication::focusWidget()};
    while (walked.size() < enabled.size()) {
        QWidget* at = QApplication::focusWidget();
        ASSERT_NE(at, nullptr);
        if (at == app->pre) {
            QTest::keyClick(at, Qt::Key_Tab);
            EXPECT_EQ(app->pre->toPlainText(), "\t");
            EXPECT_EQ(QApplication::focusWidget(), app->pre);
            QTest::keyClick(at, Qt::Key_Tab, Qt::ControlModifier);
        } else {
            QTest::keyClick(at, Qt::Key_Tab);
        }
        walked.push_back(QApplication::focusWidget());
    }
    EXPECT_EQ(walked, enabled);
    // Back into the editor from the waveform with Shift+Tab, out of it with Ctrl+Shift+Tab.
    app->playback_view().waveform()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(app->playback_view().waveform(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), app->pre);
    QTest::keyClick(app->pre, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), app->input_row().save_as_button());
}

}  // namespace
}  // namespace dovrel
