// The audio callback only computes: over many blocks of a real stream (the small blocks of a
// low-latency stream, each a piece of a hop), while the equalizer editor changes its gains and
// switch and another thread replaces the kept mix and hands over patches of the next one, the
// callback allocates, frees and locks nothing, and every replaced mix is released off the audio
// thread. The same for the live player driven by a thread of its own.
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
#include "common/realtime_slot.hpp"
#include "counting_hooks.hpp"
#include "dsp/eq.hpp"
#include "playback/audio_output.hpp"
#include "playback/live_player.hpp"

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
volatile double band_sink = 0.0;

// The hooks see what the callback must not do: a buffer made for a block, a lock around the
// kept mix, and an equalizer planned and sized on a thread's first frame; and they see that the
// equalizer setting read as six gains costs nothing of the kind.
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
        {"a frame buffer made for the block",
         [] {
             std::vector<float> frame(PLAYBACK_FRAME);
             sink = frame.data();
         },
         true, false},
        {"the equalizer setting as six gains", [&] { band_sink = (*setting.get_gains())[0]; },
         false, false},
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

// A patch of `mix` (a stretch of a next mix) over `length` samples from `start`.
std::shared_ptr<const MixPatch> patch_of(std::shared_ptr<const Mix> mix, std::size_t start,
                                         std::size_t length, float value) {
    auto p = std::make_shared<MixPatch>();
    p->base = std::move(mix);
    p->start = start;
    p->samples.assign(length, value);
    return p;
}

// Thousands of device blocks of a real stream (PortAudio's null device, or a thread of its own
// without PortAudio) while the UI thread drags bands, picks presets and flips the switch, and a
// batch thread replaces the kept mix again and again and hands over patches around the playhead.
TEST_F(RealtimeCallback, BlocksAllocateFreeAndLockNothingThroughMixSwapsAndGainChanges) {
    constexpr std::size_t HOPS = 60;
    AppShared& s = *app->shared;
    MixLog mixes;
    s._raw_audio.store(mixes.make(HOPS * PLAYBACK_CHUNK, 0.25f));
    app->eq->_on_preset("Bass Boost");
    s.player.prepare(0);

    std::atomic<int> blocks{0};
    std::atomic<bool> finished{false};
    std::atomic<std::size_t> largest_block{0};
    // What the batch thread and the UI thread have done while blocks were played.
    std::atomic<int> swaps_while_playing{0};
    std::atomic<int> patches_while_playing{0};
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
        if (block.size() > largest_block) largest_block = block.size();
        // The null device takes blocks as fast as they come; a little pacing lets the UI and
        // the batch thread act between blocks and during them, also on a busy machine, where
        // they may not be scheduled for a while: the hops wait for them to keep up.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        const auto hops = static_cast<int>(s._play_pos() / PLAYBACK_CHUNK);
        for (int waited = 0;
             waited < 2000 && (swaps_while_playing.load() < hops / 3 || gain_changes.load() < hops);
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
            std::vector<float> block(256);
            while (!fill(block)) {
            }
            finished = true;
        });
    }

    // The batch thread: a new mix of the same length every few milliseconds, and between
    // swaps patches of the next mix just ahead of the playhead, one of them extended.
    std::thread batch([&] {
        for (int k = 1; !finished; ++k) {
            const float value = k % 2 ? -0.25f : 0.25f;
            s._raw_audio.store(mixes.make(HOPS * PLAYBACK_CHUNK, value));
            if (!finished && blocks > 0) ++swaps_while_playing;
            const std::shared_ptr<const Mix> kept = s._raw_audio.load();
            const std::size_t at = s._play_pos() + 512;
            s.player.patch(patch_of(kept, at, PLAYBACK_CHUNK, -value));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            s.player.patch(patch_of(kept, at, 3 * PLAYBACK_CHUNK, -value));
            if (!finished && blocks > 0) ++patches_while_playing;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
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

    // The whole mix in device blocks smaller than a hop, each a piece of one, to the end of the
    // hop whose frame ran past the end (swaps move the hops off the multiples of a hop).
    EXPECT_GT(s._play_pos(), (HOPS - 1) * PLAYBACK_CHUNK);
    EXPECT_LE(s._play_pos(), HOPS * PLAYBACK_CHUNK);
    EXPECT_LT(largest_block.load(), PLAYBACK_CHUNK);
    EXPECT_GT(blocks.load(), static_cast<int>(2 * HOPS));
    EXPECT_GE(swaps_while_playing.load(), 10);
    EXPECT_GE(patches_while_playing.load(), 10);
    EXPECT_GE(gain_changes.load(), 50);
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(releases.load(), 0);
    EXPECT_EQ(locks.load(), 0);

    s._raw_audio.store(nullptr);
    s.player.patch(nullptr);
    std::lock_guard lock(mixes.mutex);
    EXPECT_GE(mixes.released_on.size(), 11u);
    for (const std::thread::id& t : mixes.released_on) EXPECT_NE(t, audio_thread);
}

// The live player's callback, with this program's thread as its audio thread asking for pieces
// of many sizes, while a control thread swaps the mix (as `dovrel-tool watch` does on every
// save), hands over patches and changes the gains.
TEST(LivePlayerCallback, BlocksAllocateFreeAndLockNothingThroughSwapsAndGainChanges) {
    constexpr int BLOCKS = 3000;
    MixLog mixes;
    LivePlayer player;
    player.set_looping(true);
    player.swap(mixes.make(40 * PLAYBACK_CHUNK, 0.25f));
    player.set_gains(EqGains{6, 4, 0, 0, 0, 0});

    std::atomic<bool> finished{false};
    std::atomic<int> blocks{0};
    std::atomic<int> swaps_while_playing{0};
    std::thread control([&] {
        for (int k = 1; !finished; ++k) {
            // Shorter and longer mixes: some swaps leave the position past the end.
            player.swap(mixes.make((k % 5 + 1) * 10 * PLAYBACK_CHUNK, k % 2 ? -0.25f : 0.25f));
            player.patch(patch_of(player.mix(), player.position() + 100, 5000, 0.1f));
            if (k % 3 == 0)
                player.set_gains(std::nullopt);
            else
                player.set_gains(EqGains{static_cast<double>(k % 13), 0, -3, 0, 2, 0});
            if (!finished && blocks > 0) ++swaps_while_playing;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    long allocations = 0, releases = 0, locks = 0;
    int ended = 0;
    std::thread::id audio_thread;
    std::thread audio([&] {
        audio_thread = std::this_thread::get_id();
        std::vector<float> buffer(PLAYBACK_CHUNK + 700);
        const std::size_t sizes[] = {64, 128, 441, 1, 1000, PLAYBACK_CHUNK + 700};
        for (int i = 0; i < BLOCKS; ++i) {
            const std::span<float> block(buffer.data(), sizes[i % std::size(sizes)]);
            const HookCounts n = counted([&] { ended += player.fill(block) ? 1 : 0; });
            allocations += n.allocations;
            releases += n.releases;
            locks += n.locks;
            ++blocks;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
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
