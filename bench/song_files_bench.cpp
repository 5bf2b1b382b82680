// Claiming a song number: putting its complete score file in place without replacing anything,
// in a folder that already holds many songs, and what counting the folder costs before the
// first claim.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "output/song_files.hpp"

namespace {

namespace fs = std::filesystem;

const std::string SCORE = "BPM 90\nTRACK keys {\n  C4,E4,G4:h A3,C4,E4:h\n}\n";

struct Folder {
    explicit Folder(int songs) {
        std::string tmpl = (fs::temp_directory_path() / "dovrel-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
        for (int n = 1; n <= songs; ++n) {
            std::ofstream(path / (dovrel::song_stem(n) + ".mp3")) << "x";
            std::ofstream(path / (dovrel::song_stem(n) + ".dovrel")) << "x";
        }
    }
    ~Folder() { fs::remove_all(path); }
    fs::path path;
};

// Claim and release the next number after `songs` existing songs, starting from the count.
void BM_CountAndClaim(benchmark::State& state) {
    const Folder folder(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const int count = dovrel::count_songs(folder.path);
        dovrel::SongClaim claim = dovrel::claim_song(folder.path, count + 1, SCORE);
        benchmark::DoNotOptimize(claim.number());
    }
}
BENCHMARK(BM_CountAndClaim)->Arg(10)->Arg(1000)->Arg(10000);

// The worst case of numbering from a stale count: walking past every taken number.
void BM_ClaimPastTakenNumbers(benchmark::State& state) {
    const Folder folder(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        dovrel::SongClaim claim = dovrel::claim_song(folder.path, 1, SCORE);
        benchmark::DoNotOptimize(claim.number());
    }
}
BENCHMARK(BM_ClaimPastTakenNumbers)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
