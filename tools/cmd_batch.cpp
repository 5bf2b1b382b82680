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
#include "output/song_files.hpp"
#include "pipeline/batch.hpp"
#include "tools/commands.hpp"
#include "tools/number_option.hpp"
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
    std::optional<double> loudness;
    CLI::Option* minutes_opt = nullptr;
    CLI::Option* seed_opt = nullptr;
};

void batch_command(const BatchOptions& opts, int& status) {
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

    std::optional<SeededRandom> seeded;
    if (opts.seed_opt->count() > 0) seeded.emplace(opts.seed);
    BatchSettings settings;
    settings.dir = dir;
    settings.count = opts.count;
    if (opts.style != "Random") settings.style = opts.style;
    if (opts.minutes_opt->count() > 0) settings.minutes = opts.minutes;
    if (seeded) settings.composer = &*seeded;
    settings.loudness_lufs = opts.loudness;

    BatchHooks hooks;
    hooks.claim_failed = [&status](int, const std::exception& e) {
        // A folder that refuses new files ends the batch at once.
        std::cerr << "batch: " << e.what() << '\n';
        status = 1;
        return false;
    };
    auto song_failed = [&status](int number, const std::exception& e) {
        std::cerr << "batch: song " << number << ": " << e.what() << '\n';
        status = 1;
    };
    hooks.render_failed = song_failed;
    hooks.save_failed = song_failed;
    hooks.saved = [](BatchSong&& song) {
        std::cout << song.files.mp3.string() << " ("
                  << format_duration(song.mix.samples.size(), song.mix.output_rate) << ", "
                  << song.style << ")" << std::endl;
    };
    int last_number = 0;
    run_batch(settings, hooks, last_number);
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
    cmd->add_option("--loudness", opts->loudness,
                    "Integrated loudness of every song in LUFS (e.g. -14); the true peak stays at "
                    "or below -1 dBTP")
        ->check(number_in(-70.0, 0.0, "the loudness", "LUFS"));
    cmd->callback([opts, &status] { batch_command(*opts, status); });
}

}  // namespace dovrel::tool
