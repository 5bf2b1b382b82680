// Live playback through a real PortAudio stream, and the system-player path with a stand-in
// player, driven through the real window on the offscreen platform.
//
// This machine has no sound card: ALSA is pointed at a null default device
// (`use_null_alsa_device`), which gives PortAudio one default output device whose stream really
// calls back and finishes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <QCheckBox>
#include <QPushButton>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "app/system_player.hpp"
#include "common/error.hpp"
#include "playback/audio_output.hpp"
#include "playback_support.hpp"

namespace dovrel {
namespace {

using namespace dovrel::testing;

// Before anything asks for HAS_SD: the null device for every test of this program.
const bool null_alsa_ready = use_null_alsa_device();

std::shared_ptr<const Mix> make_mix(std::size_t n, float value = 0.25f) {
    auto mix = std::make_shared<Mix>();
    mix->samples.assign(n, value);
    return mix;
}

TEST(LivePlayback, AvailableWithADefaultOutputDevice) {
    EXPECT_EQ(HAS_SD(), live_playback_expected(null_alsa_ready));
}

// The wrapper's stream calls the fill function block by block, in the small blocks of a
// low-latency stream, reports the end once and tells its output latency.
TEST(LivePlayback, StreamCallsBackUntilTheFillEndsItThenFinishesOnce) {
    if (!HAS_SD()) GTEST_SKIP() << "built without PortAudio";
    std::atomic<int> blocks{0}, wrong_size{0}, finished{0};
    std::mutex m;
    std::condition_variable cv;
    AudioStream stream(
        [&](std::span<float> block) {
            // A device block a few milliseconds long, not a whole hop.
            if (block.empty() || block.size() >= PLAYBACK_CHUNK) ++wrong_size;
            std::fill(block.begin(), block.end(), 0.1f);
            return ++blocks == 10;
        },
        [&] {
            std::lock_guard lock(m);
            ++finished;
            cv.notify_all();
        });
    EXPECT_GT(stream.output_latency(), 0.0);
    EXPECT_LT(stream.output_latency(), 0.2);
    stream.start();
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished > 0; }));
    }
    EXPECT_TRUE(stream.has_finished());
    stream.stop();  // already stopped by itself: no failure
    stream.close();
    EXPECT_FALSE(stream.is_open());
    EXPECT_EQ(blocks, 10);
    EXPECT_EQ(wrong_size, 0);
    EXPECT_EQ(finished, 1);
}

TEST(LivePlayback, FailingFillEndsTheStreamInsteadOfEscaping) {
    if (!HAS_SD()) GTEST_SKIP() << "built without PortAudio";
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
    AudioStream stream(
        [&](std::span<float>) -> bool {
            ++calls;
            throw Error(ErrorKind::Other, "broken block");
        },
        [&] { finished = true; });
    stream.start();
    ASSERT_TRUE(wait_until([&] { return finished.load(); }, 30000));
    EXPECT_EQ(calls, 1);
}

class PlayButton : public ::testing::Test {
  protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().string()};
    Window win;
    DovrelApp* app = win.app;

    bool stream_done() {
        return wait_until([&] { return !app->_sd_stream && app->p_btn->text() == "Play Audio"; });
    }
};

// Ten whole blocks play, then the stream ends by itself, is cleaned up on the UI thread and the
// button reads "Play Audio" again.
TEST_F(PlayButton, PlayStreamsTheKeptMixToItsEnd) {
    if (!HAS_SD()) GTEST_SKIP() << "built without PortAudio";
    app->shared->_raw_audio.store(make_mix(10 * PLAYBACK_CHUNK));
    app->p_btn->setEnabled(true);
    QTest::mouseClick(app->p_btn, Qt::LeftButton);
    ASSERT_TRUE(app->_sd_stream);
    EXPECT_EQ(app->p_btn->text(), "Stop");
    // While it plays, the status line's tool tip tells the stream's output latency.
    EXPECT_TRUE(app->stat->toolTip().contains("output latency"))
        << app->stat->toolTip().toStdString();
    ASSERT_TRUE(stream_done());
    EXPECT_EQ(app->shared->_play_pos(), 10 * PLAYBACK_CHUNK);
    EXPECT_FALSE(app->stat->toolTip().contains("output latency"));
}

// The button toggles: a second press stops the stream whatever its state, and the next press
// plays from the beginning with an empty tail.
TEST_F(PlayButton, PlayWhileStreamingStopsAndPlayAgainRestarts) {
    if (!HAS_SD()) GTEST_SKIP() << "built without PortAudio";
    app->shared->_raw_audio.store(make_mix(3 * PLAYBACK_CHUNK + 7));
    app->p_btn->setEnabled(true);
    QTest::mouseClick(app->p_btn, Qt::LeftButton);
    ASSERT_TRUE(app->_sd_stream);
    QTest::mouseClick(app->p_btn, Qt::LeftButton);  // the stream is still current: this stops it
    EXPECT_FALSE(app->_sd_stream);
    EXPECT_EQ(app->p_btn->text(), "Play Audio");

    // Whatever the stopped stream left behind (a position, a tail), the next Play starts over.
    QTest::mouseClick(app->p_btn, Qt::LeftButton);
    ASSERT_TRUE(app->_sd_stream);
    ASSERT_TRUE(stream_done());
    EXPECT_EQ(app->shared->_play_pos(), 3 * PLAYBACK_CHUNK);  // three hops from position 0
}

// A finished notification of a stream that is no longer current (or has not finished) must not
// close the stream that plays now.
TEST_F(PlayButton, StaleFinishedNotificationLeavesTheCurrentStreamAlone) {
    if (!HAS_SD()) GTEST_SKIP() << "built without PortAudio";
    app->_sd_stream = std::make_unique<AudioStream>([](std::span<float>) { return true; },
                                                    [] {});  // opened, not started
    app->p_btn->setText("Stop");
    DovrelApp::_playback_finished(app->shared, app);
    // Closures run in the order posted: once this one has run, the notification's has too.
    bool after = false;
    app->shared->root.post([&after] { after = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return after; }, 60000));
    EXPECT_TRUE(app->_sd_stream);
    EXPECT_EQ(app->p_btn->text(), "Stop");
    app->_stop_audio();
    EXPECT_FALSE(app->_sd_stream);
    EXPECT_EQ(app->p_btn->text(), "Play Audio");
}

// A batch song saved while a stream plays takes over at the same position, from the next device
// block on, crossfaded over SWAP_FADE samples.
TEST_F(PlayButton, CallbackReadsTheKeptMixAfreshEachBlock) {
    AppShared& s = *app->shared;
    s._raw_audio.store(make_mix(8 * PLAYBACK_CHUNK, 0.5f));
    s.player.prepare(0);
    constexpr std::size_t DEVICE_BLOCK = 256;
    std::vector<float> block(DEVICE_BLOCK);
    for (std::size_t k = 0; k < 3 * PLAYBACK_CHUNK / DEVICE_BLOCK + 3; ++k) {
        ASSERT_FALSE(DovrelApp::_audio_callback(s, block.data(), block.size(), nullptr, 0));
    }
    EXPECT_NEAR(block[100], 0.5f, 1e-6f);
    const std::size_t swapped_at = s._play_pos();
    s._raw_audio.store(make_mix(8 * PLAYBACK_CHUNK, -0.5f));
    std::vector<float> heard;
    for (int k = 0; k < 3; ++k) {
        ASSERT_FALSE(DovrelApp::_audio_callback(s, block.data(), block.size(), nullptr, 0));
        heard.insert(heard.end(), block.begin(), block.end());
    }
    EXPECT_LT(heard[0], 0.5f) << "heard in the first block after the swap";
    EXPECT_GT(heard[0], 0.0f) << "not a cut";
    for (std::size_t i = SWAP_FADE; i < heard.size(); ++i) ASSERT_NEAR(heard[i], -0.5f, 1e-6f);
    EXPECT_EQ(s._play_pos(), swapped_at + 3 * DEVICE_BLOCK);

    s._raw_audio.store(nullptr);  // no mix: silence, and the stream ends
    EXPECT_TRUE(DovrelApp::_audio_callback(s, block.data(), block.size(), nullptr, 0));
    for (float v : block) ASSERT_EQ(v, 0.0f);
}

// The callback equalises with the editor's gains of the moment, and not when it is switched off.
TEST_F(PlayButton, CallbackFollowsTheEqualizerEditor) {
    AppShared& s = *app->shared;
    std::vector<float> tone(8 * PLAYBACK_CHUNK);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<float>(0.1 * std::sin(2.0 * M_PI * 60.0 * i / SAMPLE_RATE));
    }
    s._raw_audio.store(std::make_shared<const Mix>(Mix{tone, SAMPLE_RATE}));
    app->eq->_on_preset("Bass Cut");  // -6 dB at 60 Hz
    auto peak_of_block_4 = [&](bool eq_on) {
        app->eq->enabled_box()->setChecked(eq_on);
        s.player.prepare(0);
        std::vector<float> block(PLAYBACK_CHUNK);
        for (int k = 0; k < 4; ++k) {
            DovrelApp::_audio_callback(s, block.data(), block.size(), nullptr, 0);
        }
        double peak = 0;
        for (float v : block) peak = std::max(peak, double(std::abs(v)));
        return peak;
    };
    EXPECT_NEAR(peak_of_block_4(false), 0.1, 0.002);
    EXPECT_NEAR(peak_of_block_4(true), 0.1 * std::pow(10.0, -6.0 / 20.0), 0.01);
    EXPECT_NEAR(peak_of_block_4(false), 0.1, 0.002);
}

// ---- the system player ----

// A stand-in `xdg-open` first on PATH that records its argument and then plays for a while.
class SystemPlayer : public PlayButton {
  protected:
    TempDir bin;
    std::filesystem::path record = bin.path() / "record.txt";
    std::filesystem::path song = home.path() / "song.mp3";
    ScopedEnv path_env{"PATH", bin.path().string() + ":" + std::getenv("PATH")};

    void SetUp() override {
        install_player("");
        write_file(song, "ID3");
        app->shared->temp_mp3.store(std::make_shared<const ExportedFile>(ExportedFile{song, true}));
        app->p_btn->setEnabled(true);
    }
    // `extra` runs before the recording, e.g. to ignore the terminate request.
    void install_player(const std::string& extra) {
        const auto script = bin.path() / "xdg-open";
        write_file(script, "#!/bin/sh\n" + extra + "echo \"$@\" >> '" + record.string() +
                               "'\nexec sleep 30\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    std::vector<std::string> recorded() {
        std::vector<std::string> lines;
        std::istringstream in(read_file(record));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    static bool running(long pid) {
        return ::kill(static_cast<pid_t>(pid), 0) == 0 &&
               waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) == 0;
    }
};

TEST_F(SystemPlayer, PlayWithoutAMixOpensTheExportedFileAndPlayAgainRestartsIt) {
    QTest::mouseClick(app->p_btn, Qt::LeftButton);
    ASSERT_TRUE(app->player_process);
    EXPECT_FALSE(app->_sd_stream);
    EXPECT_EQ(app->p_btn->text(), "Play Audio");
    const long first = app->player_process->pid();
    ASSERT_TRUE(wait_until([&] { return recorded().size() == 1; }, 10000));
    EXPECT_EQ(recorded()[0], song.string());

    QTest::mouseClick(app->p_btn, Qt::LeftButton);  // ends the first player, starts a new one
    ASSERT_TRUE(app->player_process);
    EXPECT_NE(app->player_process->pid(), first);
    EXPECT_FALSE(running(first));
    ASSERT_TRUE(wait_until([&] { return recorded().size() == 2; }, 10000));
    EXPECT_EQ(recorded()[1], song.string());

    const long second = app->player_process->pid();
    app->_stop_audio();
    EXPECT_FALSE(app->player_process);
    EXPECT_FALSE(running(second));
}

// A player that ignores the terminate request is forgotten after the wait all the same.
TEST_F(SystemPlayer, StubbornPlayerIsForgottenAfterTheWait) {
    install_player("trap '' TERM\n");
    QTest::mouseClick(app->p_btn, Qt::LeftButton);
    ASSERT_TRUE(app->player_process);
    ASSERT_TRUE(wait_until([&] { return recorded().size() == 1; }, 10000));
    const long pid = app->player_process->pid();
    app->_stop_audio();
    EXPECT_FALSE(app->player_process);
    EXPECT_EQ(app->p_btn->text(), "Play Audio");
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST_F(SystemPlayer, MissingPlayerFailsThePressAndNothingPlays) {
    ScopedEnv no_player{"PATH", (home.path() / "empty").string()};
    EXPECT_THROW(app->_play(), Error);
    EXPECT_FALSE(app->player_process);
    EXPECT_EQ(app->p_btn->text(), "Play Audio");
    QTest::mouseClick(app->p_btn, Qt::LeftButton);  // through the button: reported, window goes on
    EXPECT_FALSE(app->player_process);
}

TEST_F(PlayButton, NothingToPlayDoesNothing) {
    app->p_btn->setEnabled(true);
    QTest::mouseClick(app->p_btn, Qt::LeftButton);
    EXPECT_FALSE(app->_sd_stream);
    EXPECT_FALSE(app->player_process);
    EXPECT_EQ(app->p_btn->text(), "Play Audio");
}

}  // namespace
}  // namespace dovrel
