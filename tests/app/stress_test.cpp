// The real window hammered the way an impatient user does it: Synthesize clicked again and again,
// Generate and Stop in quick succession, Play and Stop while a batch runs, the window closed in
// the middle of a render or a batch, and a long run of random clicks. Real renderer, real `lame`
// (songs checked with `mpg123`), real files in a temporary home folder. The checks are on what
// the user is left with: a usable window, no preview file left behind, and in the batch folder
// every song saved once, whole, with its own score beside it. Built with ThreadSanitizer these
// tests also prove the threads never touch the same data unguarded.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QPushButton>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "app/background_thread.hpp"
#include "playback_support.hpp"
#include "tests/support/run_program.hpp"

namespace dovrel {
namespace {

using namespace dovrel::testing;
namespace fs = std::filesystem;
using Stage = AppShared::BatchStage;

// Live playback opens the default device; this machine has no sound card, so ALSA gets a null
// default device (set before anything asks whether live playback is available).
const bool null_alsa_ready = use_null_alsa_device();

// A short song whose text tells its number apart, so a score written over by a later pass or
// saved under the wrong number shows.
std::string numbered_song(int n) {
    return "BPM " + std::to_string(100 + n % 90) + "\nTRACK keys {\n  C4,E4,G4:q A3,C4,E4:q\n}\n";
}

// "lofi_007" for song 7, as the batch generator names its files.
std::string stem_of(int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "lofi_%03d", n);
    return buf;
}

std::string melody(int quarter_notes) {
    std::string s = "BPM 160\nTRACK lead {\n";
    const char* notes[] = {"C4", "E4", "G4", "C5"};
    for (int i = 0; i < quarter_notes; ++i) s += std::string(notes[i % 4]) + ":q ";
    return s + "\n}\n";
}

// Decodes an MP3 with the real mpg123; the number of samples, -1 when it cannot be decoded.
long long decoded_samples(const fs::path& mp3) {
    const test::TempDir dir;
    const test::RunResult r =
        test::run_program({"mpg123", "-q", "-m", "-s", mp3.string()}, dir.path());
    if (r.exit_code != 0) return -1;
    return static_cast<long long>(r.out.size() / 2);
}

// What the batch thread did, pass by pass: the text of every song it went on to render, and how
// often each number was rendered. Every composed song is replaced by a short numbered one.
class PassLog {
  public:
    void operator()(Stage stage, int n, std::string& text) {
        std::lock_guard lock(m_);
        if (stage == Stage::Composed) text = numbered_song(n);
        if (stage == Stage::Rendering) {
            ++renders_[n];
            texts_[n] = text;
        }
    }
    std::map<int, int> renders() {
        std::lock_guard lock(m_);
        return renders_;
    }
    std::string text(int n) {
        std::lock_guard lock(m_);
        return texts_[n];
    }

  private:
    std::mutex m_;
    std::map<int, int> renders_;
    std::map<int, std::string> texts_;
};

class StressWindow : public ::testing::Test {
  protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().string()};
    fs::path tmp = make_tmp();
    ScopedEnv tmp_env{"TMPDIR", tmp.string()};
    fs::path out = home.path() / "Desktop" / "dovrel-output";
    std::unique_ptr<Window> win = std::make_unique<Window>();
    DovrelApp* app = win->app;
    std::shared_ptr<AppShared> shared = app->shared;
    std::shared_ptr<PassLog> log = std::make_shared<PassLog>();
    std::mt19937 rng{20261215};

    fs::path make_tmp() {
        fs::create_directories(home.path() / "tmp");
        return home.path() / "tmp";
    }

    void SetUp() override {
        ASSERT_TRUE(null_alsa_ready);
        ASSERT_EQ(shared->_batch_output_dir, out);
        std::shared_ptr<PassLog> l = log;
        shared->_batch_probe = [l](Stage s, int n, std::string& t) { (*l)(s, n, t); };
        app->show_error = [this](const QString& title, const QString& text) {
            errors.push_back(title + ": " + text);
        };
    }
    void TearDown() override {
        // Nothing may still write into the folders that are about to be removed.
        shared->_batch_stop.store(true);
        if (app) app->_stop_audio();
        EXPECT_TRUE(all_threads_ended());
    }

    bool all_threads_ended() {
        const bool ended = wait_until([] { return BackgroundThread::live_count() == 0; }, 300000);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        return ended;
    }
    void click(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
    void pause_up_to(int ms) { QTest::qWait(std::uniform_int_distribution<int>(0, ms)(rng)); }
    // The window at rest: every thread done and every control usable again.
    void expect_window_at_rest() {
        ASSERT_TRUE(all_threads_ended());
        ASSERT_TRUE(wait_until([&] { return app->_gen_btn->isEnabled(); }, 10000))
            << "Generate stays disabled; status " << win->status().toStdString() << ", button "
            << app->_gen_btn->text().toStdString();
        EXPECT_EQ(app->_gen_btn->text(), "Generate");
        EXPECT_TRUE(app->btn->isEnabled());
        EXPECT_TRUE(app->prev_btn->isEnabled());
        EXPECT_TRUE(app->_oneshot_btn->isEnabled());
        EXPECT_TRUE(shared->_synth_lock.try_acquire()) << "the synthesis lock was never given back";
        shared->_synth_lock.release();
    }
    std::vector<fs::path> previews() {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(tmp))
            if (e.path().extension() == ".mp3") found.push_back(e.path());
        return found;
    }
    // Every rendered song was saved exactly once as a decodable MP3 with its own score, the
    // numbers run 1..N without a gap, and nothing else is in the folder. After a close, the song
    // that the close interrupted was not saved (its number is then made again by the next
    // window), but every song that was saved is whole.
    void expect_songs_intact(int at_least = 0, bool closed = false) {
        const std::map<int, int> renders = log->renders();
        std::set<int> mp3s, scores;
        const std::regex name(R"(lofi_(\d{3,})\.(mp3|dovrel))");
        if (fs::exists(out)) {
            for (const auto& e : fs::directory_iterator(out)) {
                const std::string file = e.path().filename().string();
                std::smatch m;
                ASSERT_TRUE(std::regex_match(file, m, name)) << "stray file " << file;
                (m[2] == "mp3" ? mp3s : scores).insert(std::stoi(m[1]));
            }
        }
        EXPECT_EQ(mp3s, scores) << "a song without its score or a score without its song";
        EXPECT_GE(static_cast<int>(mp3s.size()), at_least);
        int expected = 1;
        for (int n : mp3s) EXPECT_EQ(n, expected++) << "song numbers have a gap";
        for (const auto& [n, times] : renders) {
            if (closed) break;
            EXPECT_EQ(times, 1) << "song " << n << " was rendered and saved " << times << " times";
            EXPECT_TRUE(mp3s.count(n)) << "song " << n << " was rendered but not saved";
        }
        for (int n : mp3s) {
            EXPECT_TRUE(renders.count(n)) << "song " << n << " saved without a render";
            const fs::path stem = out / stem_of(n);
            EXPECT_EQ(read_file(stem.string() + ".dovrel"), log->text(n)) << "score of song " << n;
            EXPECT_GT(decoded_samples(stem.string() + ".mp3"), 0) << "song " << n;
        }
    }

    std::vector<QString> errors;
};

// Synthesize and Preview clicked over and over while the worker renders: the extra clicks are
// refused, and the end leaves one playable preview and a usable window.
TEST_F(StressWindow, SynthesizeClickedRepeatedly) {
    app->pre->setPlainText(QString::fromStdString(melody(16)));
    for (int i = 0; i < 40; ++i) {
        click(i % 3 == 2 ? app->prev_btn : app->btn);
        pause_up_to(15);
    }
    expect_window_at_rest();
    EXPECT_TRUE(win->status().startsWith("Done!")) << win->status().toStdString();
    EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
    const auto last = app->temp_mp3();
    ASSERT_TRUE(last);
    EXPECT_EQ(previews(), std::vector<fs::path>{last->path}) << "stale previews left behind";
    EXPECT_GT(decoded_samples(last->path), 0);
}

// Generate then Stop, again and again, at random points of a pass; between rounds the next
// Generate is pressed as soon as the button takes it.
TEST_F(StressWindow, GenerateAndStopInQuickSuccession) {
    for (int round = 0; round < 12; ++round) {
        ASSERT_TRUE(wait_until([&] { return app->_gen_btn->isEnabled(); }, 60000))
            << "round " << round << ": " << app->_gen_btn->text().toStdString();
        click(app->_gen_btn);
        pause_up_to(round % 3 == 0 ? 400 : 40);
        click(app->_gen_btn);
    }
    expect_window_at_rest();
    expect_songs_intact();
}

// Play and Stop pressed while the batch keeps replacing the song to play; Synthesize is refused
// meanwhile. Every song is still saved whole.
TEST_F(StressWindow, PlayAndStopDuringABatch) {
    click(app->_gen_btn);
    ASSERT_TRUE(wait_until([&] { return app->p_btn->isEnabled(); }));
    for (int i = 0; i < 40; ++i) {
        click(app->p_btn);
        if (i % 10 == 5) click(app->btn);
        pause_up_to(20);
    }
    ASSERT_TRUE(wait_until([&] { return log->renders().size() >= 3; }));
    click(app->_gen_btn);
    expect_window_at_rest();
    app->_stop_audio();
    expect_songs_intact(3);
}

// The window closed while the worker renders, at several moments: nothing crashes, the worker
// ends on its own and no preview file is left behind.
TEST_F(StressWindow, ClosingDuringARender) {
    for (int delay : {0, 3, 30, 150}) {
        SCOPED_TRACE(delay);
        if (!win) {
            win = std::make_unique<Window>();
            app = win->app;
            shared = app->shared;
        }
        app->pre->setPlainText(QString::fromStdString(melody(48)));
        click(app->btn);
        click(app->prev_btn);  // refused: the worker runs
        QTest::qWait(delay);
        win->close();
        app = nullptr;
        win.reset();
        ASSERT_TRUE(all_threads_ended());
        EXPECT_TRUE(previews().empty());
    }
}

// The window closed while a batch runs, at several moments of a pass: the pass under way is
// abandoned with its files, the songs saved before stay whole, and nothing is half-written.
TEST_F(StressWindow, ClosingDuringABatch) {
    for (int delay : {0, 5, 60, 300}) {
        SCOPED_TRACE(delay);
        if (!win) {
            win = std::make_unique<Window>();
            app = win->app;
            shared = app->shared;
            std::shared_ptr<PassLog> l = log;
            shared->_batch_probe = [l](Stage s, int n, std::string& t) { (*l)(s, n, t); };
        }
        click(app->_gen_btn);
        QTest::qWait(delay);
        win->close();
        app = nullptr;
        win.reset();
        ASSERT_TRUE(all_threads_ended());
        expect_songs_intact(0, /*closed=*/true);
    }
}

// A long run of random clicks on every button, with random pauses, ending with the close box.
TEST_F(StressWindow, RandomClicksThenClose) {
    app->pre->setPlainText(QString::fromStdString(melody(12)));
    QPushButton* buttons[] = {app->btn,          app->prev_btn, app->_gen_btn,
                              app->_oneshot_btn, app->p_btn,    app->_gen_btn};
    for (int i = 0; i < 200; ++i) {
        QPushButton* b = buttons[std::uniform_int_distribution<int>(0, 5)(rng)];
        // One-Shot composes a song of minutes; keep the editor short so renders stay brief.
        if (b == app->_oneshot_btn) {
            click(b);
            app->pre->setPlainText(QString::fromStdString(melody(8)));
        } else {
            click(b);
        }
        pause_up_to(10);
    }
    win->close();
    app = nullptr;
    win.reset();
    ASSERT_TRUE(all_threads_ended());
    EXPECT_TRUE(previews().empty());
    EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
    expect_songs_intact(0, /*closed=*/true);
}

}  // namespace
}  // namespace dovrel
