// dovrel-tool generate: composes one lo-fi song and prints its score text on standard output.
// With --seed the same seed gives the same song (on the same build), so a song someone liked
// can be made again; without it every run differs.

#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "common/random.hpp"
#include "generator/lofi.hpp"
#include "tools/commands.hpp"
#include "tools/seed_option.hpp"

namespace dovrel::tool {

namespace {

// Binds the command line to one options object and, once parsing is done, turns that object into a
// single call of the generator whose text goes to standard output. The bound fields hold the
// values, while the two option handles tell whether the user gave them, which a default of 0
// cannot show. Both handles must be set before run_generate runs, as it dereferences them
// unchecked.
struct GenerateOptions {
    std::string key = "Random";
    std::string style = "Ambient";
    double minutes = 0.0;
    std::uint64_t seed = 0;
    CLI::Option* minutes_opt = nullptr;
    CLI::Option* seed_opt = nullptr;
};

void run_generate(const GenerateOptions& opts, int& status) {
    run_command("generate", status, [&] {
        std::optional<double> target;
        if (opts.minutes_opt->count() > 0) target = opts.minutes;
        std::string song;
        if (opts.seed_opt->count() > 0) {
            SeededRandom rng(opts.seed);
            song = generate_lofi(opts.key, opts.style, target, rng);
        } else {
            song = generate_lofi(opts.key, opts.style, target);
        }
        std::cout << song;
        finish_output("could not write the song to standard output");
    });
}

}  // namespace

void add_generate_command(CLI::App& app, int& status) {
    // The callback's copy of this pointer keeps the bound fields alive after this function
    // returns.
    auto opts = std::make_shared<GenerateOptions>();
    CLI::App* cmd =
        app.add_subcommand("generate", "Compose a random lo-fi song and print its score text");
    cmd->add_option("--key", opts->key,
                    "Key: Random, or one of C Db D Eb E F Gb G Ab A Bb B (anything else gives C)")
        ->capture_default_str();
    cmd->add_option("--style", opts->style,
                    "Style: Ambient, Minimal or Lush (anything else gives Ambient)")
        ->capture_default_str();
    opts->minutes_opt = cmd->add_option(
        "--minutes", opts->minutes,
        "Target length in minutes (2 to 4 sections); without it one section repeated 4 times. "
        "Sections play at least 3 times, so a target under 3 minutes can give a longer song "
        "(70 s to 2 min 57 s); a target past an hour gives the longest song a render takes");
    opts->seed_opt = add_seed_option(
        cmd, opts->seed, "Seed of the random source: the same seed gives the same song");
    cmd->callback([opts, &status] { run_generate(*opts, status); });
}

}  // namespace dovrel::tool
