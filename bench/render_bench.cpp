// Render speed of the engine on the committed six-minute song (a five-note pad, a bass and a
// lead at 80 BPM), on one thread and on all hardware threads, without and with a progress
// callback listening (the second argument). The "realtime" counter is seconds of audio per
// second of wall-clock time; "cpu_s" the CPU seconds of all threads per render; "peak_MiB" the
// process's peak resident memory; "reports" the progress reports per render.
//   build/bench/render_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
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

// Arguments: worker threads, and whether a progress callback listens (1) or not (0). The
// callback does what the window's does on the render's threads: compare and store a percent.
void BM_SixMinuteSong(benchmark::State& state) {
    const auto workers = static_cast<unsigned>(state.range(0));
    const bool with_progress = state.range(1) != 0;
    dovrel::SeededRandom rng(1);
    song();
    std::atomic<int> last_percent{0};
    std::atomic<int> reports{0};
    dovrel::RenderProgress progress;
    if (with_progress) {
        progress = [&](std::size_t done, std::size_t total) {
            reports.fetch_add(1, std::memory_order_relaxed);
            const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
            if (percent > last_percent.load(std::memory_order_relaxed))
                last_percent.store(percent, std::memory_order_relaxed);
        };
    }
    const double cpu_before = process_cpu_seconds();
    for (auto _ : state) {
        last_percent.store(0);
        dovrel::Mix mix =
            dovrel::render_mix(song(), dovrel::RenderOptions{false, workers, progress, &rng});
        benchmark::DoNotOptimize(mix.samples.data());
    }
    if (with_progress)
        state.counters["reports"] =
            static_cast<double>(reports.load()) / static_cast<double>(state.iterations());
    // On a busy machine the wall-clock figure understates the engine; CPU seconds of all
    // threads per iteration show the work itself.
    state.counters["cpu_s"] =
        (process_cpu_seconds() - cpu_before) / static_cast<double>(state.iterations());
    state.counters["realtime"] = benchmark::Counter(
        SONG_SECONDS * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_MiB"] = peak_mib();
    state.SetLabel(std::string(dovrel::vec::backend_name(dovrel::vec::backend())) + ", " +
                   std::to_string(workers + 1) + " thread(s)" +
                   (with_progress ? ", progress" : ""));
}
BENCHMARK(BM_SixMinuteSong)
    ->ArgsProduct({{0, static_cast<int>(std::max(1u, std::thread::hardware_concurrency()) - 1)},
                   {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same song in the extended language (bench/six_minutes_v2.dovrel): dynamics, hairpins, ties,
// staccato, accents, swing, parts and a tempo map, rendered whole.
void BM_SixMinuteSongExtended(benchmark::State& state) {
    static const dovrel::ParsedScore score = dovrel::parse_file(
        dovrel::read_text_file(DOVREL_SOURCE_DIR "/bench/six_minutes_v2.dovrel"));
    const auto workers = static_cast<unsigned>(state.range(0));
    dovrel::SeededRandom rng(1);
    const double cpu_before = process_cpu_seconds();
    for (auto _ : state) {
        dovrel::Mix mix = dovrel::render_mix(score, dovrel::RenderOptions{false, workers, {}, &rng});
        benchmark::DoNotOptimize(mix.samples.data());
    }
    state.counters["cpu_s"] =
        (process_cpu_seconds() - cpu_before) / static_cast<double>(state.iterations());
    state.counters["peak_MiB"] = peak_mib();
    state.SetLabel(std::to_string(workers + 1) + " thread(s)");
}
BENCHMARK(BM_SixMinuteSongExtended)
    ->Arg(0)
    ->Arg(static_cast<int>(std::max(1u, std::thread::hardware_concurrency()) - 1))
    ->Unit(benchmark::kMillisecond);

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
