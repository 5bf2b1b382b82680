// Score reader throughput on large generated scores: many tracks, chords, drums, rests,
// comments and nested repeat groups. Throughput is counted in bytes of expanded text.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "score/score.hpp"

namespace {

// A score of `tracks` blocks; each body holds `phrases` nested repeat groups that open to about
// 40 times their written size, with comments and a line of plain tokens between them.
std::string generate_score(int tracks, int phrases) {
    static const char* const NOTES[] = {"C4", "Eb4", "G4", "Bb3", "F#5", "D3", "A2", "c5", "e4"};
    static const char* const DURS[] = {"q", "e", "h", "s", "q.", "e3", "w", "t"};
    std::mt19937 rng(12345);
    auto pick = [&](auto& table) { return table[rng() % (sizeof(table) / sizeof(table[0]))]; };
    std::string s = "BPM 92\n# generated benchmark score\n";
    for (int t = 0; t < tracks; ++t) {
        s += "TRACK Part_" + std::to_string(t) + " VOL 70 LPF 0.5 REVERB 0.2 {\n";
        for (int p = 0; p < phrases; ++p) {
            s += "  [[";
            for (int k = 0; k < 3; ++k) {
                s += pick(NOTES);
                if (rng() % 2) s += std::string(",") + pick(NOTES) + "," + pick(NOTES);
                s += std::string(":") + pick(DURS) + " ";
            }
            s += "R:e # rest here\n    K,S:e] x4 k:s] x5\n";
            s += "  " + std::string(pick(NOTES)) + ":q S:e R:q # plain line\n";
        }
        s += "}\n";
    }
    return s;
}

void BM_ParseLargeScore(benchmark::State& state) {
    // 200 phrases a track: about 14 MB of expanded text and 2.3 million notes, within the
    // reader's limit on the steps of one score.
    const std::string score = generate_score(static_cast<int>(state.range(0)), 200);
    const std::size_t expanded = dovrel::_expand_repeats(score).size();
    std::size_t events = 0;
    for (auto _ : state) {
        const dovrel::ParsedScore parsed = dovrel::parse_file(score);
        events = 0;
        for (const auto& t : parsed.tracks) events += t.events.size();
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expanded));
    state.counters["expanded_MB"] = static_cast<double>(expanded) / 1e6;
    state.counters["written_MB"] = static_cast<double>(score.size()) / 1e6;
    state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_ParseLargeScore)->Arg(64)->Unit(benchmark::kMillisecond);

// Expansion alone, at growing sizes with the same two levels of nesting: time per byte should
// stay flat (linear cost).
void BM_ExpandNested(benchmark::State& state) {
    const std::string score = generate_score(static_cast<int>(state.range(0)), 400);
    std::size_t expanded = 0;
    for (auto _ : state) {
        const std::string text = dovrel::_expand_repeats(score);
        expanded = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expanded));
    state.SetComplexityN(static_cast<std::int64_t>(expanded));
}
BENCHMARK(BM_ExpandNested)
    ->RangeMultiplier(2)
    ->Range(8, 64)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Deeper nesting: one pass per level, each linear in the text of that level.
void BM_ExpandDepth(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    std::string text;
    for (int i = 0; i < depth; ++i) text += "[";
    for (int i = 0; i < 500; ++i) text += "C4,E4:q D4:e # c\n";
    for (int i = 0; i < depth; ++i) text += "] x2 ";
    std::size_t expanded = 0;
    for (auto _ : state) {
        const std::string out = dovrel::_expand_repeats(text);
        expanded = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expanded));
    state.counters["expanded_MB"] = static_cast<double>(expanded) / 1e6;
}
BENCHMARK(BM_ExpandDepth)->DenseRange(1, 9, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
