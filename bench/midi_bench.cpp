// Cost of `dovrel-tool midi` on a score of 3,000 notes: the score turned into a MIDI song, the
// song saved as a Standard MIDI File (with the read-back check and the pending file's flush and rename),
// the whole command without reading the score, and a MIDI file read back as score text. The
// whole write should stay under 10 ms.
//
//   build/bench/midi_bench --benchmark_min_time=1

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "midi/midi_to_score.hpp"
#include "midi/score_to_midi.hpp"
#include "midi/smf_file.hpp"
#include "score/score.hpp"

namespace fs = std::filesystem;
using namespace dovrel;

namespace {

// 3,000 notes in four tracks: 375 bars of chords, bass, melody and drums.
const char* const SCORE_3000 = R"(BPM 86
TRACK KeysPAD VOL 60 {
    [C4,E4,G4:h A3,C4,E4:h] x125
}
TRACK SubBASS VOL 55 {
    [C2:q R:q A1:h] x250
}
TRACK Lead VOL 40 {
    [G4:e A4:e C5:q D5:e. R:s E5:q] x200
}
TRACK Beat VOL 70 {
    [K:q S:q K:e K:e S:q] x150
}
)";

const ParsedScore& score_3000() {
    static const ParsedScore score = parse_file(SCORE_3000);
    return score;
}

std::size_t note_count(const midi::MidiSong& song) {
    std::size_t n = 0;
    for (const midi::MidiTrack& t : song.tracks) n += t.notes.size();
    return n;
}

// The folders of this run, removed with what they hold when the benchmarks end.
struct BenchDirs {
    std::vector<fs::path> dirs;
    ~BenchDirs() {
        std::error_code ec;
        for (const fs::path& d : dirs) fs::remove_all(d, ec);
    }
};

// A file in a folder of this run under `base`.
fs::path bench_file(const fs::path& base, const char* name) {
    static BenchDirs made;
    const fs::path dir = base / ("dovrel-midi-bench-" + std::to_string(getpid()));
    if (fs::create_directories(dir)) made.dirs.push_back(dir);
    return dir / name;
}

fs::path bench_file(const char* name) {
    return bench_file(fs::temp_directory_path(), name);
}

void BM_ScoreToMidi(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(midi::score_to_midi(score_3000()));
    state.counters["notes"] = static_cast<double>(note_count(midi::score_to_midi(score_3000())));
}
BENCHMARK(BM_ScoreToMidi)->Unit(benchmark::kMillisecond);

void BM_SaveMidi(benchmark::State& state) {
    const midi::MidiSong song = midi::score_to_midi(score_3000());
    const fs::path path = bench_file("save.mid");
    for (auto _ : state) midi::save_midi(song, path);
    state.counters["bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_SaveMidi)->Unit(benchmark::kMillisecond);

// What `dovrel-tool midi` does once the score is read: in the temporary folder, and in memory
// (/dev/shm), where the flush of the finished file costs nothing and only the work remains.
void write_3000(benchmark::State& state, const fs::path& path) {
    for (auto _ : state) midi::save_midi(midi::score_to_midi(score_3000()), path);
}
void BM_WriteMidiFile3000Notes(benchmark::State& state) {
    write_3000(state, bench_file("write.mid"));
}
BENCHMARK(BM_WriteMidiFile3000Notes)->Unit(benchmark::kMillisecond);
void BM_WriteMidiFile3000NotesInMemory(benchmark::State& state) {
    if (!fs::is_directory("/dev/shm")) {
        state.SkipWithError("no /dev/shm");
        return;
    }
    write_3000(state, bench_file("/dev/shm", "write.mid"));
}
BENCHMARK(BM_WriteMidiFile3000NotesInMemory)->Unit(benchmark::kMillisecond);

void BM_MidiToScore(benchmark::State& state) {
    const fs::path path = bench_file("read.mid");
    midi::save_midi(midi::score_to_midi(score_3000()), path);
    for (auto _ : state) benchmark::DoNotOptimize(midi::midi_to_score(midi::load_midi(path)));
}
BENCHMARK(BM_MidiToScore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
