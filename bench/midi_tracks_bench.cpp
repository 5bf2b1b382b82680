// Cost of MIDI files against their number of tracks, each of one note: `from-midi` of a file
// whose tracks all carry one name (read, then numbered Keys, Keys_2, ... as score text), of the
// same file without names, and `midi` of a score of that many tracks (read, turned into a MIDI
// song, saved with its read-back check). All three should grow in proportion to the tracks:
// the reported complexity is expected to be O(N).
//
//   build/bench/midi_tracks_bench --benchmark_min_time=1

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "midi/midi_to_score.hpp"
#include "midi/score_to_midi.hpp"
#include "midi/smf_file.hpp"
#include "score/score.hpp"

namespace fs = std::filesystem;
using namespace dovrel;

namespace {

void put_be(std::string& out, std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A type 1 file of `tracks` tracks, each a quarter note C4, named `name` unless it is empty.
std::string file_of_tracks(std::int64_t tracks, const std::string& name) {
    std::string events;
    if (!name.empty()) events += std::string("\0\xFF\x03", 3) + char(name.size()) + name;
    events += std::string("\0\x90\x3C\x7F\x83\x60\x80\x3C\0\0\xFF\x2F\0", 13);
    std::string out = "MThd";
    put_be(out, 6, 4);
    put_be(out, 1, 2);
    put_be(out, static_cast<std::uint32_t>(tracks), 2);
    put_be(out, 480, 2);
    for (std::int64_t i = 0; i < tracks; ++i) {
        out += "MTrk";
        put_be(out, static_cast<std::uint32_t>(events.size()), 4);
        out += events;
    }
    return out;
}

// 1,000 to 16,000 tracks, doubling.
void track_counts(benchmark::internal::Benchmark* b) {
    for (std::int64_t n = 1000; n <= 16000; n *= 2) b->Arg(n);
    b->Unit(benchmark::kMillisecond)->Complexity();
}

void read_as_score(benchmark::State& state, const std::string& name) {
    const std::string bytes = file_of_tracks(state.range(0), name);
    for (auto _ : state)
        benchmark::DoNotOptimize(midi::midi_to_score(midi::read_midi_bytes(bytes, "bench")));
    state.SetComplexityN(state.range(0));
}

void BM_FromMidiTracksOfOneName(benchmark::State& state) {
    read_as_score(state, "Keys");
}
BENCHMARK(BM_FromMidiTracksOfOneName)->Apply(track_counts);

void BM_FromMidiTracksWithoutNames(benchmark::State& state) {
    read_as_score(state, "");
}
BENCHMARK(BM_FromMidiTracksWithoutNames)->Apply(track_counts);

void BM_MidiOfTracks(benchmark::State& state) {
    std::string text;
    for (std::int64_t i = 0; i < state.range(0); ++i)
        text += "TRACK T" + std::to_string(i) + " { C4:x }\n";
    const fs::path dir =
        fs::temp_directory_path() / ("dovrel-midi-tracks-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (auto _ : state) {
        const ParsedScore score = parse_file(text);
        midi::save_midi(midi::score_to_midi(score), dir / "out.mid");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MidiOfTracks)->Apply(track_counts);

}  // namespace

BENCHMARK_MAIN();
