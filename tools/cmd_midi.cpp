// dovrel-tool midi SCORE OUT.mid [--humanize] [--seed S]: the score as a Standard MIDI File
// (type 1, 480 ticks per quarter note), timed as written or, with --humanize, as the render
// plays it. The file is written whole or not at all.
// dovrel-tool from-midi IN.mid: a MIDI file as score text on standard output.

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "common/cleanup.hpp"
#include "common/random.hpp"
#include "midi/midi_to_score.hpp"
#include "midi/score_to_midi.hpp"
#include "midi/smf_file.hpp"
#include "output/pending_file.hpp"
#include "score/score.hpp"
#include "score/text_file.hpp"
#include "tools/commands.hpp"
#include "tools/seed_option.hpp"

namespace dovrel::tool {

namespace {

// Converts between score text and MIDI files in both directions, each as its own subcommand with
// its own callback. Towards MIDI, the score is read, parsed, timed and only then saved; the other
// way, the file is loaded, converted and printed. Both runners catch exceptions themselves, print
// the message under the command's name and set the status to 1; on success they leave the status
// as the caller set it.
struct MidiOptions {
    std::string input;
    std::string output;
    bool humanize = false;
    std::uint64_t seed = 0;
    CLI::Option* seed_opt = nullptr;
};

void run_midi(const MidiOptions& opts, int& status) {
    install_interrupt_cleanup();
    run_command("midi", status, [&] {
        require_not_input(opts.input, opts.output);
        const ParsedScore score = parse_file(read_text_file(opts.input));
        const midi::MidiTiming timing =
            opts.humanize ? midi::MidiTiming::humanized : midi::MidiTiming::as_written;
        midi::MidiSong song;
        if (opts.seed_opt->count() > 0) {
            SeededRandom rng(opts.seed);
            song = midi::score_to_midi(score, timing, rng);
        } else {
            song = midi::score_to_midi(score, timing);
        }
        midi::save_midi(song, std::filesystem::path(opts.output));
    });
}

void run_from_midi(const std::string& input, int& status) {
    run_command("from-midi", status, [&] {
        std::cout << midi::midi_to_score(midi::load_midi(input));
        finish_output("cannot write to standard output");
    });
}

}  // namespace

void add_midi_commands(CLI::App& app, int& status) {
    auto midi = std::make_shared<MidiOptions>();
    CLI::App* cmd = app.add_subcommand(
        "midi", "Write a score as a Standard MIDI File (type 1, 480 ticks per quarter note)");
    cmd->add_option("SCORE", midi->input, "Score file (.dovrel)")->required();
    cmd->add_option("OUT", midi->output, "MIDI file to write (.mid)")->required();
    cmd->add_flag("--humanize", midi->humanize,
                  "Time the notes as the render plays them: swing and humanised drum hits");
    midi->seed_opt = add_seed_option(cmd, midi->seed, "Seed for the humanised timing");
    cmd->callback([midi, &status] { run_midi(*midi, status); });

    // Shared for the same reason as the options above: the parser writes through the reference and
    // the callback reads it after this function has returned.
    auto input = std::make_shared<std::string>();
    CLI::App* from = app.add_subcommand(
        "from-midi", "Print a MIDI file as a score: one track block per MIDI track");
    from->add_option("MIDI", *input, "MIDI file to read (.mid)")->required();
    from->callback([input, &status] { run_from_midi(*input, status); });
}

}  // namespace dovrel::tool
