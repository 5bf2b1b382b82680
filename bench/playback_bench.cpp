// Cost of one live-playback block (4096 frames, a 92.9 ms budget at 44100 Hz): the block
// computation alone, and the whole fill callback with its reads of the kept mix and the gains.
//   build-*/bench/playback_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "app/audio_block.hpp"
#include "app/dovrel_app.hpp"
#include "common/constants.hpp"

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
        if (fill_playback_block(out, &mix, pos, tail, hann, with_gains ? &gains : nullptr,
                                scratch)) {
            pos = 0;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(with_gains ? "with gains" : "no gains");
}
BENCHMARK(BM_FillBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The callback as the stream calls it: atomic read of the kept mix, gains from the editor's
// setting, then the block.
void BM_AudioCallback(benchmark::State& state) {
    const bool with_gains = state.range(0) != 0;
    AppShared shared;
    shared._raw_audio.store(std::make_shared<const Mix>(Mix{test_mix(60 * SAMPLE_RATE)}));
    auto setting = std::make_shared<EqSetting>();
    setting->set(true,
                 with_gains ? std::array<double, 6>{6, 4, 0, -2, 2, 6} : std::array<double, 6>{});
    shared.eq = setting;
    shared._hann = periodic_hann();
    shared._ola_tail.assign(PLAYBACK_CHUNK, 0.0f);
    std::vector<float> out(PLAYBACK_CHUNK);
    for (auto _ : state) {
        if (DovrelApp::_audio_callback(shared, out.data(), out.size(), nullptr, 0)) {
            shared._play_pos = 0;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(with_gains ? "with gains" : "no gains");
}
BENCHMARK(BM_AudioCallback)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
