// The audio callback only computes: over many blocks of a real stream, while the equalizer editor
// changes its gains and switch and another thread replaces the kept mix, the callback allocates,
// frees and locks nothing, and every replaced mix is released off the audio thread. The same for
// the live player's callback while its mix and gains are replaced.
//
// This program replaces the allocator and the mutex calls with counting versions
// (counting_hooks.cpp), so it runs on its own, apart from the other test programs.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "../app/playback_support.hpp"
#include "playback/audio_output.hpp"
#include "playback/live_player.hpp"
#include "common/realtime_slot.hpp"
#include "counting_hooks.hpp"
#include "dsp/eq.hpp"

namespace dovrel {
namespace {

using namespace dovrel::testing;

// Before anything asks for HAS_SD.
const bool null_alsa_ready = use_null_alsa_device();

// What `action` costs in allocations, releases and locks on this thread.
template <typename Fn>
HookCounts counted(Fn&& action) {
    reset_hook_counts();
    {
        CountedScope scope;
        action();
    }
    return hook_counts();
}

void* volatile sink = nullptr;

// The hooks see each thing a callback must not do: a copy of the gains as a list, a lock around the
// setting or the kept mix, and an equalizer planned and sized on a thread's first frame.
TEST(CountingHooks, SeeTheAllocationsAndLocksACallbackMustNotMake) {
    EqSetting setting;
    setting.set(true, {6, 4, 0, 0, 0, 0});
    RealtimeSlot<Mix> slot;
    slot.store(std::make_shared<const Mix>());
    std::mutex mutex;
    struct Case {
        const char* what;
        std::function<void()> action;
        bool allocates, locks;
    };
    const Case cases[] = {
        {"malloc and free",
         [] {
             sink = std::malloc(64);
             std::free(sink);
         },
         true, false},
        {"a std::mutex", [&] { std::lock_guard lock(mutex); }, false, true},
        {"the gains as a list", [&] { sink = setting.get_gains()->data(); }, true, false},
        {"the kept mix shared", [&] { sink = const_cast<Mix*>(slot.load().get()); }, false, true},
        {"an equalizer on a thread that never planned",
         [] {
             std::vector<double> frame(PLAYBACK_FRAME, 0.5);
             const double gains[] = {6, 4, 0, 0, 0, 0};
             apply_eq_inplace(frame, gains);
         },
         true, false},
    };
    for (const Case& c : cases) {
        // A new thread each time, so nothing is planned or cached beforehand.
        HookCounts n;
        std::thread t([&] { n = counted(c.action); });
        t.join();
        if (c.allocates) {
            EXPECT_GT(n.allocations, 0) << c.what;
        }
        if (c.locks) {
            EXPECT_GT(n.locks, 0) << c.what;
        }
    }
    // And nothing at all for nothing.
    const HookCounts none = counted([] {});
    EXPECT_EQ(none.allocations + none.releases + none.locks, 0);
}

// Mixes that record which thread released them.
struct MixLog {
    std::mutex mutex;
    std::vector<std::thread::id> released_on;

    std::shared_ptr<const Mix> make(std::size_t n, float value) {
        auto* mix = new Mix;
        mix->samples.assign(n, value);
        return std::shared_ptr<const Mix>(mix, [this](const Mix* m) {
            {
                std::lock_guard lock(mutex);
                released_on.push_back(std::this_thread::get_id());
            }
            delete m;
        });
    }
};

class RealtimeCallback : public ::testing::Test {
  protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().string()};
    Window win;
    DovrelApp* app = win.app;
};

// The first block of a new audio thread with the equalizer on: the transforms were planned when
// the window was built, so this block plans and allocates nothing either.
TEST_F(RealtimeCallback, FirstEqualisedBlockOfANewThreadAllocatesNothing) {
    AppShared& s = *app->shared;
    s._raw_audio.store(
        std::make_shared<const Mix>(Mix{std::vector<float>(4 * PLAYBACK_CHUNK, 0.25f)}));
    app->eq->_on_preset("Bass Boost");
    std::vector<float> block(PLAYBACK_CHUNK);
    HookCounts n;
    std::thread audio([&] {
        n = counted([&] { DovrelApp::_audio_callback(s, block.data(), block.size(), nullptr, 0); });
    });
    audio.join();
    EXPECT_EQ(n.allocations, 0);
    EXPECT_EQ(n.releases, 0);
    EXPECT_EQ(n.locks, 0);
}

// Hundreds of blocks of a real stream (PortAudio's null device, or a thread of its own without
// PortAudio) while the UI thread drags bands, picks presets and flips the switch, and a batch
// thread replaces the kept mix again and again.
TEST_F(RealtimeCallback, BlocksAllocateFreeAndLockNothingThroughMixSwapsAndGainChanges) {
    constexpr std::size_t BLOCKS = 400;
    AppShared& s = *app->shared;
    MixLog mixes;
    s._raw_audio.store(mixes.make(BLOCKS * PLAYBACK_CHUNK, 0.25f));
    app->eq->_on_preset("Bass Boost");
    s._play_pos = 0;
    s._ola_tail.assign(PLAYBACK_CHUNK, 0.0f);

    std::atomic<int> blocks{0};
    std::atomic<bool> finished{false};
    // What the batch thread and the UI thread have done while blocks were played.
    std::atomic<int> swaps_while_playing{0};
    std::atomic<int> gain_changes{0};
    std::atomic<long> allocations{0}, releases{0}, locks{0};
    std::thread::id audio_thread;
    auto fill = [&](std::span<float> block) {
        reset_hook_counts();
        bool last;
        {
            CountedScope scope;
            last = DovrelApp::_audio_callback(s, block.data(), block.size(), nullptr, 0);
        }
        const HookCounts n = hook_counts();
        allocations += n.allocations;
        releases += n.releases;
        locks += n.locks;
        if (blocks++ == 0) audio_thread = std::this_thread::get_id();
        // The null device takes blocks as fast as they come; a little pacing lets the UI and
        // the batch thread act between blocks and during them, also on a busy machine, where
        // they may not be scheduled for a while: the blocks wait for them to keep up.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        const int played = blocks.load();
        for (int waited = 0; waited < 2000 && (swaps_while_playing.load() < played / 30 ||
                                               gain_changes.load() < played / 6);
             ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return last;
    };

    std::unique_ptr<AudioStream> stream;
    std::thread own_audio;
    if (HAS_SD()) {
        stream = std::make_unique<AudioStream>(fill, [&] { finished = true; });
        stream->start();
    } else {
        own_audio = std::thread([&] {
            std::vector<float> block(PLAYBACK_CHUNK);
            while (!fill(block)) {
            }
            finished = true;
        });
    }

    // The batch thread: a new mix of the same length every few milliseconds.
    std::thread batch([&] {
        for (int k = 1; !finished; ++k) {
            s._raw_audio.store(mixes.make(BLOCKS * PLAYBACK_CHUNK, k % 2 ? -0.25f : 0.25f));
            if (!finished && blocks > 0) ++swaps_while_playing;
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    });

    // The UI thread: presets, the switch and drags of the 1 kHz band, through the widget.
    const char* presets[] = {"Bass Boost", "Treble Boost", "Loudness", "Flat", "Vocal"};
    while (!finished) {
        app->eq->_on_preset(presets[gain_changes % 5]);
        if (gain_changes % 7 == 3) app->eq->enabled_box()->setChecked(!app->eq->enabled());
        app->eq->_on_press(QPointF(app->eq->_band_x(3), app->eq->_db_to_y(app->eq->gains()[3])));
        app->eq->_on_drag(QPointF(app->eq->_band_x(3), app->eq->_db_to_y(gain_changes % 13)));
        app->eq->_on_release();
        ++gain_changes;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    batch.join();
    if (own_audio.joinable()) own_audio.join();
    if (stream) stream->close();

    EXPECT_EQ(blocks.load(), static_cast<int>(BLOCKS));
    EXPECT_GE(swaps_while_playing.load(), 10);
    EXPECT_GE(gain_changes.load(), 50);
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(releases.load(), 0);
    EXPECT_EQ(locks.load(), 0);

    s._raw_audio.store(nullptr);
    std::lock_guard lock(mixes.mutex);
    EXPECT_GE(mixes.released_on.size(), 11u);
    for (const std::thread::id& t : mixes.released_on) EXPECT_NE(t, audio_thread);
}

// The live player's callback, with this program's thread as its audio thread, while a control
// thread swaps the mix (as `dovrel-tool watch` does on every save) and changes the gains.
TEST(LivePlayerCallback, BlocksAllocateFreeAndLockNothingThroughSwapsAndGainChanges) {
    constexpr int BLOCKS = 400;
    MixLog mixes;
    LivePlayer player;
    player.set_looping(true);
    player.swap(mixes.make(40 * PLAYBACK_CHUNK, 0.25f));
    player.set_gains(EqBandGains{6, 4, 0, 0, 0, 0});

    std::atomic<bool> finished{false};
    std::atomic<int> blocks{0};
    std::atomic<int> swaps_while_playing{0};
    std::thread control([&] {
        for (int k = 1; !finished; ++k) {
            // Shorter and longer mixes: some swaps leave the position past the end.
            player.swap(mixes.make((k % 5 + 1) * 10 * PLAYBACK_CHUNK, k % 2 ? -0.25f : 0.25f));
            if (k % 3 == 0)
                player.set_gains(std::nullopt);
            else
                player.set_gains(EqBandGains{static_cast<double>(k % 13), 0, -3, 0, 2, 0});
            if (!finished && blocks > 0) ++swaps_while_playing;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    long allocations = 0, releases = 0, locks = 0;
    int ended = 0;
    std::thread::id audio_thread;
    std::thread audio([&] {
        audio_thread = std::this_thread::get_id();
        std::vector<float> block(PLAYBACK_CHUNK);
        for (int i = 0; i < BLOCKS; ++i) {
            const HookCounts n = counted([&] { ended += player.fill(block) ? 1 : 0; });
            allocations += n.allocations;
            releases += n.releases;
            locks += n.locks;
            ++blocks;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    audio.join();
    finished = true;
    control.join();

    EXPECT_EQ(ended, 0) << "a looping player never ends the stream";
    EXPECT_GE(swaps_while_playing.load(), 10);
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(locks, 0);

    player.swap(nullptr);
    std::lock_guard lock(mixes.mutex);
    EXPECT_GE(mixes.released_on.size(), 11u);
    for (const std::thread::id& t : mixes.released_on) EXPECT_NE(t, audio_thread);
}

}  // namespace
}  // namespace dovrel
