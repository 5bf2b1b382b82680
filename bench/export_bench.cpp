// Cost of turning a six-minute song into an MP3, step by step: the render, the equalizer on
// the whole mix (smooth, prime and large-prime-factor lengths), the PCM conversion and WAV
// image, the pipe into an encoder, the real encoder, the playback-frame equalizer, and the
// peak memory of the whole command-line run.
//
//   build-*/bench/export_bench --benchmark_min_time=1x
//
// Peak memory figures ("peak_MiB") are the maximum resident size of a child process that
// does only that step (or of the `dovrel` program for the command line).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "output/encoder.hpp"
#include "dsp/eq.hpp"
#include "dsp/eq_detail.hpp"
#include "output/export.hpp"
#include "output/loudness.hpp"
#include "output/song_export.hpp"
#include "output/wav.hpp"
#include "synth/mix.hpp"

namespace fs = std::filesystem;
using namespace dovrel;

namespace {

// Six minutes at 80 BPM: 480 beats, four tracks in the style of the example score.
const char* const SIX_MINUTE_SCORE = R"(BPM 80
TRACK RhodesEP VOL 60 LPF 0.4 REVERB 0.5 {
    [Eb3,G3,Bb3,D4:w F3,Ab3,C4,Eb4:w Bb2,D3,F3,Ab3:w Eb3,G3,Bb3,D4:w] x30
}
TRACK SubBASS VOL 55 LPF 0.15 {
    [Eb2:w F2:w Bb1:w Eb2:w] x30
}
TRACK Lead VOL 40 LPF 0.5 REVERB 0.6 {
    [G4:q Bb4:q D5:h C5:q Ab4:q F4:h D4:q F4:q Ab4:h G4:h R:h] x30
}
TRACK Beat VOL 70 {
    [K:q S:q K:e K:e S:q] x120
}
)";

const std::vector<double> GAINS = {3, -2, 1.5, 0, 2, -4};

fs::path bench_dir() {
    static const fs::path dir = [] {
        fs::path d =
            fs::temp_directory_path() / ("dovrel-export-bench-" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

fs::path score_file() {
    const fs::path p = bench_dir() / "six_minutes.dovrel";
    if (!fs::exists(p)) std::ofstream(p) << SIX_MINUTE_SCORE;
    return p;
}

// The rendered six-minute mix; a synthetic mix of a typical song length when the renderer
// cannot run, so the export steps can still be measured.
const std::vector<float>& six_minute_mix() {
    static const std::vector<float> mix = [] {
        try {
            return synthesize_mix(std::nullopt, false, std::string(SIX_MINUTE_SCORE)).samples;
        } catch (const std::exception&) {
            std::vector<float> v(15'877'777);
            std::mt19937 gen(1);
            std::uniform_real_distribution<float> d(-0.01f, 0.01f);
            for (std::size_t i = 0; i < v.size(); ++i) {
                v[i] =
                    static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 220 * i / 44100.0)) +
                    d(gen);
            }
            return v;
        }
    }();
    return mix;
}

std::vector<double> noise(std::size_t n) {
    std::vector<double> v(n);
    std::mt19937 gen(2);
    std::uniform_real_distribution<double> d(-1, 1);
    for (double& x : v) x = d(gen);
    return v;
}

// Runs `step` in a forked child and returns that child's peak resident size in MiB.
template <class F>
double child_peak_mib(F step) {
    const pid_t pid = fork();
    if (pid == 0) {
        step();
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_Render(benchmark::State& state) {
    for (auto _ : state) {
        try {
            Mix m = synthesize_mix(std::nullopt, false, std::string(SIX_MINUTE_SCORE));
            state.counters["samples"] = static_cast<double>(m.samples.size());
            benchmark::DoNotOptimize(m.samples.data());
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}
BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond)->Iterations(1);

// Whole-signal equalizer: arg 0 = the rendered mix's own length, 1 = 15,876,000 (smooth),
// 2 = 15,876,023 (prime), 3 = 15,876,002 (= 2 x 587 x 13523).
void BM_ApplyEqWholeSong(benchmark::State& state) {
    const std::size_t lengths[] = {six_minute_mix().size(), 15'876'000, 15'876'023, 15'876'002};
    const std::size_t n = lengths[state.range(0)];
    const std::vector<double> x = noise(n);
    for (auto _ : state) {
        std::vector<double> y = apply_eq(x, GAINS);
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["length"] = static_cast<double>(n);
    state.counters["largest_prime"] = static_cast<double>(eq_detail::largest_prime_factor(n));
    state.counters["chirp_z"] = eq_detail::uses_chirp_z(n) ? 1 : 0;
    state.counters["peak_MiB"] = child_peak_mib([&] {
        std::vector<double> y = apply_eq(x, GAINS);
        benchmark::DoNotOptimize(y.data());
    });
}
BENCHMARK(BM_ApplyEqWholeSong)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(1);

// FFTW at the exact length, for comparison with the chirp-z path on the same lengths.
void BM_ApplyEqExactLengthFftw(benchmark::State& state) {
    const std::size_t lengths[] = {six_minute_mix().size(), 15'876'000, 15'876'023, 15'876'002};
    const std::size_t n = lengths[state.range(0)];
    const std::vector<double> x = noise(n);
    for (auto _ : state) {
        std::vector<double> y = eq_detail::eq_direct(x, GAINS);
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["length"] = static_cast<double>(n);
    state.counters["peak_MiB"] = child_peak_mib([&] {
        std::vector<double> y = eq_detail::eq_direct(x, GAINS);
        benchmark::DoNotOptimize(y.data());
    });
}
BENCHMARK(BM_ApplyEqExactLengthFftw)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_ApplyEqPlaybackFrame(benchmark::State& state) {
    std::vector<double> frame = noise(8192);
    const std::vector<double> original = frame;
    for (auto _ : state) {
        frame = original;
        apply_eq_inplace(frame, GAINS);
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(BM_ApplyEqPlaybackFrame)->Unit(benchmark::kMicrosecond);

// Copy, peak scale, 16-bit conversion and the WAV image, without gains.
void BM_PcmAndWavImage(benchmark::State& state) {
    const std::vector<float>& mix = six_minute_mix();
    for (auto _ : state) {
        const std::vector<std::int16_t> pcm = mix_to_pcm(mix, 44100, std::nullopt);
        const std::string image = wav_image_pcm16(pcm, 44100);
        benchmark::DoNotOptimize(image.data());
    }
}
BENCHMARK(BM_PcmAndWavImage)->Unit(benchmark::kMillisecond);

std::string six_minute_image() {
    return wav_image_pcm16(mix_to_pcm(six_minute_mix(), 44100, std::nullopt), 44100);
}

// The pipe alone: the image fed to an "encoder" that only reads it.
void BM_PipeToReader(benchmark::State& state) {
    const std::string image = six_minute_image();
    const fs::path reader = bench_dir() / "reader";
    std::ofstream(reader) << "#!/bin/sh\nexec cat > /dev/null\n";
    fs::permissions(reader, fs::perms::owner_all);
    for (auto _ : state) run_encoder(reader.string(), image, 44100, bench_dir() / "none.mp3");
}
BENCHMARK(BM_PipeToReader)->Unit(benchmark::kMillisecond);

void BM_LameEncoder(benchmark::State& state) {
    const std::string image = six_minute_image();
    for (auto _ : state) run_encoder(LAME_BIN(), image, 44100, bench_dir() / "six.mp3");
}
BENCHMARK(BM_LameEncoder)->Unit(benchmark::kMillisecond)->Iterations(1);

// The check every encoded song passes before it counts: a frame scan of the six-minute MP3 that
// BM_LameEncoder makes (compare the two for the share of the encode it costs).
void BM_CheckEncodedMp3(benchmark::State& state) {
    const std::string image = six_minute_image();
    const fs::path mp3 = bench_dir() / "checked.mp3";
    run_encoder(LAME_BIN(), image, 44100, mp3);
    std::ifstream in(mp3, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t samples = (image.size() - 44) / 2;
    for (auto _ : state) check_encoded_mp3(bytes, samples, 44100, LAME_BIN());
    state.counters["MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
}
BENCHMARK(BM_CheckEncodedMp3)->Unit(benchmark::kMillisecond);

// The six-minute mix saved in each format, the whole path: signal, encoder, check, tag, move.
void BM_SaveSongAs(benchmark::State& state, const char* name) {
    const std::vector<float>& mix = six_minute_mix();
    const SongText text{"bench", "BPM 90\nTRACK keys {\n  C4,E4,G4:w\n}\n"};
    for (auto _ : state) save_song_as(mix, 44100, bench_dir() / name, text, SongOptions{});
}
BENCHMARK_CAPTURE(BM_SaveSongAs, mp3, "six.mp3")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_SaveSongAs, wav, "six.wav")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_SaveSongAs, flac, "six.flac")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_SaveSongAs, ogg, "six.ogg")->Unit(benchmark::kMillisecond)->Iterations(2);

// Integrated loudness and true peak of the six-minute song (compare with the render benchmark
// of the same song for its share of the work).
void BM_MeasureLoudness(benchmark::State& state) {
    const std::vector<float>& mix = six_minute_mix();
    const std::vector<double> x(mix.begin(), mix.end());
    for (auto _ : state) benchmark::DoNotOptimize(measure_loudness(x, 44100));
}
BENCHMARK(BM_MeasureLoudness)->Unit(benchmark::kMillisecond);

// `dovrel score.dovrel out.mp3` as a user runs it: wall time and the program's peak memory.
void BM_CommandLine(benchmark::State& state) {
    const fs::path dovrel =
        fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "dovrel";
    const std::string score = score_file().string();
    const std::string out = (bench_dir() / "cli.mp3").string();
    for (auto _ : state) {
        const pid_t pid = fork();
        if (pid == 0) {
            execl(dovrel.c_str(), dovrel.c_str(), score.c_str(), out.c_str(), nullptr);
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("dovrel failed");
            break;
        }
        state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
}
BENCHMARK(BM_CommandLine)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(bench_dir(), ec);
    return 0;
}
