// Render speed of the engine on the committed six-minute song (a five-note pad, a bass and a
// lead at 80 BPM), on one thread and on all hardware threads. The "realtime" counter is seconds
// of audio per second of wall-clock time; "cpu_s" the CPU seconds of all threads per render;
// "peak_MiB" the process's peak resident memory.
//   build/bench/render_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "score/score.hpp"
#include "score/text_file.hpp"
#include "synth/mix.hpp"
#include "synth/render.hpp"
#include "synth/vecmath.hpp"
#include "synth/voice.hpp"

namespace {

constexpr double SONG_SECONDS = 360.0;

double peak_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

// CPU seconds of the whole process, every thread included.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto secs = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
    };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

const dovrel::ParsedScore& song() {
    static const dovrel::ParsedScore score =
        dovrel::parse_file(dovrel::read_text_file(DOVREL_SOURCE_DIR "/bench/six_minutes.dovrel"));
    return score;
}

void BM_SixMinuteSong(benchmark::State& state) {
    const auto workers = static_cast<unsigned>(state.range(0));
    dovrel::SeededRandom rng(1);
    song();
    const double cpu_before = process_cpu_seconds();
    for (auto _ : state) {
        dovrel::Mix mix = dovrel::render_mix(song(), false, rng, workers);
        benchmark::DoNotOptimize(mix.samples.data());
    }
    // On a busy machine the wall-clock figure understates the engine; CPU seconds of all
    // threads per iteration show the work itself.
    state.counters["cpu_s"] =
        (process_cpu_seconds() - cpu_before) / static_cast<double>(state.iterations());
    state.counters["realtime"] = benchmark::Counter(
        SONG_SECONDS * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_MiB"] = peak_mib();
    state.SetLabel(std::string(dovrel::vec::backend_name(dovrel::vec::backend())) + ", " +
                   std::to_string(workers + 1) + " thread(s)");
}
BENCHMARK(BM_SixMinuteSong)
    ->Arg(0)
    ->Arg(static_cast<int>(std::max(1u, std::thread::hardware_concurrency()) - 1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One lead voice, per sample, for each vector backend the processor runs.
void BM_LeadVoice(benchmark::State& state) {
    const auto backend = static_cast<dovrel::vec::Backend>(state.range(0));
    const dovrel::vec::Backend before = dovrel::vec::backend();
    if (!dovrel::vec::set_backend(backend)) {
        state.SkipWithError("backend not supported here");
        return;
    }
    const std::size_t n = 44100;
    const std::vector<std::string> names{"A4"};
    dovrel::PhaseAccum pa;
    for (auto _ : state) {
        auto out = dovrel::generate_samples(std::vector<double>{440.0}, n, pa, names, "Lead");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.SetLabel(std::string(dovrel::vec::backend_name(backend)));
    dovrel::vec::set_backend(before);
}
BENCHMARK(BM_LeadVoice)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
