// Cost of the diagnostic pass beside the reader itself, on the scores an editor holds: a long
// generated song (clean), the same song with a fault in every bar, and a large score with
// nested repeat groups. The editor runs the pass on every pause in typing, so a normal score
// should take well under a frame.

#include <benchmark/benchmark.h>

#include <string>

#include "common/random.hpp"
#include "generator/lofi.hpp"
#include "score/diagnostics.hpp"
#include "score/score.hpp"

namespace {

std::string long_song() {
    dovrel::SeededRandom rng(42);
    return dovrel::generate_lofi("Random", "Lush", 4.0, rng);
}

// The song with "Q4:q" (an unknown note letter) behind every whole note.
std::string faulty_song() {
    std::string s = long_song();
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        out.push_back(s[i]);
        if (s[i] == 'w' && i > 0 && s[i - 1] == ':') out += " Q4:q";
    }
    return out;
}

// Many tracks whose bodies hold nested repeat groups (about 40 times their written size).
std::string nested_score(int tracks) {
    std::string s = "BPM 92\n";
    for (int t = 0; t < tracks; ++t) {
        s += "TRACK Part_" + std::to_string(t) + " VOL 70 {\n";
        for (int p = 0; p < 100; ++p) s += "  [[C4,E4:q G4:e. R:e # rest\n K,S:e] x4 k:s] x5\n";
        s += "}\n";
    }
    return s;
}

void run_diagnose(benchmark::State& state, const std::string& score) {
    std::size_t found = 0;
    for (auto _ : state) {
        found = dovrel::diagnose_score(score).size();
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * score.size()));
    state.counters["findings"] = static_cast<double>(found);
    state.counters["written_kB"] = static_cast<double>(score.size()) / 1e3;
}

void run_parse(benchmark::State& state, const std::string& score) {
    for (auto _ : state) benchmark::DoNotOptimize(dovrel::parse_file(score).tracks.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * score.size()));
}

// Prose that names TRACK on every line and never forms a block: a finding per line, each of
// which must be checked against the others without scanning them all.
std::string failed_headers(int lines) {
    std::string s;
    for (int i = 0; i < lines; ++i) s += "TRACK Sub-Bass " + std::to_string(i) + " notes\n";
    return s + "TRACK A { C4:q }\n";
}

// `count` dropped tokens on one line, or each on its own line: the findings' lines and columns
// come from one walk over the text, so the one long line costs no more than the many lines.
std::string dropped_tokens(int count, bool one_line) {
    std::string s = "TRACK A {";
    for (int i = 0; i < count; ++i) s += one_line ? " X" : "\nX";
    return s + " }\n";
}

void BM_DiagnoseFindingsOnOneLine(benchmark::State& state) {
    run_diagnose(state, dropped_tokens(static_cast<int>(state.range(0)), true));
}
void BM_DiagnoseFindingsOnSeparateLines(benchmark::State& state) {
    run_diagnose(state, dropped_tokens(static_cast<int>(state.range(0)), false));
}

void BM_DiagnoseLongSong(benchmark::State& state) {
    run_diagnose(state, long_song());
}
void BM_ParseLongSong(benchmark::State& state) {
    run_parse(state, long_song());
}
void BM_DiagnoseFaultySong(benchmark::State& state) {
    run_diagnose(state, faulty_song());
}
void BM_DiagnoseNested(benchmark::State& state) {
    run_diagnose(state, nested_score(static_cast<int>(state.range(0))));
}
void BM_ParseNested(benchmark::State& state) {
    run_parse(state, nested_score(static_cast<int>(state.range(0))));
}

void BM_DiagnoseFailedHeaders(benchmark::State& state) {
    run_diagnose(state, failed_headers(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_DiagnoseFailedHeaders)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiagnoseFindingsOnOneLine)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiagnoseFindingsOnSeparateLines)
    ->Arg(10000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiagnoseLongSong)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseLongSong)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiagnoseFaultySong)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiagnoseNested)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseNested)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
