// The main window on real widgets: layout, the refusals, Synthesize and Preview through the real
// renderer and `lame` (checked with `mpg123`), Browse, One-Shot, error boxes and the close
// sequence.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/dovrel_app.hpp"
#include "playback_support.hpp"
#include "output/export.hpp"
#include "score/preview_cut.hpp"
#include "score/score.hpp"
#include "synth/mix.hpp"
#include "tests/support/run_program.hpp"

namespace dovrel {
namespace {

namespace fs = std::filesystem;

// Two short tracks, each a block of its own over several lines.
const char* const TWO_BLOCKS =
    "BPM 120\n"
    "TRACK lead {\n"
    "C4:q E4:q\n"
    "}\n"
    "TRACK pad {\n"
    "C3:w C3:w G3:w C3:w\n"
    "}\n";

// Builds one track of quarter notes cycling through four pitches. At BPM 120 a quarter lasts half
// a second, so the argument sets the length: melody(8) is about 4 seconds. Tests tell renders
// apart by that length.
std::string melody(int quarter_notes) {
    std::string s = "BPM 120\nTRACK lead {\n";
    const char* notes[] = {"C4", "E4", "G4", "C5"};
    for (int i = 0; i < quarter_notes; ++i) s += std::string(notes[i % 4]) + ":q ";
    return s + "\n}\n";
}

// Renders the text directly, without a window, to give the sample count that a mix made through
// the buttons should match.
std::size_t rendered_length(const std::string& text) {
    return synthesize_mix(std::nullopt, false, text).samples.size();
}

// The defaults double as the failure result: when mpg123 fails, the rate stays 0 and there are no
// samples, so a caller's rate check fails.
struct Decoded {
    int rate = 0;
    std::vector<std::int16_t> samples;
};

// Decodes an MP3 with the real mpg123 into 16-bit samples.
Decoded decode_mp3(const fs::path& mp3) {
    const test::TempDir dir;
    const fs::path wav = dir / "decoded.wav";
    if (test::run_program({"mpg123", "-q", "-w", wav.string(), mp3.string()}, dir.path())
            .exit_code != 0)
        return {};
    std::ifstream in(wav, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Decoded d;
    // A WAV file opens with 12 bytes: "RIFF", a size and "WAVE". The chunks follow, each with a
    // four-byte id, a four-byte size and then its body.
    std::size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        std::uint32_t size;
        // Copying with memcpy avoids a misaligned read. WAV stores its numbers little-endian, so
        // this reads them correctly on a little-endian machine.
        std::memcpy(&size, &bytes[pos + 4], 4);
        const std::string id(&bytes[pos], 4);
        // The sample rate follows the 8-byte chunk header, the 2-byte format tag and the 2-byte
        // channel count, hence offset 12.
        if (id == "fmt ") std::memcpy(&d.rate, &bytes[pos + 12], 4);
        if (id == "data") {
            // The size is capped at the bytes actually present, in case the header claims more,
            // then halved because each sample takes two bytes.
            const std::size_t n = std::min<std::size_t>(size, bytes.size() - pos - 8) / 2;
            d.samples.resize(n);
            std::memcpy(d.samples.data(), &bytes[pos + 8], n * 2);
            break;
        }
        pos += 8 + size;
    }
    return d;
}

// Share of a signal's energy in its first difference: grows with the high-frequency content.
double high_share(const std::vector<std::int16_t>& x) {
    // A constant signal gives 0 and one that flips sign at each sample gives 4: for 1, -1, 1, -1
    // the three steps add 3 to total and 3 * 4 = 12 to diff. Sums are doubles because a full-scale
    // step of 65535 squared does not fit in a 32-bit int.
    double total = 0, diff = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        total += double(x[i]) * x[i];
        const double d = double(x[i]) - x[i - 1];
        diff += d * d;
    }
    // Silence, or a signal of fewer than two samples, has no energy to divide by and counts as 0.
    return total > 0 ? diff / total : 0;
}

std::vector<fs::path> mp3s_in(const fs::path& dir) {
    std::vector<fs::path> found;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception. The listing order is unspecified, which does not matter to callers that expect
    // one file or none.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".mp3") found.push_back(e.path());
    return found;
}

// Binary mode keeps carriage returns and invalid UTF-8 exactly as given. An existing file is
// replaced, and the stream is closed on return, so the app can read the file straight away.
void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// A snapshot taken inside the error hook, so a test can check what the window showed while the box
// was still up, not only what it shows afterwards.
struct ErrorBox {
    QString title, text, status_while_shown;
    bool controls_enabled_while_shown = false;
};

// Lets the layouts react to a change: a new line in one box asks the boxes around it again.
void settle_layout() {
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
}

// Reads the palette role a label draws its text with, so tests can compare the colour without
// grabbing pixels.
QColor text_color(QWidget* w) {
    return w->palette().color(QPalette::WindowText);
}

// A window with its controller, answering dialogs through the test hooks; temporary files go
// to a folder of the test's own.
class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The app's temporary files get a subfolder, so a test can put its own files beside it,
        // through tmp.parent_path(), and still expect an exact listing of tmp.
        tmp = fs::path(dir.path().toStdString()) / "tmp";
        fs::create_directories(tmp);
        // qgetenv returns an empty array both for an unset variable and for an empty one, so the
        // flag is needed to restore the right state.
        had_tmpdir = qEnvironmentVariableIsSet("TMPDIR");
        old_tmpdir = qgetenv("TMPDIR");
        // Must come before the window opens and a render starts, so that temporary files land in
        // the test's folder from the first one on.
        qputenv("TMPDIR", QByteArray::fromStdString(tmp.string()));
        open_window();
    }

    // Separate from SetUp because a test that closes its window can open another. Both hooks are
    // installed again on each new controller.
    void open_window() {
        const testing::ShownWindow shown = testing::show_window();
        window = shown.widget;
        app = shown.app;
        // Returns at once, as if the user had dismissed the box immediately, so no modal dialog
        // blocks the test. The status and button state are read here, before the app moves on.
        app->show_error = [this](const QString& title, const QString& text) {
            errors.push_back({title, text, app->stat->text(), app->btn->isEnabled()});
        };
        // The counter lets a test prove that no dialog was asked for. An empty next_file plays the
        // part of a cancelled dialog.
        app->ask_open_file = [this] {
            ++dialogs;
            return next_file;
        };
    }

    void TearDown() override {
        // The worker has to end before the window is deleted and TMPDIR changes back. In tests
        // that already destroyed the window this returns at once, and the delete below then acts
        // on null, which does nothing.
        wait_for_worker();
        delete window.data();
        if (had_tmpdir)
            qputenv("TMPDIR", old_tmpdir);
        else
            qunsetenv("TMPDIR");
    }

    // Waits until the worker has ended, then lets its posted closure run.
    void wait_for_worker() {
        // The window is tested first: app is a plain pointer that is not reset when the window
        // goes, so it may be used only while the window exists.
        if (!window || !app->worker_thread()) return;
        auto worker = app->worker_thread();
        // qWaitFor keeps handling events while it polls, so closures the worker posts, such as the
        // one showing an error, can run on this thread. A plain join would hold them up. On a
        // timeout the assertion leaves only this helper, not the calling test.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !worker->alive(); }, 120000));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    // Empty text is meaningful: with a file loaded, the app then renders that file. If the click
    // is refused and no worker starts, the wait returns immediately.
    void synth_and_wait(QPushButton* button, const std::string& text) {
        app->pre->setPlainText(QString::fromStdString(text));
        QTest::mouseClick(button, Qt::LeftButton);
        wait_for_worker();
    }

    // Closing only schedules the window's deletion. Deferred deletes wait for control to return to
    // an event loop, which does not happen inside a test body, so they are delivered here
    // explicitly. Before a close this has nothing to delete.
    void destroy_window() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    // The final status depends on whether HAS_SD() reports real-time equalizer support, so tests
    // ask for the text instead of fixing one variant.
    QString done_text() const { return HAS_SD() ? "Done! (real-time EQ)" : "Done!"; }

    QTemporaryDir dir;
    fs::path tmp;
    bool had_tmpdir = false;
    QByteArray old_tmpdir;
    // Turns null by itself when the widget is destroyed, which is how tests and TearDown know
    // whether a window is left.
    QPointer<QWidget> window;
    DovrelApp* app = nullptr;
    // Grows over the whole test. A test that looks at several failures in turn has to clear it
    // between them.
    std::vector<ErrorBox> errors;
    int dialogs = 0;
    QString next_file;
};

TEST_F(WindowTest, OpensInItsStartingState) {
    EXPECT_EQ(window->windowTitle(), "Dovrel");
    EXPECT_EQ(window->minimumSize(), QSize(800, 600));
    EXPECT_EQ(app->stat->text(), "Ready");

    QStringList frames;
    for (QGroupBox* g : window->findChildren<QGroupBox*>()) frames << g->title();
    // findChildren follows the widget tree, so sorting keeps the check independent of the order in
    // which the boxes were created.
    frames.sort();
    EXPECT_EQ(frames,
              QStringList({"Batch Generator", "Controls", "Editor", "Equalizer", "Input File"}));

    // The length is passed explicitly, so the comparison does not rely on a terminating zero after
    // the reference text.
    EXPECT_EQ(app->reference().text_box()->toPlainText(),
              QString::fromUtf8(LANGUAGE_REF.data(), qsizetype(LANGUAGE_REF.size())));
    EXPECT_TRUE(app->reference().text_box()->isReadOnly());
    EXPECT_TRUE(app->pre->toPlainText().isEmpty());
    EXPECT_FALSE(app->pre->isReadOnly());
    // Scores line up in columns only in a monospaced font.
    EXPECT_TRUE(QFontInfo(app->pre->font()).fixedPitch());
    EXPECT_TRUE(QFontInfo(app->reference().text_box()->font()).fixedPitch());

    EXPECT_EQ(app->lbl->text(), "No file selected");
    const QString out_dir = QDir::homePath() + "/Desktop/dovrel-output";
    EXPECT_EQ(app->_out_dir_var, out_dir);
    EXPECT_EQ(app->batch_box().folder_label()->text(), out_dir);
    EXPECT_EQ(app->shared->_batch_output_dir, fs::path(out_dir.toStdString()));

    struct Button {
        QPushButton* button;
        QString text;
        bool enabled;
    };
    // Play Audio is the only button disabled at the start, since there is no mix or file to play
    // yet.
    for (const Button& b :
         {Button{app->_gen_btn, "Generate", true}, Button{app->_oneshot_btn, "One-Shot", true},
          Button{app->input_row().browse_button(), "Browse...", true},
          Button{app->btn, "Synthesize", true}, Button{app->prev_btn, "Preview", true},
          Button{app->p_btn, "Play Audio", false}}) {
        EXPECT_EQ(b.button->text(), b.text);
        EXPECT_EQ(b.button->isEnabled(), b.enabled) << b.text.toStdString();
    }
    EXPECT_EQ(app->resample_var->text(), "Vintage Resample (22kHz)");
    EXPECT_FALSE(app->resample_var->isChecked());
    EXPECT_FALSE(app->_raw_audio());
    EXPECT_FALSE(app->temp_mp3());
    const AppShared& s = *app->shared;
    EXPECT_EQ(std::vector<float>(s._hann().begin(), s._hann().end()), periodic_hann());
    EXPECT_EQ(std::vector<float>(s._ola_tail().begin(), s._ola_tail().end()),
              std::vector<float>(4096, 0.0f));
}

// At the smallest size the window allows, every control shows its whole text: buttons and check
// boxes get at least the width their text needs and lie inside the window; a status too long
// for its line is shortened on screen and kept whole in its text and tool tip.
TEST_F(WindowTest, NothingIsClippedAtTheMinimumSize) {
    const QString long_status = "Export error: Cannot write /home/someone/Desktop/dovrel-output/"
                                "lofi_042.mp3: No space left on device";
    // Starts at the minimum size checked in the opening test and grows, so the status line must
    // also cope with getting wider.
    for (const QSize size : {QSize(800, 600), QSize(1000, 700), QSize(1600, 900)}) {
        SCOPED_TRACE(size.width());
        window->resize(size);
        app->set_status(long_status);
        settle_layout();
        const QRect inside = window->rect();
        for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
            // Hidden buttons have no meaningful place in the layout, and those without a caption
            // have no text to clip.
            if (!b->isVisibleTo(window) || b->text().isEmpty()) continue;
            SCOPED_TRACE(b->text().toStdString());
            // The width must reach the preferred size, because that is what the caption needs. For
            // the height the smaller minimum hint is enough.
            EXPECT_GE(b->width(), b->sizeHint().width());
            EXPECT_GE(b->height(), b->minimumSizeHint().height());
            // A widget's own position is relative to its parent, so it is mapped to window
            // coordinates before the containment check.
            const QRect where(b->mapTo(window.data(), QPoint(0, 0)), b->size());
            EXPECT_TRUE(inside.contains(where));
        }
        const QRect status(app->stat->mapTo(window.data(), QPoint(0, 0)), app->stat->size());
        EXPECT_TRUE(inside.contains(status));
        // The status line may shrink, but it must not be squeezed away entirely by its neighbours.
        EXPECT_GT(app->stat->width(), 0);
        EXPECT_EQ(app->stat->text(), long_status);
        EXPECT_EQ(app->stat->toolTip(), long_status);
        // A short status fits whole at every size.
        app->set_status("Batch complete: 12 songs saved");
        settle_layout();
        // The long message was on the same label just before, so this also checks that the
        // shortening is worked out anew for new text.
        EXPECT_FALSE(app->stat->is_elided());
    }
}

TEST_F(WindowTest, RefusedRequestsOnlySetTheStatus) {
    std::atomic<bool> batch_may_end{false};
    struct Case {
        const char* name;
        std::string editor;
        bool hold_lock;
        bool batch;
        const char* status;
    };
    // Each case sets up one reason to refuse. No file is loaded here, so an editor holding only
    // spaces, tabs and line feeds leaves nothing to render.
    const Case cases[] = {
        {"blank editor", "  \n\t  \n", false, false, "Nothing to synthesize"},
        {"lock held", melody(4), true, false, "Already synthesizing..."},
        {"batch running", melody(4), false, true, "Stop batch first"},
    };
    for (const Case& c : cases) {
        for (QPushButton* button : {app->btn, app->prev_btn}) {
            SCOPED_TRACE(std::string(c.name) + " / " + button->text().toStdString());
            app->pre->setPlainText(QString::fromStdString(c.editor));
            // Resets the status so that a message left by the previous pass cannot satisfy the
            // check below.
            app->stat->setText("Ready");
            if (c.hold_lock) {
                // Taking the permit here puts the app in the state it is in while a render is
                // running.
                ASSERT_TRUE(app->shared->_synth_lock.try_acquire());
            }
            if (c.batch) {
                // The previous pass left this true, which would let the new thread end before the
                // click.
                batch_may_end = false;
                // This thread does no work and only has to be alive at the click. It captures the
                // flag by reference, and the pass waits for it to end before going on.
                app->_batch_thread = BackgroundThread::start([&] {
                    while (!batch_may_end)
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                });
            }
            QTest::mouseClick(button, Qt::LeftButton);
            // Checked right after the click without handling events: a refusal happens within the
            // click handler itself.
            EXPECT_EQ(app->stat->text(), c.status);
            EXPECT_FALSE(app->worker_thread());
            EXPECT_TRUE(app->btn->isEnabled());
            EXPECT_TRUE(app->_gen_btn->isEnabled());
            if (c.batch) {
                // Browse and One-Shot are refused without a word while a batch runs.
                QTest::mouseClick(app->input_row().browse_button(), Qt::LeftButton);
                app->_generate();
                EXPECT_EQ(dialogs, 0);
                EXPECT_EQ(app->pre->toPlainText().toStdString(), c.editor);
                EXPECT_EQ(app->stat->text(), c.status);
                batch_may_end = true;
                auto batch = app->_batch_thread;
                // The thread must have ended before the next pass replaces it, and
                // _is_batch_running() should turn false with it.
                ASSERT_TRUE(QTest::qWaitFor([&] { return !batch->alive(); }, 60000));
                EXPECT_FALSE(app->_is_batch_running());
            }
            // The refusal took no permit: the lock is exactly as the test left it.
            if (!c.hold_lock) {
                ASSERT_TRUE(app->shared->_synth_lock.try_acquire());
            }
            // By now the test holds the permit in each case, taken either before the click or just
            // above. Releasing it gives the next pass a free lock.
            app->shared->_synth_lock.release();
        }
    }
}

TEST_F(WindowTest, SynthesizeAndPreviewExportATemporaryMp3AtTheChosenRate) {
    struct Case {
        bool preview, vintage;
        const char* busy_status;
        int rate;
    };
    const std::string score = melody(8);
    fs::path previous;
    // The second pass previews a score with a single track, where the cut drops only the final
    // line feed, so the same duration is expected of all three passes.
    for (const Case c :
         {Case{false, false, "Synthesizing...", 44100}, Case{true, false, "Previewing...", 44100},
          Case{false, true, "Synthesizing...", 22050}}) {
        SCOPED_TRACE(c.busy_status + std::string(c.vintage ? " vintage" : ""));
        app->resample_var->setChecked(c.vintage);
        app->pre->setPlainText(QString::fromStdString(score));
        QTest::mouseClick(c.preview ? app->prev_btn : app->btn, Qt::LeftButton);
        // Read before wait_for_worker handles events. The worker's closing update is posted to
        // this thread and cannot have replaced the busy status yet.
        EXPECT_EQ(app->stat->text(), c.busy_status);
        for (QPushButton* b : {app->btn, app->prev_btn, app->_oneshot_btn, app->_gen_btn})
            EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
        EXPECT_TRUE(app->input_row().browse_button()->isEnabled());
        wait_for_worker();

        EXPECT_EQ(app->stat->text(), done_text());
        for (QPushButton* b :
             {app->btn, app->prev_btn, app->_oneshot_btn, app->_gen_btn, app->p_btn})
            EXPECT_TRUE(b->isEnabled()) << b->text().toStdString();
        EXPECT_TRUE(errors.empty());

        const auto mp3 = app->temp_mp3();
        ASSERT_TRUE(mp3);
        EXPECT_TRUE(mp3->temporary);
        EXPECT_EQ(mp3->path.extension(), ".mp3");
        EXPECT_EQ(mp3->path.parent_path(), tmp);
        // Exactly one preview file: the one it replaced is gone.
        EXPECT_EQ(mp3s_in(tmp), std::vector<fs::path>{mp3->path});
        if (!previous.empty()) {
            EXPECT_FALSE(fs::exists(previous));
        }
        previous = mp3->path;

        const auto mix = app->_raw_audio();
        ASSERT_TRUE(mix);
        EXPECT_EQ(mix->output_rate, c.rate);
        const Decoded decoded = decode_mp3(mp3->path);
        EXPECT_EQ(decoded.rate, c.rate);
        // The kept mix stays at 44100 Hz; only the file is at the output rate.
        const double mix_seconds = double(mix->samples.size()) / 44100;
        const double file_seconds = double(decoded.samples.size()) / c.rate;
        // MP3 encoding adds a short delay and pads to whole frames, so the lengths agree only
        // roughly. The tolerance is still tight enough to catch a wrong rate: 4 seconds of samples
        // written unresampled but labelled 22050 Hz would last 8.
        EXPECT_NEAR(file_seconds, mix_seconds, 0.15);
        // Eight half-second notes make 4 seconds. The lower bound rules out a mix and a file that
        // agree only because both are cut short.
        EXPECT_GT(mix_seconds, 3.5);  // eight quarter notes at 120 BPM
        // The lock was given back as the worker's last act.
        ASSERT_TRUE(app->shared->_synth_lock.try_acquire());
        app->shared->_synth_lock.release();
    }
}

TEST_F(WindowTest, WorkerRendersTheEditorTextElseTheLoadedFileReadAfresh) {
    // Kept beside tmp, not in it, so the song is not among the app's own temporary files.
    const fs::path file = tmp.parent_path() / "song.dovrel";
    write_bytes(file, melody(16));
    next_file = QString::fromStdString(file.string());
    QTest::mouseClick(app->input_row().browse_button(), Qt::LeftButton);
    ASSERT_EQ(app->input_path, file);

    struct Step {
        const char* what;
        bool preview;
        std::string editor;    // what the editor holds at the click
        std::string on_disk;   // what the loaded file holds at the click
        std::string expected;  // the text whose render the kept mix must match
    };
    // The texts are chosen so that a wrong source shows in the length. At BPM 120 melody(2) lasts
    // about 1 second and melody(16) about 8. In TWO_BLOCKS the lead lasts 1 second and the pad,
    // with 16 beats, 8, so a cut and a whole render differ clearly.
    const Step steps[] = {
        {"editor wins over file", false, melody(2), melody(16), melody(2)},
        {"empty editor reads the file afresh", false, "", melody(8), melody(8)},
        {"preview cuts the editor text", true, TWO_BLOCKS, melody(16),
         "BPM 120\nTRACK lead {\nC4:q E4:q\n}"},
        {"preview of the file renders it whole", true, "", TWO_BLOCKS, TWO_BLOCKS},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // The file changes after it was loaded through Browse, so a copy remembered from that
        // moment would give the wrong length.
        write_bytes(file, s.on_disk);
        synth_and_wait(s.preview ? app->prev_btn : app->btn, s.editor);
        ASSERT_EQ(app->stat->text(), done_text());
        const double expected = double(rendered_length(s.expected));
        // Three percent is far below the differences between the candidate texts, where the
        // nearest wrong length is half or double the right one.
        EXPECT_NEAR(double(app->_raw_audio()->samples.size()), expected, expected * 0.03);
    }
}

TEST_F(WindowTest, FailedRenderShowsTheErrorBoxThenRestoresTheControls) {
    // A successful render first, so there is an earlier file and mix that the failure could
    // wrongly replace.
    synth_and_wait(app->btn, melody(4));
    const auto earlier = app->temp_mp3();
    const auto earlier_mix = app->_raw_audio();
    ASSERT_TRUE(earlier);

    const std::string bad = "no track blocks here";
    std::string expected_message;
    // The expected message comes from calling the renderer directly, so the test requires the box
    // to show the renderer's own words without fixing them here.
    try {
        (void)synthesize_mix(std::nullopt, false, bad);
    } catch (const std::exception& e) {
        expected_message = e.what();
    }
    ASSERT_FALSE(expected_message.empty());

    synth_and_wait(app->btn, bad);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].title, "Error");
    EXPECT_EQ(errors[0].text.toStdString(), expected_message);
    // The box comes first; the controls return once it has been dismissed.
    EXPECT_EQ(errors[0].status_while_shown, "Synthesizing...");
    EXPECT_FALSE(errors[0].controls_enabled_while_shown);
    EXPECT_EQ(app->stat->text(), "Error");
    for (QPushButton* b : {app->btn, app->prev_btn, app->_oneshot_btn, app->_gen_btn, app->p_btn})
        EXPECT_TRUE(b->isEnabled()) << b->text().toStdString();
    // Compares the handle, not just the path: the failed render must leave the very same entry in
    // place, with its file still on disk.
    EXPECT_EQ(app->temp_mp3(), earlier);
    EXPECT_TRUE(fs::exists(earlier->path));
    EXPECT_EQ(app->_raw_audio(), earlier_mix);
    // The failing path has to give the permit back too, or later requests would be refused as
    // already synthesizing.
    ASSERT_TRUE(app->shared->_synth_lock.try_acquire());
    app->shared->_synth_lock.release();
}

TEST_F(WindowTest, FailureAfterTheRenderKeepsTheNewMixButNoFile) {
    // A temporary folder that does not exist: the render works, the temporary file cannot be made.
    qputenv("TMPDIR", QByteArray::fromStdString((tmp / "missing").string()));
    synth_and_wait(app->btn, melody(4));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].title, "Error");
    EXPECT_FALSE(errors[0].text.isEmpty());
    EXPECT_EQ(app->stat->text(), "Error");
    // The mix is kept before the temporary file is made, so it survives the failure. With no
    // export so far, the Play button stays in its disabled starting state.
    EXPECT_TRUE(app->_raw_audio());
    EXPECT_FALSE(app->temp_mp3());
    EXPECT_FALSE(app->p_btn->isEnabled());
}

TEST_F(WindowTest, FailedExportRemovesItsTemporaryFileAndKeepsTheEarlierOne) {
    synth_and_wait(app->btn, melody(4));
    const auto earlier = app->temp_mp3();
    const auto earlier_mix = app->_raw_audio();
    ASSERT_TRUE(earlier);

    // No encoder on the search path: the render works and the export cannot start `lame`.
    if (LAME_BIN() != "lame") GTEST_SKIP() << "the encoder is found beside the program";
    const fs::path empty_bin = tmp.parent_path() / "no-bin";
    fs::create_directories(empty_bin);
    const QByteArray old_path = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(empty_bin.string()));
    synth_and_wait(app->btn, melody(6));
    // Restored before the first assertion, because a failing ASSERT returns from the test and
    // would leave later tests without their programs.
    qputenv("PATH", old_path);

    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].title, "Error");
    EXPECT_TRUE(errors[0].text.contains("lame")) << errors[0].text.toStdString();
    EXPECT_EQ(app->stat->text(), "Error");
    // One comparison covers both halves: the failed export's own file is gone, and the earlier one
    // is still there.
    EXPECT_EQ(mp3s_in(tmp), std::vector<fs::path>{earlier->path});
    EXPECT_EQ(app->temp_mp3(), earlier);
    // The new mix was kept before the export, so it is what Play now plays.
    ASSERT_TRUE(app->_raw_audio());
    EXPECT_NE(app->_raw_audio(), earlier_mix);
    EXPECT_TRUE(app->p_btn->isEnabled());
}

TEST_F(WindowTest, ExportUsesTheEqualizerSettingOfTheMoment) {
    // Cut every band above 60 Hz to the bottom of the range, then compare with the switch off.
    QWidget* canvas = app->eq->canvas();
    // Band 0 is left alone, so low notes remain audible and the two exports differ in their higher
    // content.
    for (std::size_t band : {1u, 2u, 3u, 4u, 5u}) {
        // The handles start at 0 dB, so that is where each has to be grabbed. Dragging to the last
        // pixel row of the canvas gives the lowest gain, -100.
        const QPoint at = QPointF(app->eq->_band_x(band), app->eq->_db_to_y(0)).toPoint();
        QTest::mousePress(canvas, Qt::LeftButton, {}, at);
        QTest::mouseMove(canvas, QPoint(at.x(), canvas->height() - 1));
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(at.x(), canvas->height() - 1));
    }
    // Checks that the drags really reached the equalizer before any audio is compared.
    ASSERT_EQ(*app->eq->get_gains(), (EqGains{0, -100, -100, -100, -100, -100}));
    synth_and_wait(app->btn, melody(8));
    const double cut = high_share(decode_mp3(app->temp_mp3()->path).samples);

    // Switches the equalizer off without moving the bands, so the second export of the same score
    // is unfiltered.
    app->eq->enabled_box()->click();
    synth_and_wait(app->btn, melody(8));
    const double plain = high_share(decode_mp3(app->temp_mp3()->path).samples);
    // A value of 0 would mean that nothing was decoded or that the export was silent, and the
    // ratio below would say nothing.
    ASSERT_GT(plain, 0);
    EXPECT_LT(cut, plain * 0.2) << "cut " << cut << " plain " << plain;
}

TEST_F(WindowTest, BrowseDecodesUtf8AndTurnsEveryLineEndIntoLineFeed) {
    struct Case {
        const char* name;
        std::string bytes;
        QString text;
    };
    // The mixed case traced: the lone CR after a, the CR LF after b, the LF after c and the final
    // CR each become one line feed, giving four. The bytes FF and FE cannot occur in UTF-8, so
    // each turns into its own replacement character U+FFFD.
    const Case cases[] = {
        {"crlf.dovrel", "BPM 90\r\nTRACK a {\r\nC4:q\r\n}\r\n", "BPM 90\nTRACK a {\nC4:q\n}\n"},
        {"mixed.dovrel", "a\rb\r\nc\n\r", "a\nb\nc\n\n"},
        {"bad bytes.dovrel", "ok \xff\xfe end",
         QString("ok ") + QChar(0xFFFD) + QChar(0xFFFD) + " end"},
        {"utf8.txt", "caf\xc3\xa9 \xe2\x94\x80",
         QString("caf") + QChar(0xE9) + " " + QChar(0x2500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = tmp / c.name;
        write_bytes(file, c.bytes);
        next_file = QString::fromStdString(file.string());
        QTest::mouseClick(app->input_row().browse_button(), Qt::LeftButton);
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(app->pre->toPlainText(), c.text);
        // The label shows the bare file name, while input_path keeps the full path.
        EXPECT_EQ(app->lbl->text(), c.name);
        EXPECT_EQ(text_color(app->lbl), QColor("#000"));
        EXPECT_EQ(app->input_path, file);
    }
}

TEST_F(WindowTest, BrowseCancelledOrUnreadableLeavesEverythingAsItWas) {
    const fs::path good = tmp / "good.dovrel";
    write_bytes(good, melody(2));
    next_file = QString::fromStdString(good.string());
    QTest::mouseClick(app->input_row().browse_button(), Qt::LeftButton);
    // The state after one good load is the baseline that each failed or cancelled choice must
    // leave untouched.
    const QString editor = app->pre->toPlainText();

    // A named pipe that nothing writes to is refused at once instead of freezing the window,
    // and a device that never ends is not read.
    const fs::path pipe = tmp / "pipe.dovrel";
    // Opening a pipe for reading normally blocks until a writer appears, so a plain open would
    // hang the test here.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);

    struct Case {
        QString choice;
        bool error;
    };
    const Case cases[] = {
        {"", false},                                                        // cancelled
        {QString::fromStdString((tmp / "missing.dovrel").string()), true},  // no such file
        {QString::fromStdString(tmp.string()), true},                       // a folder
        {QString::fromStdString(pipe.string()), true},                      // a named pipe
        {QStringLiteral("/dev/zero"), true},                                // a device
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choice.toStdString());
        errors.clear();
        next_file = c.choice;
        QTest::mouseClick(app->input_row().browse_button(), Qt::LeftButton);
        ASSERT_EQ(errors.size(), c.error ? 1u : 0u);
        if (c.error) {
            EXPECT_EQ(errors[0].title, "Error");
            EXPECT_TRUE(errors[0].text.startsWith("Cannot read file: "))
                << errors[0].text.toStdString();
            // The prefix alone is not enough: a reason must follow it.
            EXPECT_GT(errors[0].text.size(), QString("Cannot read file: ").size());
        }
        EXPECT_EQ(app->pre->toPlainText(), editor);
        EXPECT_EQ(app->lbl->text(), "good.dovrel");
        EXPECT_EQ(app->input_path, good);
    }
}

TEST_F(WindowTest, OneShotComposesIntoTheEditorAndKeepsTheLoadedFile) {
    const fs::path file = tmp.parent_path() / "loaded.dovrel";
    write_bytes(file, melody(12));
    next_file = QString::fromStdString(file.string());
    QTest::mouseClick(app->input_row().browse_button(), Qt::LeftButton);

    QTest::mouseClick(app->_oneshot_btn, Qt::LeftButton);
    const QString song = app->pre->toPlainText();
    EXPECT_TRUE(song.contains("TRACK"));
    // parse_file also has to accept the song: an exception here fails the test, as does a song
    // without tracks.
    EXPECT_FALSE(parse_file(song.toStdString()).tracks.empty());
    EXPECT_EQ(app->lbl->text(), "(generated)");
    EXPECT_EQ(text_color(app->lbl), QColor("#4ade80"));
    EXPECT_EQ(app->stat->text(), QString("Generated ") + QChar(0x2014) + " edit or synthesize");
    // The label now says "(generated)", yet the path of the loaded file stays. That is what the
    // empty-editor render below relies on.
    EXPECT_EQ(app->input_path, file);

    // Emptying the editor renders the file loaded before.
    synth_and_wait(app->btn, "");
    ASSERT_EQ(app->stat->text(), done_text());
    // Twelve quarter notes are about 6 seconds, so a render of the generated song would only match
    // by chance.
    const double expected = double(rendered_length(melody(12)));
    EXPECT_NEAR(double(app->_raw_audio()->samples.size()), expected, expected * 0.03);
}

TEST_F(WindowTest, CloseDeletesOnlyATemporaryPreviewFile) {
    struct Case {
        const char* what;
        bool saved_song;       // temp_mp3 names a song the batch generator saved
        bool already_removed;  // someone removed the preview before the close
        bool via_close_box;
    };
    for (const Case c :
         {Case{"preview", false, false, false}, Case{"saved song", true, false, false},
          Case{"preview removed by someone else", false, true, false},
          Case{"close box", false, false, true}}) {
        SCOPED_TRACE(c.what);
        // Each pass ends with its window destroyed. The first uses the one from SetUp, and the
        // later ones open their own.
        if (!window) open_window();
        synth_and_wait(app->btn, melody(2));
        fs::path file = app->temp_mp3()->path;
        if (c.saved_song) {
            file = tmp.parent_path() / "lofi_001.mp3";
            fs::copy_file(app->temp_mp3()->path, file, fs::copy_options::overwrite_existing);
            // The false marks the file as not temporary. The flag, not the folder or the name, is
            // what has to protect a saved song when the window closes.
            app->shared->temp_mp3.store(
                std::make_shared<const ExportedFile>(ExportedFile{file, false}));
        }
        // The close has to cope with a file that is already gone.
        if (c.already_removed) fs::remove(file);
        // Keeps the shared state alive past the window, since app may not be used once the window
        // is destroyed.
        auto shared = app->shared;
        if (c.via_close_box)
            window->close();
        else
            app->_on_exit();
        EXPECT_TRUE(shared->_closing.load());
        EXPECT_TRUE(shared->_batch_stop.load());
        // Only the saved song may still exist. In the other passes the preview was deleted by the
        // close or had been removed before it.
        EXPECT_EQ(fs::exists(file), c.saved_song);
        destroy_window();
        EXPECT_TRUE(window.isNull());

        // A closure posted once the window is gone is dropped.
        bool ran = false;
        // Capturing the local by reference is fine here, because events are handled while it is
        // still in scope: a closure that was wrongly kept would run now and set it.
        shared->root.post([&] { ran = true; });
        QCoreApplication::processEvents();
        EXPECT_FALSE(ran);
    }
}

TEST_F(WindowTest, ClosingWhileTheWorkerRendersNeitherWaitsNorCrashes) {
    // 120 quarter notes make about a minute of audio, which gives the close a long render to
    // interrupt.
    app->pre->setPlainText(QString::fromStdString(melody(120)));
    QTest::mouseClick(app->btn, Qt::LeftButton);
    // Both handles are copied before the close, because they are needed after the window and its
    // controller are gone.
    auto worker = app->worker_thread();
    auto shared = app->shared;
    ASSERT_TRUE(worker);
    app->_on_exit();
    destroy_window();
    EXPECT_TRUE(window.isNull());

    // The worker finishes on its own, posting into nothing, and gives the lock back.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !worker->alive(); }, 120000));
    QCoreApplication::processEvents();
    ASSERT_TRUE(shared->_synth_lock.try_acquire());
    shared->_synth_lock.release();
    // No preview file is left behind by a render that ended after the close.
    EXPECT_TRUE(mp3s_in(tmp).empty());
}

// Closing while Synthesize's song is being encoded ends the encoder at once and leaves no file
// in the temporary folder: neither the pending song nor a finished preview.
TEST_F(WindowTest, ClosingDuringTheEncodeEndsTheEncoderAndLeavesNoFile) {
    // Set up before the click, so the worker starts this encoder in place of the real one and the
    // close falls in the middle of an encode.
    dovrel::testing::SlowEncoder lame;
    app->pre->setPlainText(QString::fromStdString(melody(2)));
    QTest::mouseClick(app->btn, Qt::LeftButton);
    auto worker = app->worker_thread();
    ASSERT_TRUE(worker);
    // Waiting for the process id ensures that the encode has begun. A result of 0 means it did not
    // start in time.
    const pid_t encoder = lame.wait_started();
    ASSERT_NE(encoder, 0) << "the encoder never started";
    app->_on_exit();
    destroy_window();
    EXPECT_TRUE(dovrel::testing::wait_until(
        [&] { return dovrel::testing::SlowEncoder::gone(encoder); }))
        << "the encoder outlived the window";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !worker->alive(); }, 120000));
    // Only the stand-in encoder's own folder is left there.
    for (const auto& e : fs::directory_iterator(tmp))
        EXPECT_TRUE(e.path().filename().string().starts_with("dovrel-test-")) << e.path();
}

TEST(PreviewCut, KeepsTheLinesUpToTheEndOfTheFirstBlock) {
    struct Case {
        const char* name;
        std::string text, cut;
    };
    // The expected cuts follow a count kept per line, where a line adds at most one opening and
    // one closing brace. In "two closing braces count once" the depth goes 1, 2, then 1 at "} }",
    // and reaches 0 only at the last brace, so "more" is dropped. A closing brace before any
    // opening one also ends the cut.
    const Case cases[] = {
        {"two blocks of three lines", "BPM 90\nTRACK a {\nC4:q\n}\nTRACK b {\nE4:q\n}",
         "BPM 90\nTRACK a {\nC4:q\n}"},
        {"one line holds everything", "BPM 90 TRACK a { C4:q } TRACK b { E4:q }",
         "BPM 90 TRACK a { C4:q } TRACK b { E4:q }"},
        {"close and open on one line", "TRACK a {\nC4:q\n} TRACK b {\nE4:q\n}\nTRACK c {\nG4:q\n}",
         "TRACK a {\nC4:q\n} TRACK b {\nE4:q\n}"},
        {"no closing brace", "TRACK a {\nC4:q\nE4:q", "TRACK a {\nC4:q\nE4:q"},
        {"closing brace first", "BPM 90\n}\nTRACK a {\nC4:q\n}", "BPM 90\n}"},
        {"two opening braces count once", "TRACK a { {\nC4:q\n}\nTRACK b {\nE4:q\n}",
         "TRACK a { {\nC4:q\n}"},
        {"two closing braces count once", "TRACK a {\n{\nC4:q\n} }\nE4:q\n}\nmore",
         "TRACK a {\n{\nC4:q\n} }\nE4:q\n}"},
        {"trailing line feed kept inside", "TRACK a {\nC4:q\n}\n", "TRACK a {\nC4:q\n}"},
        {"empty text", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(preview_cut(c.text), c.cut) << c.name;
}

TEST(UiPoster, RunsClosuresInPostingOrderAndDropsThemOnceShut) {
    QObject receiver;
    UiPoster poster;
    // Closures are delivered through the receiver's thread, which here is the test's own.
    poster.open(&receiver);

    std::vector<std::pair<int, int>> ran;  // touched only on this (the UI) thread
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            // The indices are copied into each closure, since the loop variables have moved on or
            // are gone by the time it runs.
            for (int k = 0; k < 200; ++k) poster.post([&ran, t, k] { ran.emplace_back(t, k); });
        });
    for (auto& th : threads) th.join();
    EXPECT_TRUE(ran.empty());  // nothing runs before the UI thread gets to its events
    QCoreApplication::processEvents();
    // Three threads with 200 closures each: none lost and none run twice.
    ASSERT_EQ(ran.size(), 600u);
    // Starting at -1 makes 0 the first value expected from each thread. Only the order within a
    // thread is checked, as the threads may interleave freely.
    int last[3] = {-1, -1, -1};
    for (const auto& [t, k] : ran) {
        EXPECT_EQ(k, last[t] + 1) << "thread " << t;
        last[t] = k;
    }

    // Queued before the shut, or posted after it: dropped either way.
    ran.clear();
    // Joining the thread at once guarantees that this closure is already queued when the poster is
    // shut.
    std::thread([&] { poster.post([&ran] { ran.emplace_back(9, 9); }); }).join();
    poster.shut();
    poster.post([&ran] { ran.emplace_back(8, 8); });
    QCoreApplication::processEvents();
    EXPECT_TRUE(ran.empty());
    EXPECT_FALSE(poster.is_open());
}

}  // namespace
}  // namespace dovrel
