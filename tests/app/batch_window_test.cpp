// The batch generator driven through the real window on the offscreen platform: real composer,
// renderer and encoder, real files in a temporary home folder. A probe on the batch thread paces
// the passes so each test can press Stop (or close the window) at a chosen point.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <set>

#include "common/constants.hpp"
#include "output/song_files.hpp"
#include "playback_support.hpp"
#include "tests/support/run_program.hpp"

namespace dovrel {
namespace {

using namespace dovrel::testing;
namespace fs = std::filesystem;
using Stage = AppShared::BatchStage;

// A short score, so that a song renders and encodes in a moment.
const std::string SHORT_SONG = "BPM 140\nTRACK keys {\n  C4,E4,G4:h A3,C4,E4:h\n}\n";

// Records the passes of the batch thread and holds it at chosen points until released.
class BatchGate {
  public:
    using Point = std::pair<Stage, int>;

    void hold(Stage stage, int song) {
        std::lock_guard lock(m_);
        holds_.insert({stage, song});
    }
    void release(Stage stage, int song) {
        std::lock_guard lock(m_);
        holds_.erase({stage, song});
        cv_.notify_all();
    }
    void release_all() {
        std::lock_guard lock(m_);
        holds_.clear();
        cv_.notify_all();
    }
    bool reached(Stage stage, int song) {
        std::lock_guard lock(m_);
        return seen_.count({stage, song}) > 0;
    }
    std::string composed(int song) {
        std::lock_guard lock(m_);
        return composed_[song];
    }
    // Replaces the composed text of `song` before it is shown and rendered.
    void replace_text(int song, std::string text) {
        std::lock_guard lock(m_);
        replace_[song] = std::move(text);
    }
    void replace_every_text(std::string text) {
        std::lock_guard lock(m_);
        replace_all_ = std::move(text);
    }

    // The probe, on the batch thread.
    void operator()(Stage stage, int song, std::string& text) {
        std::unique_lock lock(m_);
        if (stage == Stage::Composed) {
            if (auto it = replace_.find(song); it != replace_.end())
                text = it->second;
            else if (!replace_all_.empty())
                text = replace_all_;
            composed_[song] = text;
        }
        seen_.insert({stage, song});
        cv_.wait(lock, [&] { return holds_.count({stage, song}) == 0; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::set<Point> holds_, seen_;
    std::map<int, std::string> composed_, replace_;
    std::string replace_all_;
};

class BatchWindow : public ::testing::Test {
  protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().string()};
    fs::path out = home.path() / "Desktop" / "dovrel-output";
    std::unique_ptr<Window> win = std::make_unique<Window>();
    DovrelApp* app = win->app;
    std::shared_ptr<BatchGate> gate = std::make_shared<BatchGate>();

    void SetUp() override {
        ASSERT_EQ(app->shared->_batch_output_dir, out);
        std::shared_ptr<BatchGate> g = gate;
        app->shared->_batch_probe = [g](Stage s, int n, std::string& t) { (*g)(s, n, t); };
    }
    void TearDown() override {
        // Never leave a batch thread writing into the folder that is about to be removed.
        std::shared_ptr<BackgroundThread> thread = app ? app->_batch_thread : nullptr;
        if (app) app->shared->_batch_stop.store(true);
        gate->release_all();
        if (thread) {
            EXPECT_TRUE(wait_until([&] { return !thread->alive(); }));
        }
    }

    void press_generate() { QTest::mouseClick(app->_gen_btn, Qt::LeftButton); }
    bool status_is(const QString& text) {
        return wait_until([&] { return win->status() == text; });
    }
    bool status_starts_with(const QString& text) {
        return wait_until([&] { return win->status().startsWith(text); });
    }
    bool reached(Stage s, int n) {
        return wait_until([&] { return gate->reached(s, n); });
    }
    // Presses Stop while the batch is held at (stage, song), then lets it go on.
    void stop_at(Stage stage, int song) {
        ASSERT_TRUE(reached(stage, song));
        press_generate();
        EXPECT_EQ(app->_gen_btn->text(), "Stopping...");
        EXPECT_FALSE(app->_gen_btn->isEnabled());
        gate->release(stage, song);
    }
    // The window once the end closure has run.
    void expect_batch_ended(int last_song) {
        EXPECT_TRUE(status_is(QString("Batch complete: %1 songs saved").arg(last_song)));
        EXPECT_EQ(app->_gen_btn->text(), "Generate");
        EXPECT_TRUE(app->_gen_btn->isEnabled());
        EXPECT_TRUE(app->btn->isEnabled());
        EXPECT_TRUE(app->prev_btn->isEnabled());
        EXPECT_TRUE(app->_oneshot_btn->isEnabled());
    }
    bool saved(int song) {
        return fs::exists(out / (song_stem(song) + ".mp3")) &&
               fs::exists(out / (song_stem(song) + ".dovrel"));
    }
    bool any_file_of(int song) {
        return fs::exists(out / (song_stem(song) + ".mp3")) ||
               fs::exists(out / (song_stem(song) + ".dovrel"));
    }
};

// A composed song, untouched: the folder is created, the song is saved as lofi_001 with both
// endings, shown in the editor, kept for playback and reported with its duration.
TEST_F(BatchWindow, FirstSongIntoAMissingFolderIsSavedAsLofi001) {
    ASSERT_FALSE(fs::exists(out));
    gate->hold(Stage::PassStart, 2);
    press_generate();
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_EQ(app->_gen_btn->text(), "Stop");
    EXPECT_TRUE(app->_gen_btn->isEnabled());
    EXPECT_FALSE(app->btn->isEnabled());
    EXPECT_FALSE(app->prev_btn->isEnabled());
    EXPECT_FALSE(app->_oneshot_btn->isEnabled());

    ASSERT_TRUE(reached(Stage::PassStart, 2));
    const std::shared_ptr<const Mix> mix = app->_raw_audio();
    ASSERT_TRUE(mix);
    const QString expected =
        QString::fromStdString(song_saved_status(1, format_duration(mix->samples.size(), 44100)));
    ASSERT_TRUE(status_is(expected));
    EXPECT_TRUE(saved(1));
    const std::string text = gate->composed(1);
    EXPECT_NE(text.find("TRACK"), std::string::npos);
    EXPECT_EQ(read_file(out / "lofi_001.dovrel"), text);
    EXPECT_EQ(app->pre->toPlainText().toStdString(), text);
    EXPECT_TRUE(app->p_btn->isEnabled());
    ASSERT_TRUE(app->temp_mp3());
    EXPECT_EQ(app->temp_mp3()->path, out / "lofi_001.mp3");
    EXPECT_FALSE(app->temp_mp3()->temporary);
    // A composed song lasts two to six minutes (give or take the rounding to whole bars).
    const double seconds = double(mix->samples.size()) / SAMPLE_RATE;
    EXPECT_GT(seconds, 60.0);
    EXPECT_LT(seconds, 8 * 60.0);

    stop_at(Stage::PassStart, 2);  // song 2 is numbered, then abandoned
    expect_batch_ended(2);
    EXPECT_FALSE(any_file_of(2));
}

// Stop while a song renders: that song is still saved and reported, then the batch ends.
TEST_F(BatchWindow, StopDuringRenderSavesThatSong) {
    gate->replace_every_text(SHORT_SONG);
    gate->hold(Stage::Rendering, 1);
    press_generate();
    stop_at(Stage::Rendering, 1);
    expect_batch_ended(1);
    EXPECT_TRUE(saved(1));
    EXPECT_EQ(read_file(out / "lofi_001.dovrel"), SHORT_SONG);
    EXPECT_FALSE(gate->reached(Stage::PassStart, 2));
}

// Numbering counts the exact song names only; a Stop while composing abandons the song after
// its text was shown, writes nothing for it, and the final count still names its number.
TEST_F(BatchWindow, NumbersFromExistingSongsAndStopWhileComposingAbandonsTheSong) {
    fs::create_directories(out);
    for (const char* name : {"lofi_001.mp3", "lofi_002.mp3", "lofi_001.dovrel", "lofi_002.dovrel",
                             "cover.png", "LOFI_009.mp3"}) {
        write_file(out / name, name);
    }
    gate->replace_every_text(SHORT_SONG);
    gate->hold(Stage::PassStart, 3);
    gate->hold(Stage::Composed, 3);
    press_generate();
    ASSERT_TRUE(reached(Stage::PassStart, 3));
    gate->release(Stage::PassStart, 3);
    EXPECT_TRUE(status_is("Generating song 3..."));
    stop_at(Stage::Composed, 3);
    expect_batch_ended(3);
    EXPECT_EQ(app->pre->toPlainText().toStdString(), SHORT_SONG);  // the abandoned song
    EXPECT_FALSE(any_file_of(3));
    EXPECT_FALSE(gate->reached(Stage::Rendering, 3));
    for (const char* name : {"lofi_001.mp3", "lofi_002.mp3", "LOFI_009.mp3"}) {
        EXPECT_EQ(read_file(out / name), name);  // nobody's song was touched
    }
}

// Counting can land on a taken number: the song moves on to the next free one and reports it.
TEST_F(BatchWindow, NeverOverwritesAnExistingSong) {
    fs::create_directories(out);
    write_file(out / "lofi_002.mp3", "old two");       // count 1: the next number would be 2
    write_file(out / "lofi_003.dovrel", "old three");  // 3 is half taken as well
    gate->replace_every_text(SHORT_SONG);
    gate->hold(Stage::Rendering, 4);
    press_generate();
    stop_at(Stage::Rendering, 4);
    expect_batch_ended(4);
    EXPECT_TRUE(saved(4));
    EXPECT_EQ(read_file(out / "lofi_002.mp3"), "old two");
    EXPECT_EQ(read_file(out / "lofi_003.dovrel"), "old three");
    EXPECT_FALSE(fs::exists(out / "lofi_003.mp3"));
    EXPECT_FALSE(gate->reached(Stage::PassStart, 2));
    EXPECT_FALSE(gate->reached(Stage::PassStart, 3));
}

// The window claims its number as `dovrel-tool batch` does: a batch process started while the
// window renders song 1 takes number 2, and both songs are saved whole.
TEST_F(BatchWindow, SharesItsFolderWithABatchProcessWithoutSharingANumber) {
    gate->replace_every_text(SHORT_SONG);
    gate->hold(Stage::Rendering, 1);
    press_generate();
    ASSERT_TRUE(reached(Stage::Rendering, 1));

    const test::TempDir cwd;
    const test::RunResult tool =
        test::run_program({std::string(DOVREL_BIN_DIR) + "/dovrel-tool", "batch", out.string(),
                           "--count", "1", "--minutes", "0.1"},
                          cwd.path());
    EXPECT_EQ(tool.exit_code, 0) << tool.err;
    EXPECT_TRUE(tool.out.starts_with((out / "lofi_002.mp3").string() + " (")) << tool.out;

    stop_at(Stage::Rendering, 1);
    expect_batch_ended(1);
    EXPECT_TRUE(saved(1));
    EXPECT_TRUE(saved(2));
    EXPECT_EQ(read_file(out / "lofi_001.dovrel"), SHORT_SONG);
    const std::string tool_song = read_file(out / "lofi_002.dovrel");
    EXPECT_NE(tool_song, SHORT_SONG);
    EXPECT_NE(tool_song.find("TRACK"), std::string::npos);
    EXPECT_FALSE(any_file_of(3));
}

TEST_F(BatchWindow, NumbersFromOneThousandKeepAllDigits) {
    fs::create_directories(out);
    for (int n = 1; n <= 999; ++n) write_file(out / (song_stem(n) + ".mp3"), "");
    gate->replace_every_text(SHORT_SONG);
    gate->hold(Stage::Rendering, 1000);
    press_generate();
    stop_at(Stage::Rendering, 1000);
    expect_batch_ended(1000);
    EXPECT_TRUE(fs::exists(out / "lofi_1000.mp3"));
    EXPECT_TRUE(fs::exists(out / "lofi_1000.dovrel"));
}

// A render failure is reported, uses up its number and the batch goes on with the next song.
TEST_F(BatchWindow, FailedRenderLeavesAGapAndTheBatchGoesOn) {
    gate->replace_every_text(SHORT_SONG);
    gate->replace_text(1, "this text holds no track block");
    gate->hold(Stage::PassStart, 2);
    gate->hold(Stage::Rendering, 2);
    press_generate();
    ASSERT_TRUE(reached(Stage::PassStart, 2));
    EXPECT_TRUE(status_starts_with("Error: "));
    EXPECT_GT(win->status().size(), QString("Error: ").size());
    EXPECT_FALSE(app->p_btn->isEnabled());
    gate->release(Stage::PassStart, 2);
    stop_at(Stage::Rendering, 2);
    expect_batch_ended(2);
    EXPECT_FALSE(any_file_of(1));
    EXPECT_TRUE(saved(2));
}

// An encoder that cannot be started fails every pass the same way; the batch keeps going and
// nothing is kept for playback.
TEST_F(BatchWindow, EncoderThatCannotStartReportsAnExportErrorEachPass) {
    TempDir empty_bin;
    ScopedEnv no_lame{"PATH", empty_bin.path().string()};
    gate->replace_every_text(SHORT_SONG);
    gate->hold(Stage::PassStart, 2);
    gate->hold(Stage::PassStart, 3);
    press_generate();
    for (int song : {2, 3}) {
        ASSERT_TRUE(reached(Stage::PassStart, song));
        EXPECT_TRUE(status_starts_with("Export error: ")) << "after song " << song - 1;
        EXPECT_NE(win->status().indexOf("lame"), -1) << win->status().toStdString();
        if (song == 2) gate->release(Stage::PassStart, 2);
    }
    stop_at(Stage::PassStart, 3);
    expect_batch_ended(3);
    EXPECT_FALSE(app->p_btn->isEnabled());
    EXPECT_FALSE(app->temp_mp3());
    EXPECT_FALSE(any_file_of(1));
    EXPECT_FALSE(any_file_of(2));
}

// Generate pressed after the end of a batch has been shown but before its thread has returned
// starts a new batch; it must not take the old one for running and leave the button stuck on
// "Stopping...".
TEST_F(BatchWindow, GenerateRightAfterTheEndStartsANewBatch) {
    gate->replace_every_text(SHORT_SONG);
    gate->hold(Stage::Rendering, 1);
    gate->hold(Stage::Ended, 1);
    gate->hold(Stage::PassStart, 2);
    press_generate();
    std::shared_ptr<BackgroundThread> first = app->_batch_thread;
    stop_at(Stage::Rendering, 1);
    expect_batch_ended(1);
    ASSERT_TRUE(reached(Stage::Ended, 1));
    ASSERT_TRUE(first->alive());

    press_generate();
    EXPECT_EQ(app->_gen_btn->text(), "Stop");
    EXPECT_TRUE(app->_gen_btn->isEnabled());
    ASSERT_TRUE(app->_batch_thread);
    EXPECT_NE(app->_batch_thread, first);
    gate->release(Stage::Ended, 1);
    EXPECT_TRUE(wait_until([&] { return !first->alive(); }));

    stop_at(Stage::PassStart, 2);
    expect_batch_ended(2);
    EXPECT_TRUE(saved(1));
    EXPECT_FALSE(any_file_of(2));
}

// Text the user typed is asked about before the first song replaces it: Cancel starts nothing,
// Discard starts the batch.
TEST_F(BatchWindow, TypedChangesAreAskedAboutBeforeABatchReplacesThem) {
    int asked = 0;
    DovrelApp::UnsavedChoice answer = DovrelApp::UnsavedChoice::Cancel;
    app->ask_unsaved_changes = [&] {
        ++asked;
        return answer;
    };
    app->pre->setFocus();
    QTest::keyClicks(app->pre, "TRACK mine { C4:q }");
    ASSERT_TRUE(app->has_unsaved_changes());

    press_generate();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(app->_batch_thread);
    EXPECT_EQ(app->_gen_btn->text(), "Generate");
    EXPECT_EQ(app->pre->toPlainText(), "TRACK mine { C4:q }");

    answer = DovrelApp::UnsavedChoice::Discard;
    gate->replace_every_text(SHORT_SONG);
    gate->hold(Stage::Rendering, 1);
    press_generate();
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(app->_gen_btn->text(), "Stop");
    stop_at(Stage::Rendering, 1);
    expect_batch_ended(1);
    EXPECT_TRUE(saved(1));
}

// Closing the window mid-batch: the loop ends at its next closing test without composing on,
// and the songs already saved stay.
TEST_F(BatchWindow, ClosingDuringABatchKeepsSavedSongsAndEndsTheLoop) {
    gate->replace_every_text(SHORT_SONG);
    gate->hold(Stage::PassStart, 2);
    press_generate();
    ASSERT_TRUE(reached(Stage::PassStart, 2));
    ASSERT_TRUE(saved(1));
    std::shared_ptr<BackgroundThread> thread = app->_batch_thread;
    std::shared_ptr<AppShared> shared = app->shared;
    win->close();
    app = nullptr;
    EXPECT_TRUE(shared->_closing.load());
    gate->release(Stage::PassStart, 2);
    ASSERT_TRUE(wait_until([&] { return !thread->alive(); }));
    EXPECT_TRUE(saved(1));
    EXPECT_FALSE(any_file_of(2));
    EXPECT_FALSE(gate->reached(Stage::Composed, 2));
}

// Closing while a song is being encoded ends the encoder and removes that song's files (its
// claimed score and the pending MP3); the song saved before stays.
TEST_F(BatchWindow, ClosingDuringASongsEncodeRemovesThatSongsFiles) {
    gate->replace_every_text(SHORT_SONG);
    gate->hold(Stage::PassStart, 2);
    press_generate();
    ASSERT_TRUE(reached(Stage::PassStart, 2));
    ASSERT_TRUE(saved(1));
    const std::string song_one = read_file(out / "lofi_001.mp3");
    SlowEncoder lame;
    gate->release(Stage::PassStart, 2);
    const pid_t encoder = lame.wait_started();
    ASSERT_NE(encoder, 0);
    std::shared_ptr<BackgroundThread> thread = app->_batch_thread;
    win->close();
    app = nullptr;
    EXPECT_TRUE(wait_until([&] { return SlowEncoder::gone(encoder); }));
    ASSERT_TRUE(wait_until([&] { return !thread->alive(); }));
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"lofi_001.dovrel", "lofi_001.mp3"}));
    EXPECT_EQ(read_file(out / "lofi_001.mp3"), song_one);
}

TEST_F(BatchWindow, GenerateWhileTheSynthesisLockIsHeldIsRefused) {
    ASSERT_TRUE(app->shared->_synth_lock.try_acquire());
    press_generate();
    app->shared->_synth_lock.release();
    EXPECT_EQ(win->status(), "Wait \u2014 synthesis in progress");
    EXPECT_EQ(app->_gen_btn->text(), "Generate");
    EXPECT_FALSE(app->_batch_thread);
    EXPECT_TRUE(app->btn->isEnabled());
    EXPECT_FALSE(fs::exists(out));
}

// A file where the folder must go: no batch starts, the window stays as it was, and the status
// line says why.
TEST_F(BatchWindow, OutputFolderThatCannotBeCreatedStartsNothing) {
    write_file(home.path() / "Desktop", "not a folder");
    press_generate();
    EXPECT_FALSE(app->_batch_thread);
    EXPECT_EQ(app->_gen_btn->text(), "Generate");
    EXPECT_TRUE(app->btn->isEnabled());
    EXPECT_TRUE(win->status().startsWith("Cannot create the output folder "))
        << win->status().toStdString();
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace dovrel
