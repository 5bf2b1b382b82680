// Composing a song should cost nothing next to rendering it: a few dozen draws and string
// appends. Run: build/bench/generator_bench

#include <benchmark/benchmark.h>

#include <optional>

#include "common/random.hpp"
#include "generator/lofi.hpp"

namespace {

// One song as the batch generator asks for it: random key, a style, 2 to 6 minutes.
void BM_GenerateLofi(benchmark::State& state) {
    const auto style = dovrel::STYLE_NAMES[static_cast<std::size_t>(state.range(0))];
    dovrel::SeededRandom rng(1234);
    for (auto _ : state) {
        const double minutes = rng.uniform(2.0, 6.0);
        std::string song = dovrel::generate_lofi("Random", style, minutes, rng);
        benchmark::DoNotOptimize(song);
    }
    state.SetLabel(std::string(style));
}
BENCHMARK(BM_GenerateLofi)->DenseRange(0, 2);

// The One-Shot call: defaults, drawing from the calling thread's shared source.
void BM_GenerateLofiDefaultSource(benchmark::State& state) {
    for (auto _ : state) {
        std::string song = dovrel::generate_lofi("Random", "Ambient", 4.0);
        benchmark::DoNotOptimize(song);
    }
}
BENCHMARK(BM_GenerateLofiDefaultSource);

// Without a length: one section repeated four times.
void BM_GenerateLofiNoTarget(benchmark::State& state) {
    dovrel::SeededRandom rng(99);
    for (auto _ : state) {
        std::string song = dovrel::generate_lofi("C", "Lush", std::nullopt, rng);
        benchmark::DoNotOptimize(song);
    }
}
BENCHMARK(BM_GenerateLofiNoTarget);

}  // namespace

BENCHMARK_MAIN();
