// Render again after an edit, on a three-minute song of four tracks (drums, a four-note keys
// part, a bass and a lead at 90 BPM), with the default workers: the full render for reference,
// the cached render when nothing, one track or every track changed, and the cached render
// followed by the MP3 save that `dovrel-tool watch` makes after every save of the score.
// Each iteration renders the other of two versions of the score, so the edited tracks are never
// found in the cache. The "realtime" counter is seconds of audio per second of wall-clock time.
//   build/bench/render_cache_bench --benchmark_min_time=2
// bench/watch_latency.sh times the real tool from a save of the score to the song replaced.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>
#include <string>

#include "pipeline/song.hpp"
#include "score/score.hpp"
#include "synth/render_cache.hpp"
#include "three_minute_song.hpp"

namespace {

using dovrel::bench::song_text;

// The song with the lead's first note of its ninth bar group (of seventeen) made `note`: one
// note of one track changed in the middle of the song.
std::string one_note_in_the_middle(const char* note) {
    std::string text = song_text("90", "E5");
    const std::size_t open = text.find("[E5:q");
    const std::size_t close = text.find("] x17", open);
    const std::string group = text.substr(open + 1, close - open - 1);
    std::string changed = group;
    changed.replace(0, 2, note);
    text.replace(open, close + 5 - open, "[" + group + "] x8 " + changed + " [" + group + "] x8");
    return text;
}

// Arguments: 0 renders every time in full; 1, 2 and 3 through the cache with nothing, the lead
// (its first note of every bar group) or everything (the tempo) changed from one render to the
// next; 4 through the cache with one note of the lead changed in the middle of the song.
void BM_RenderAfterEdit(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const dovrel::ParsedScore versions[2] = {
        dovrel::parse_file(kind == 4 ? one_note_in_the_middle("E5") : song_text("90", "E5")),
        dovrel::parse_file(kind == 1   ? song_text("90", "E5")
                           : kind == 3 ? song_text("91", "E5")
                           : kind == 4 ? one_note_in_the_middle("F5")
                                       : song_text("90", "F5"))};
    dovrel::RenderCache cache;
    auto render = [&](const dovrel::ParsedScore& score) {
        dovrel::SeededRandom rng(1);
        dovrel::RenderOptions options;
        options.random = &rng;
        return kind == 0 ? dovrel::render_mix(score, options) : cache.render(score, options);
    };
    // The first renders take fresh memory, which the cache keeps for the ones that follow: time
    // the steady state of editing, after each version has been rendered once.
    render(versions[0]);
    render(versions[1]);
    render(versions[0]);
    std::size_t k = 1;
    double samples = 0;
    for (auto _ : state) {
        const dovrel::Mix mix = render(versions[k++ % 2]);
        samples += static_cast<double>(mix.samples.size());
        benchmark::DoNotOptimize(mix.samples.data());
    }
    state.counters["realtime"] = benchmark::Counter(samples / 44100.0, benchmark::Counter::kIsRate);
    if (kind != 0) {
        state.counters["tracks_rendered"] = static_cast<double>(cache.last_rendered().size());
        // The share of the song the bus's sum was computed over in the last render.
        state.counters["bus_share"] = static_cast<double>(cache.last_bus_samples()) /
                                      (samples / static_cast<double>(state.iterations()));
    }
}
BENCHMARK(BM_RenderAfterEdit)
    ->ArgName("edit")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The lead alone, one note at a time, rendered whole (no cache) on one thread and on the
// default workers: how much of a single track's render the threads share.
void BM_LeadAlone(benchmark::State& state) {
    const std::string text = song_text("90", "E5");
    const dovrel::ParsedScore score =
        dovrel::parse_file("BPM 90\n" + text.substr(text.find("TRACK Lead")));
    for (auto _ : state) {
        dovrel::SeededRandom rng(1);
        dovrel::RenderOptions options;
        options.random = &rng;
        if (state.range(0) == 0) options.workers = 0;
        const dovrel::Mix mix = dovrel::render_mix(score, options);
        benchmark::DoNotOptimize(mix.samples.data());
    }
}
BENCHMARK(BM_LeadAlone)
    ->ArgName("pool")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The lead changed, rendered through the cache and saved as an MP3 (the real `lame`), as the
// watch does it.
void BM_RenderAndSaveMp3AfterEdit(benchmark::State& state) {
    const std::string texts[2] = {song_text("90", "E5"), song_text("90", "F5")};
    const dovrel::ParsedScore versions[2] = {dovrel::parse_file(texts[0]),
                                             dovrel::parse_file(texts[1])};
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("dovrel-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    dovrel::RenderCache cache;
    std::size_t k = 0;
    for (auto _ : state) {
        const std::size_t v = k++ % 2;
        dovrel::SeededRandom rng(1);
        dovrel::RenderOptions options;
        options.random = &rng;
        const dovrel::Mix mix = cache.render(versions[v], options);
        dovrel::save_score_song(mix, texts[v], dir / "song.dovrel", dir / "song.mp3", {});
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RenderAndSaveMp3AfterEdit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
