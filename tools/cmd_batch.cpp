// dovrel-tool batch: composes, renders and saves numbered songs into a folder, as the window's
// batch generator does, without a window.
//
//   dovrel-tool batch DIR [--count N] [--style S] [--minutes M] [--seed S] [--loudness L]
//                         [--names number|seed] [--seed-from-env VAR]
//
// Each song is saved as lofi_NNN.mp3 (44100 Hz, no equalizer) with its score as lofi_NNN.dovrel.
// Numbering starts after the songs already in DIR, and each number is claimed by putting its
// complete score file in place with a move that never replaces a file, so many processes (on one
// machine, or on many machines sharing the folder) can fill one folder at once without two of
// them ever writing the same number. Songs are written whole or not at all (output/export.hpp).
// A song whose render or save fails is reported on standard error and the batch goes on; the
// exit status is then 1. A folder that refuses new files ends the batch at once.
//
// With --names seed, song k of seed S is lofi_sS_kkk.mp3 with lofi_sS_kkk.dovrel, made from S
// and k alone (pipeline/batch.hpp): a task that runs again (a retried job-array task, a run
// killed and started once more) makes exactly the songs of one clean run, and a song whose
// complete pair is there already is reported as done ("lofi_s7_001.mp3 (already made)") and not
// made again. --seed-from-env VAR adds the whole number in the environment variable VAR (a job
// array's task index, such as SLURM_ARRAY_TASK_ID) to --seed (0 without it), so one command
// line serves every task: task i makes songs 1 to N of seed S + i.

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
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
    std::string names = "number";
    std::string seed_env;
    CLI::Option* minutes_opt = nullptr;
    CLI::Option* seed_opt = nullptr;
};

// --seed plus the task index in the variable --seed-from-env names. A variable that is unset,
// holds no whole number, or makes the sum pass 2^64 - 1 throws the reason.
std::uint64_t task_seed(const BatchOptions& opts) {
    if (opts.seed_env.empty()) return opts.seed;
    const char* value = std::getenv(opts.seed_env.c_str());
    if (!value || !*value)
        throw Error(ErrorKind::InvalidValue,
                    "the variable " + opts.seed_env + " named by --seed-from-env is not set");
    const std::string_view text = value;
    std::uint64_t offset = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), offset);
    if (ec != std::errc{} || end != text.data() + text.size() ||
        text.find_first_not_of("0123456789") != std::string_view::npos)
        throw Error(ErrorKind::InvalidValue,
                    opts.seed_env + " holds \"" + std::string(text) +
                        "\", not a whole number from 0 to 18446744073709551615");
    if (offset > UINT64_MAX - opts.seed)
        throw Error(ErrorKind::Range, "--seed " + std::to_string(opts.seed) + " plus " +
                                          opts.seed_env + " " + std::to_string(offset) +
                                          " passes 18446744073709551615");
    return opts.seed + offset;
}

// The songs of seed `seed`, named from it (--names seed).
void seed_batch(const BatchOptions& opts, const fs::path& dir, std::uint64_t seed, int& status) {
    SeedBatchSettings settings;
    settings.dir = dir;
    settings.seed = seed;
    settings.count = opts.count;
    if (opts.style != "Random") settings.style = opts.style;
    if (opts.minutes_opt->count() > 0) settings.minutes = opts.minutes;
    settings.loudness_lufs = opts.loudness;
    SeedBatchHooks hooks;
    hooks.done = [](const SeedSong& song) {
        std::cout << song.files.mp3.string() << " (";
        if (song.made_before)
            std::cout << "already made";
        else
            std::cout << format_duration(song.samples, song.rate) << ", " << song.style;
        std::cout << ")" << std::endl;
    };
    hooks.failed = [&seed](int song, const std::exception& e) {
        std::cerr << "batch: song " << song << " of seed " << seed << ": " << e.what() << '\n';
    };
    if (run_seed_batch(settings, hooks) > 0) status = 1;
}

void batch_command(const BatchOptions& opts, int& status) {
    const std::uint64_t seed = task_seed(opts);
    const bool seeded_run = opts.seed_opt->count() > 0 || !opts.seed_env.empty();
    if (opts.names == "seed" && !seeded_run)
        throw Error(ErrorKind::InvalidValue,
                    "--names seed needs --seed or --seed-from-env: the names come from the seed");
    const fs::path dir = opts.dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir))
        throw Error(ErrorKind::Io, "cannot create the folder " + dir.string() + ": " +
                                       (ec ? ec.message() : std::string("a file has its name")));
    // An interrupted batch removes the files of the song it was making and ends its encoder.
    install_interrupt_cleanup();
    if (opts.names == "seed") {
        seed_batch(opts, dir, seed, status);
        return;
    }

    std::optional<SeededRandom> seeded;
    if (seeded_run) seeded.emplace(seed);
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
        "batch",
        "Compose, render and save songs (lofi_NNN.mp3 and .dovrel, or lofi_sS_KKK with --names "
        "seed) into DIR");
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
    cmd->add_option("--names", opts->names,
                    "How songs are named: number (lofi_NNN, the next free numbers) or seed "
                    "(lofi_sS_KKK, song K of seed S, made once however often the command runs)")
        ->capture_default_str()
        ->check(CLI::IsMember({"number", "seed"}));
    cmd->add_option("--seed-from-env", opts->seed_env,
                    "Add the whole number in this environment variable (a job array's task "
                    "index, e.g. SLURM_ARRAY_TASK_ID) to --seed")
        ->check([](const std::string& v) {
            return v.empty() ? std::string("the variable's name is empty") : std::string();
        });
    cmd->callback(
        [opts, &status] { run_command("batch", status, [&] { batch_command(*opts, status); }); });
}

}  // namespace dovrel::tool
