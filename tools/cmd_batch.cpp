// dovrel-tool batch: composes, renders and saves numbered songs into a folder, as the window's
// batch generator does, without a window.
//
//   dovrel-tool batch DIR [--count N] [--style S] [--minutes M] [--seed S]
//
// Each song is saved as lofi_NNN.mp3 (44100 Hz, no equalizer) with its score as lofi_NNN.dovrel.
// Numbering starts after the songs already in DIR, and each number is claimed by putting its
// complete score file in place with a move that never replaces a file, so many processes (on one
// machine, or on many machines sharing the folder) can fill one folder at once without two of
// them ever writing the same number. Songs are written whole or not at all (output/export.hpp).
// A song whose render or save fails is reported on standard error and the batch goes on; the
// exit status is then 1. A folder that refuses new files ends the batch at once.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "common/cleanup.hpp"
#include "common/error.hpp"
#include "common/random.hpp"
#include "generator/lofi.hpp"
#include "output/pending_file.hpp"
#include "output/song_files.hpp"
#include "synth/mix.hpp"
#include "tools/commands.hpp"
#include "tools/seed_option.hpp"

namespace dovrel::tool {

namespace {

namespace fs = std::filesystem;

constexpr double MAX_MINUTES = 60.0;

struct BatchOptions {
    std::string dir;
    int count = 1;
    std::string style = "Random";
    double minutes = 0.0;
    std::uint64_t seed = 0;
    CLI::Option* minutes_opt = nullptr;
    CLI::Option* seed_opt = nullptr;
};

void run_batch(const BatchOptions& opts, int& status) {
    const fs::path dir = opts.dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        std::cerr << "batch: cannot create the folder " << dir.string() << ": "
                  << (ec ? ec.message() : std::string("a file has its name")) << '\n';
        status = 1;
        return;
    }
    // An interrupted batch removes the files of the song it was making and ends its encoder.
    install_interrupt_cleanup();
    // What batches killed outright left here long ago.
    remove_stale_pending_files(dir);

    std::optional<SeededRandom> seeded;
    if (opts.seed_opt->count() > 0) seeded.emplace(opts.seed);
    Random& rng = seeded ? static_cast<Random&>(*seeded) : thread_random();

    int song_num = count_songs(dir);
    for (int made = 0; made < opts.count; ++made) {
        // The style, length and song come from one source, so a seed gives the same texts.
        const std::string style =
            opts.style == "Random" ? std::string(STYLE_NAMES[rng.choice_index(STYLE_NAMES.size())])
                                   : opts.style;
        const double minutes = opts.minutes_opt->count() > 0 ? opts.minutes : rng.uniform(2.0, 6.0);
        const std::string text = generate_lofi("Random", style, minutes, rng);

        // The number is claimed with the whole score, so a score file is never seen empty.
        SongClaim claim;
        try {
            claim = claim_song(dir, song_num + 1, text);
        } catch (const std::exception& e) {
            std::cerr << "batch: " << e.what() << '\n';
            status = 1;
            return;
        }
        song_num = claim.number();
        try {
            const Mix mix = synthesize_mix(std::nullopt, false, text);
            const SavedSong saved = save_song(claim, mix.samples, mix.rate, std::nullopt);
            std::cout << saved.mp3.string() << " (" << format_duration(mix.samples.size(), mix.rate)
                      << ", " << style << ")" << std::endl;
        } catch (const std::exception& e) {
            std::cerr << "batch: song " << song_num << ": " << e.what() << '\n';
            status = 1;
        }
    }
}

}  // namespace

void add_batch_command(CLI::App& app, int& status) {
    auto opts = std::make_shared<BatchOptions>();
    CLI::App* cmd = app.add_subcommand(
        "batch", "Compose, render and save numbered songs (lofi_NNN.mp3 and .dovrel) into DIR");
    cmd->add_option("DIR", opts->dir, "Output folder (created when missing)")->required();
    cmd->add_option("--count", opts->count, "Number of songs to make")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000000));
    cmd->add_option("--style", opts->style,
                    "Style: Ambient, Minimal or Lush; Random picks one per song")
        ->capture_default_str()
        ->check(CLI::IsMember({"Random", "Ambient", "Minimal", "Lush"}));
    opts->minutes_opt =
        cmd->add_option("--minutes", opts->minutes,
                        "Target length of each song in minutes; without it 2 to 6, drawn per "
                        "song. A song plays its sections at least 3 times, so a target under "
                        "3 minutes can give a longer song (70 s to 2 min 57 s)")
            ->check(CLI::Validator(
                [](const std::string& s) {
                    try {
                        const double m = std::stod(s);
                        if (m > 0.0 && m <= MAX_MINUTES) return std::string();
                    } catch (const std::exception&) {
                    }
                    return "must be a number above 0 and at most " +
                           std::to_string(static_cast<int>(MAX_MINUTES));
                },
                "(0, 60]"));
    opts->seed_opt = add_seed_option(
        cmd, opts->seed, "Seed of the composer: the same seed and options give the same songs");
    cmd->callback([opts, &status] { run_batch(*opts, status); });
}

}  // namespace dovrel::tool
