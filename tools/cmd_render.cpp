// dovrel-tool render FILE OUT.wav: the finished mix as a 32-bit float mono WAV at 44100 Hz,
// exactly the samples synthesize_mix returns.
// dovrel-tool stems FILE DIR: one such WAV per track with events, the track's signal after
// filter, volume and reverb and before the master bus, padded to the length of the mix.
// With --seed the random parts (timing, noise, hiss, crackle) repeat from run to run.
// Files are written under a hidden temporary name and renamed when complete, so a failed or
// interrupted run never leaves a truncated WAV under the requested name.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/constants.hpp"
#include "common/cleanup.hpp"
#include "common/error.hpp"
#include "common/random.hpp"
#include "output/pending_file.hpp"
#include "output/sound_file.hpp"
#include "synth/mix.hpp"
#include "synth/render.hpp"
#include "tools/commands.hpp"
#include "tools/seed_option.hpp"

namespace dovrel::tool {

namespace {

namespace fs = std::filesystem;

struct RenderOptions {
    std::string input;
    std::string output;
    std::uint64_t seed = 0;
    CLI::Option* seed_opt = nullptr;
};

// Whole or absent: the WAV is written under a hidden pending name beside `path` and renamed
// over it once complete.
void write_wav(const fs::path& path, std::span<const float> samples) {
    PendingFile file(path);
    write_float_wav(file, samples, SAMPLE_RATE);
    file.commit();
}

void write_wav(const fs::path& path, const std::vector<double>& samples) {
    std::vector<float> narrow(samples.size());
    std::transform(samples.begin(), samples.end(), narrow.begin(),
                   [](double x) { return static_cast<float>(x); });
    write_wav(path, narrow);
}

template <class F>
void with_random(const RenderOptions& opts, F&& f) {
    if (opts.seed_opt->count() > 0) {
        SeededRandom rng(opts.seed);
        f(static_cast<Random&>(rng));
    } else {
        f(thread_random());
    }
}

void run_render(const RenderOptions& opts, int& status) {
    install_interrupt_cleanup();
    run_command("render", status, [&] {
        // Refused before the render: the score itself, a pipe or a device in OUT's place.
        require_not_input(opts.input, opts.output);
        require_replaceable(opts.output);
        with_random(opts, [&](Random& rng) {
            const Mix mix = synthesize_mix(fs::path(opts.input), false, std::nullopt, rng);
            // The WAV carries the samples at 44100 Hz, as the mix holds them.
            write_wav(opts.output, std::span<const float>(mix.samples));
        });
    });
}

void run_stems(const RenderOptions& opts, int& status) {
    install_interrupt_cleanup();
    run_command("stems", status, [&] {
        with_random(opts, [&](Random& rng) {
            const std::vector<Stem> stems = render_stems(fs::path(opts.input), std::nullopt, rng);
            const fs::path dir(opts.output);
            std::error_code ec;
            fs::create_directories(dir, ec);
            if (ec || !fs::is_directory(dir))
                throw Error(ErrorKind::Io,
                            "Cannot create the folder " + dir.string() +
                                (ec ? ": " + ec.message() : ": a file is in the way"));
            // Names that differ only in case ("Lead", "LEAD") are separate tracks; give each its
            // own file even where the file system ignores case.
            std::set<std::string> taken;
            for (const Stem& stem : stems) {
                const std::string base = stem_file_stem(stem.name);
                std::string name = base;
                auto folded = [](std::string s) {
                    for (char& c : s)
                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    return s;
                };
                for (int n = 2; taken.count(folded(name)) > 0; ++n)
                    name = base + "_" + std::to_string(n);
                taken.insert(folded(name));
                write_wav(dir / (name + ".wav"), stem.samples);
            }
        });
    });
}

}  // namespace

void add_render_commands(CLI::App& app, int& status) {
    auto render = std::make_shared<RenderOptions>();
    CLI::App* cmd = app.add_subcommand(
        "render",
        "Render a score to a 32-bit float mono WAV (44100 Hz); a track may last up to one hour");
    cmd->add_option("FILE", render->input, "Score file (.dovrel)")->required();
    cmd->add_option("OUT", render->output, "WAV file to write")->required();
    render->seed_opt = add_seed_option(cmd, render->seed, "Seed for the random parts");
    cmd->callback([render, &status] { run_render(*render, status); });

    auto stems = std::make_shared<RenderOptions>();
    CLI::App* scmd = app.add_subcommand(
        "stems", "Write each track, before the master bus, as a 32-bit float mono WAV in DIR");
    scmd->add_option("FILE", stems->input, "Score file (.dovrel)")->required();
    scmd->add_option("DIR", stems->output, "Folder for the WAV files (created when missing)")
        ->required();
    stems->seed_opt = add_seed_option(scmd, stems->seed, "Seed for the random parts");
    scmd->callback([stems, &status] { run_stems(*stems, status); });
}

}  // namespace dovrel::tool
