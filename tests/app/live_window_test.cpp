// Live mode as a user meets it: Play renders the edited score before it plays, the first edit
// after a Synthesize renders only the tracks it changed, a tempo edit goes on from the same
// beat; and a long Synthesize that is cancelled leaves the last song and its files as they were.
//
// Live playback opens the default device: ALSA's null device stands in for the sound card. Where
// a test must place the playhead, it plays the audio thread itself: the stream is opened but not
// started, and the test calls the window's fill callback block by block.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "app/dovrel_app.hpp"
#include "playback_support.hpp"
#include "score/score.hpp"
#include "synth/mix.hpp"

namespace dovrel {
namespace {

namespace fs = std::filesystem;
using namespace dovrel::testing;

constexpr std::size_t HOP = PLAYBACK_CHUNK;

// Three tracks, so that an edit of one leaves two to reuse; 32 beats.
const std::string THREE_TRACKS = "BPM 90\n"
                                 "TRACK lead {\n[C5:e E5:e G5:q] x8\n}\n"
                                 "TRACK bass {\n[C2:h G2:h] x8\n}\n"
                                 "TRACK keys {\n[C4,E4,G4:w] x8\n}\n";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("no \"" + from + "\" in the score");
    return text.replace(at, from.size(), to);
}

// The full render of `text` with the source seeded as the kept song's was.
Mix full_render(const std::string& text, std::uint64_t seed) {
    SeededRandom rng(seed);
    RenderOptions options;
    options.random = &rng;
    return render_mix(parse_file(text), options);
}

class LiveWindow : public RealWindowTest {
  protected:
    void TearDown() override {
        app->_stop_audio();
        wait_for_worker();
    }
    void switch_live_on() {
        app->controls().live_box()->setChecked(true);
        ASSERT_TRUE(wait_until([&] { return !app->live_rendering(); }));
        wait_for_worker();
    }
    // The window believes it plays: a stream that is opened and never started, so that no
    // other thread calls the fill callback.
    void fake_playing() {
        app->_sd_stream =
            std::make_unique<AudioStream>([](std::span<float>) { return true; }, [] {});
        app->shared->player.prepare(0);
    }
    // The test as the audio thread: one block of the window's fill callback.
    void play_block() {
        std::vector<float> block(HOP);
        DovrelApp::_audio_callback(*app->shared, block.data(), block.size(), nullptr, 0);
    }
    void edit_to(const std::string& text) {
        app->pre->setPlainText(QString::fromStdString(text));
    }
    std::uint64_t kept_seed() const {
        const auto origin = app->shared->origin_of(app->_raw_audio());
        EXPECT_TRUE(origin) << "the kept mix has no recorded origin";
        return origin ? origin->seed : 0;
    }
};

void expect_same_samples(const Mix& got, const Mix& want) {
    ASSERT_EQ(got.samples.size(), want.samples.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < got.samples.size(); ++i)
        differing += got.samples[i] != want.samples[i];
    EXPECT_EQ(differing, 0u);
}

// With Live on, Play renders what the editor holds when it is not the kept mix's score, and
// then plays that; an edit that does not render plays the last song with the reason said; with
// Live off, Play plays the last render as it always did.
TEST_F(LiveWindow, PlayWithLiveOnRendersTheEditedScoreFirst) {
    if (!HAS_SD()) GTEST_SKIP() << "built without PortAudio";
    struct Case {
        const char* what;
        bool live;
        std::string edit;
        bool renders;          // the edited score becomes the kept mix
        const char* status;    // how the status begins once it plays
    };
    const std::string base = replaced(THREE_TRACKS, "BPM 90", "BPM 75");
    const Case cases[] = {
        {"tempo doubled", true, replaced(base, "BPM 75", "BPM 150"), true,
         "Live: playing the edited score"},
        {"a tempo of zero", true, replaced(base, "BPM 75", "BPM 0"), false,
         "Live: the edited score does not render, so the last score that rendered plays: "},
        {"Live off", false, replaced(base, "BPM 75", "BPM 150"), false, "Done!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        synthesize(base);
        if (c.live) switch_live_on();
        const std::shared_ptr<const Mix> before = app->_raw_audio();
        const std::uint64_t seed = kept_seed();
        const int renders = app->live_renders();
        edit_to(c.edit);
        QTest::mouseClick(app->p_btn, Qt::LeftButton);
        if (c.live) {
            EXPECT_TRUE(win.status().startsWith("Live: rendering the edited score"))
                << win.status().toStdString();
        }
        // Playing: the stream ends by itself on the null device, which takes blocks unpaced.
        ASSERT_TRUE(wait_until([&] { return win.status().startsWith(c.status); }))
            << win.status().toStdString();
        ASSERT_TRUE(wait_until([&] { return !app->_sd_stream && !app->live_rendering(); }));
        wait_for_worker();
        const std::shared_ptr<const Mix> played = app->_raw_audio();
        if (c.renders) {
            EXPECT_NE(played, before);
            expect_same_samples(*played, full_render(c.edit, seed));
            EXPECT_EQ(app->shared->_kept_text.load()->score, c.edit);
            EXPECT_LT(played->samples.size(), before->samples.size() * 6 / 10)
                << "twice the tempo, about half the length";
        } else {
            EXPECT_EQ(played, before);
        }
        if (!c.live) {
            EXPECT_EQ(app->live_renders(), renders) << "Live off renders nothing";
        }
        if (std::string(c.what) == "a tempo of zero") {
            EXPECT_TRUE(win.status().contains("Tempo is 0 BPM")) << win.status().toStdString();
        }
        // The stream played the mix through to its end.
        EXPECT_GE(app->shared->_play_pos() + 2 * HOP, played->samples.size());
        EXPECT_EQ(app->p_btn->text(), "Play Audio");
        app->controls().live_box()->setChecked(false);
    }
    EXPECT_TRUE(errors.empty());
}

// The first live edit after a Synthesize renders only the track it changed, whether Live was
// switched on before the Synthesize or after it, and the mix it makes is the full render of the
// edited score with the kept song's seed.
TEST_F(LiveWindow, TheFirstEditRendersOnlyTheTrackItChanged) {
    if (!HAS_SD()) GTEST_SKIP() << "built without PortAudio";
    for (const bool live_first : {false, true}) {
        SCOPED_TRACE(live_first ? "Live on before Synthesize" : "Live on after Synthesize");
        app->controls().live_box()->setChecked(false);
        if (live_first) switch_live_on();
        synthesize(THREE_TRACKS);
        const std::uint64_t seed = kept_seed();
        if (!live_first) switch_live_on();
        EXPECT_EQ(kept_seed(), seed) << "switching Live on keeps the song";
        fake_playing();
        const std::string edited = replaced(THREE_TRACKS, "[C2:h G2:h] x8", "[C2:h A2:h] x8");
        const std::shared_ptr<const Mix> first = app->_raw_audio();
        const int renders = app->live_renders();
        app->pre->moveCursor(QTextCursor::Start);
        edit_to(edited);
        ASSERT_TRUE(wait_until([&] { return app->_raw_audio() != first; }));
        ASSERT_TRUE(wait_until([&] { return win.status() == "Live: playing the edited score"; }));
        wait_for_worker();
        EXPECT_EQ(app->live_renders(), renders + 1);
        EXPECT_EQ(app->live_rendered_tracks(), std::vector<std::string>{"bass"});
        expect_same_samples(*app->_raw_audio(), full_render(edited, seed));
        app->_stop_audio();
    }
}

// A tempo edit while playing goes on from the same beat: the first block of the new mix starts
// at position * old tempo / new tempo. 200 blocks are 18.58 s, beat 27.9 at 90 BPM.
TEST_F(LiveWindow, ATempoEditGoesOnFromTheSameBeat) {
    if (!HAS_SD()) GTEST_SKIP() << "built without PortAudio";
    struct Case {
        const char* what;
        std::string edit;
        double ratio;  // old tempo over new
    };
    const Case cases[] = {
        {"90 to 100 BPM", replaced(THREE_TRACKS, "BPM 90", "BPM 100"), 0.9},
        {"90 to 45 BPM", replaced(THREE_TRACKS, "BPM 90", "BPM 45"), 2.0},
        {"a note, same tempo", replaced(THREE_TRACKS, "[C2:h G2:h]", "[C2:h A2:h]"), 1.0},
    };
    constexpr std::size_t BLOCKS = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app->controls().live_box()->setChecked(false);
        synthesize(THREE_TRACKS);
        switch_live_on();
        fake_playing();
        for (std::size_t k = 0; k < BLOCKS; ++k) play_block();
        ASSERT_EQ(app->shared->player.playhead(), (BLOCKS - 1) * HOP);
        const std::shared_ptr<const Mix> first = app->_raw_audio();
        edit_to(c.edit);
        ASSERT_TRUE(wait_until([&] { return app->_raw_audio() != first; }));
        play_block();
        const auto at = static_cast<std::size_t>(std::llround(BLOCKS * HOP * c.ratio));
        EXPECT_EQ(app->shared->player.playhead(), at);
        play_block();
        EXPECT_EQ(app->shared->player.playhead(), at + HOP) << "scaled once only";
        wait_for_worker();
        app->_stop_audio();
    }
}

// A long Synthesize stopped by Cancel or by Escape: the song kept before, its mix, its score
// and its temporary file stay as they were, no new file appears, and the window is ready again.
TEST_F(LiveWindow, CancelledSynthesizeKeepsTheLastSongAndItsFiles) {
    TempDir tmp;
    ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};
    synthesize(THREE_TRACKS);
    const std::shared_ptr<const Mix> mix = app->_raw_audio();
    const std::shared_ptr<const ExportedFile> file = app->temp_mp3();
    const std::shared_ptr<const SongText> text = app->shared->_kept_text.load();
    ASSERT_TRUE(mix && file && text);
    const std::string bytes = read_file(file->path);
    auto files_in_tmp = [&] {
        std::vector<fs::path> names;
        for (const auto& entry : fs::directory_iterator(tmp.path())) names.push_back(entry.path());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<fs::path> files_before = files_in_tmp();
    // Five minutes of sixteenth notes in four voices.
    const std::string long_score = "BPM 100\n"
                                   "TRACK lead {\n[C5:s E5:s G5:s B5:s] x500\n}\n"
                                   "TRACK pad {\n[C4,E4,G4:s] x2000\n}\n"
                                   "TRACK pluck {\n[C4:s D4:s E4:s G4:s] x500\n}\n"
                                   "TRACK beat {\n[K:s S:s K:s S:s] x500\n}\n";
    // Escape reaches the window's shortcuts only in the active window.
    win.widget->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(win.widget));
    for (const bool by_key : {false, true}) {
        SCOPED_TRACE(by_key ? "Escape" : "Cancel");
        QPushButton* cancel = app->controls().cancel_button();
        EXPECT_FALSE(cancel->isVisible());
        app->pre->setPlainText(QString::fromStdString(long_score));
        // The highest percent the bar shows: a render that ran to its end would show 100.
        int highest = 0;
        const QMetaObject::Connection watch = QObject::connect(
            app->controls().progress_bar(), &QProgressBar::valueChanged,
            [&](int value) { highest = std::max(highest, value); });
        QTest::mouseClick(app->btn, Qt::LeftButton);
        ASSERT_EQ(win.status(), "Synthesizing...");
        EXPECT_TRUE(cancel->isVisible());
        // Cancelled once the render is under way.
        ASSERT_TRUE(wait_until([&] { return app->controls().progress_bar()->value() > 0; }));
        if (by_key) {
            app->pre->setFocus();
            QTest::keyClick(app->pre, Qt::Key_Escape);
        } else {
            QTest::mouseClick(cancel, Qt::LeftButton);
        }
        ASSERT_TRUE(wait_until([&] { return win.status().startsWith("Cancelled"); }))
            << win.status().toStdString();
        wait_for_worker();
        QObject::disconnect(watch);
        EXPECT_LT(highest, 100) << "the render stopped before its end";
        EXPECT_EQ(app->_raw_audio(), mix);
        EXPECT_EQ(app->temp_mp3(), file);
        EXPECT_EQ(app->shared->_kept_text.load(), text);
        EXPECT_EQ(read_file(file->path), bytes);
        EXPECT_EQ(files_in_tmp(), files_before);
        EXPECT_FALSE(cancel->isVisible());
        EXPECT_FALSE(app->controls().progress_bar()->isVisible());
        EXPECT_TRUE(app->btn->isEnabled());
        EXPECT_TRUE(app->_gen_btn->isEnabled());
        EXPECT_TRUE(errors.empty());
    }
    // Escape with no render running changes nothing, and the next Synthesize is not cancelled.
    QTest::keyClick(app->pre, Qt::Key_Escape);
    synthesize(replaced(THREE_TRACKS, "BPM 90", "BPM 120"));
    EXPECT_NE(app->_raw_audio(), mix);
}

}  // namespace
}  // namespace dovrel
