// Cost of one live-playback block (4096 frames, a 92.9 ms budget at 44100 Hz): the block
// computation alone, the whole fill callback with its reads of the kept mix and the gains, the
// callback while the UI thread publishes gains, the first equalised block of a thread that has
// not played before (what the first block of a new stream costs), and the read of the kept mix.
// Then the low-latency path: a device block of 256 frames (5.8 ms budget), the one in which a
// swap arrives (the hop computed again from the new mix) and the one in which a patch arrives.
//   build-*/bench/playback_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dovrel_app.hpp"
#include "common/constants.hpp"
#include "common/realtime_slot.hpp"
#include "playback/playback_block.hpp"

namespace {

using namespace dovrel;

std::vector<float> test_mix(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<float>(0.4 * std::sin(0.031 * i) + 0.2 * std::sin(0.27 * i));
    }
    return x;
}

// Plays a minute of mix round and round, one block per iteration.
void BM_FillBlock(benchmark::State& state) {
    const bool with_gains = state.range(0) != 0;
    const std::vector<float> mix = test_mix(60 * SAMPLE_RATE);
    const std::vector<float> hann = periodic_hann();
    const EqGains gains{6, 4, 0, -2, 2, 6};
    std::vector<float> tail(PLAYBACK_CHUNK, 0.0f), out(PLAYBACK_CHUNK);
    PlaybackScratch scratch;
    std::size_t pos = 0;
    for (auto _ : state) {
        if (fill_playback_block(
                out, &mix, pos, tail, hann,
                with_gains ? std::span<const double>(gains) : std::span<const double>(), scratch)) {
            pos = 0;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(with_gains ? "with gains" : "no gains");
}
BENCHMARK(BM_FillBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The window's shared playback state as Play leaves it: a mix of `seconds`, the equalizer setting
// at `gains`, position 0 and an empty tail.
struct CallbackRig {
    AppShared shared;
    std::shared_ptr<EqSetting> setting = std::make_shared<EqSetting>();
    std::vector<float> out = std::vector<float>(PLAYBACK_CHUNK);

    CallbackRig(int seconds, const EqGains& gains) {
        shared._raw_audio.store(std::make_shared<const Mix>(Mix{test_mix(seconds * SAMPLE_RATE)}));
        setting->set(true, gains);
        shared.eq = setting;
        shared.player.use_equalizer(setting);
        rewind();
    }
    void rewind() { shared.player.prepare(0); }
    // One block, as the stream asks for it; the mix plays round and round.
    void block() {
        if (DovrelApp::_audio_callback(shared, out.data(), out.size(), nullptr, 0)) rewind();
        benchmark::DoNotOptimize(out.data());
    }
};

constexpr EqGains GAINS = {6, 4, 0, -2, 2, 6};

// The callback as the stream calls it: the kept mix pinned, the gains' snapshot, then the block.
void BM_AudioCallback(benchmark::State& state) {
    const bool with_gains = state.range(0) != 0;
    CallbackRig rig(60, with_gains ? GAINS : EqGains{});
    for (auto _ : state) rig.block();
    state.SetLabel(with_gains ? "with gains" : "no gains");
}
BENCHMARK(BM_AudioCallback)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The callback with gains while another thread publishes new gains as fast as it can, far more
// often than any drag.
void BM_AudioCallbackWhileGainsChange(benchmark::State& state) {
    CallbackRig rig(60, GAINS);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        double v = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            v = v > 5.9 ? -6 : v + 0.1;
            rig.setting->set(true, {v, 4, 0, -2, 2, 6});
        }
    });
    for (auto _ : state) rig.block();
    stop = true;
    writer.join();
}
BENCHMARK(BM_AudioCallbackWhileGainsChange)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The first equalised block on a thread that has not run the callback before, as on the audio
// thread of a newly started stream. Only the callback is timed, not the thread's start.
void BM_FirstEqualisedBlock(benchmark::State& state) {
    CallbackRig rig(10, GAINS);
    for (auto _ : state) {
        rig.rewind();
        std::chrono::duration<double> took{};
        std::thread audio([&] {
            const auto start = std::chrono::steady_clock::now();
            rig.block();
            took = std::chrono::steady_clock::now() - start;
        });
        audio.join();
        state.SetIterationTime(took.count());
    }
}
BENCHMARK(BM_FirstEqualisedBlock)->Unit(benchmark::kMicrosecond)->UseManualTime();

// Device blocks of 256 frames, as a low-latency stream asks for them: most copy a piece of the
// hop, one in sixteen computes the next hop.
void BM_DeviceBlock(benchmark::State& state) {
    const bool with_gains = state.range(0) != 0;
    CallbackRig rig(60, with_gains ? GAINS : EqGains{});
    rig.out.resize(256);
    for (auto _ : state) rig.block();
    state.SetLabel(with_gains ? "with gains" : "no gains");
}
BENCHMARK(BM_DeviceBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The device block of 256 frames in which a new mix (or a patch of the next one) has arrived:
// the hop is computed again from the new source at the playhead, with its tail, and the fade
// gathered. Only that block is timed.
void BM_DeviceBlockAfterAChange(benchmark::State& state) {
    const bool patch = state.range(0) != 0;
    const bool with_gains = state.range(1) != 0;
    CallbackRig rig(60, with_gains ? GAINS : EqGains{});
    rig.out.resize(256);
    const auto other = std::make_shared<const Mix>(Mix{test_mix(60 * SAMPLE_RATE)});
    for (auto _ : state) {
        state.PauseTiming();
        rig.block();
        if (patch) {
            auto p = std::make_shared<MixPatch>();
            p->base = rig.shared._raw_audio.load();
            p->start = rig.shared._play_pos();
            p->samples.assign(2 * SAMPLE_RATE, 0.1f);
            rig.shared.player.patch(std::move(p));
        } else {
            rig.shared._raw_audio.store(other);
        }
        state.ResumeTiming();
        rig.block();
    }
    state.SetLabel(std::string(patch ? "patch" : "swap") + (with_gains ? ", with gains" : ""));
}
BENCHMARK(BM_DeviceBlockAfterAChange)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

// The two ways of reading the kept mix: the audio callback's pin (lock-free) and the shared copy
// other threads take (under the slot's mutex).
void BM_KeptMixRead(benchmark::State& state) {
    const bool pin = state.range(0) != 0;
    RealtimeSlot<Mix> slot;
    slot.store(std::make_shared<const Mix>(Mix{test_mix(SAMPLE_RATE)}));
    for (auto _ : state) {
        if (pin) {
            const RealtimeSlot<Mix>::Pin p(slot);
            benchmark::DoNotOptimize(p.get());
        } else {
            benchmark::DoNotOptimize(slot.load());
        }
    }
    state.SetLabel(pin ? "pin" : "shared load");
}
BENCHMARK(BM_KeptMixRead)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
