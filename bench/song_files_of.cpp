// Writes the songs of one score in every format and with every output choice, from a seeded
// render, so that two builds can be compared file by file (scripts/hash_outputs.sh):
//
//   song_files_of SCORE DIR
//
// The same choices as `dovrel-tool export`, whose render is not seeded.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "common/random.hpp"
#include "score/text_file.hpp"
#include "pipeline/song.hpp"
#include "synth/mix.hpp"

// Reads the score text once, renders it twice, plain and then vintage, and saves each case of a
// fixed table from the render that matches its vintage flag. Exit status is 2 for a wrong argument
// count, 1 when the read, a render or any save threw, and 0 otherwise.
int main(int argc, char** argv) {
    using namespace dovrel;
    if (argc != 3) {
        std::fprintf(stderr, "usage: song_files_of SCORE DIR\n");
        return 2;
    }
    const std::filesystem::path score = argv[1], dir = argv[2];
    const auto choices = [](bool vintage, std::optional<EqGains> gains,
                            std::optional<double> loudness, bool loop, SampleFormat samples) {
        ExportChoices c;
        c.vintage = vintage;
        c.gains = gains;
        c.loudness_lufs = loudness;
        c.loop = loop;
        c.wav_samples = samples;
        return c;
    };
    const SampleFormat PCM16 = SampleFormat::Pcm16;
    struct Case {
        const char* name;
        ExportChoices choices;
    };
    // File names must stay distinct, since both passes write into the same folder. An empty {}
    // leaves that gains or loudness option unset.
    const Case cases[] = {
        {"song.wav", choices(false, {}, {}, false, PCM16)},
        {"song.flac", choices(false, {}, {}, false, PCM16)},
        {"song.ogg", choices(false, {}, {}, false, PCM16)},
        {"song.mp3", choices(false, {}, {}, false, PCM16)},
        {"vintage24.wav", choices(true, {}, {}, false, SampleFormat::Pcm24)},
        {"loop32f.wav", choices(false, {}, {}, true, SampleFormat::Float32)},
        {"eq_loud.mp3", choices(false, EqGains{3, 0, -2, 0, 1, 4}, -14.0, false, PCM16)},
        {"eq_vintage.mp3", choices(true, EqGains{-4, 2, 0, 0, 3, -1}, {}, false, PCM16)},
        {"loop.flac", choices(false, {}, {}, true, PCM16)},
    };
    int status = 0;
    try {
        const std::string text = read_text_file(score);
        for (bool vintage : {false, true}) {
            // Seeded afresh in each pass, so the vintage render does not depend on how many
            // numbers the plain one drew.
            SeededRandom rng(7);
            const Mix mix = synthesize_mix(std::nullopt, vintage, text, rng);
            for (const Case& c : cases) {
                // The plain pass saves seven of the nine cases, the vintage pass the other two.
                if (c.choices.vintage != vintage) continue;
                // Caught per case, so one failed format is reported and the remaining files are
                // still written.
                try {
                    save_score_song(mix, text, score, dir / c.name, c.choices);
                } catch (const std::exception& e) {
                    std::printf("%s: %s\n", c.name, e.what());
                    status = 1;
                }
            }
        }
    } catch (const std::exception& e) {
        // A failed read or render ends the run here; files saved by an earlier pass stay in the
        // folder.
        std::printf("%s\n", e.what());
        return 1;
    }
    return status;
}
