// dovrel-tool export SCORE OUT [--eq G1,...,G6] [--vintage] [--loudness LUFS] [--loop]
//                              [--bits 16|24|32f]
//   renders a score and saves it in the format OUT's extension names (.wav, .flac, .ogg; any
//   other name is an MP3), with every output choice the program has.
// dovrel-tool info SONG
//   prints a song's duration, rate, integrated loudness, true peak and whether it carries its
//   score.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cleanup.hpp"
#include "common/constants.hpp"
#include "common/error.hpp"
#include "output/loudness.hpp"
#include "output/mp3_check.hpp"
#include "output/song_format.hpp"
#include "output/sound_file.hpp"
#include "output/tags.hpp"
#include "pipeline/song.hpp"
#include "tools/commands.hpp"
#include "tools/number_option.hpp"

namespace dovrel::tool {

namespace {

// Two subcommands work on song files here: one renders a score into a song, the other measures a
// finished song and prints what it finds. The registration function at the end gives each its own
// heap-held options, which the parser fills and the callback reads once parsing is done. Both do
// their main work inside run_command, which gets the caller's status. Notes about an export go to
// standard error, while the report on a song goes to standard output.
struct ExportOptions {
    std::string input;
    std::string output;
    std::vector<double> eq;
    bool vintage = false;
    std::optional<double> loudness;
    bool loop = false;
    std::string bits = "16";
};

void run_export(const ExportOptions& opts, int& status) {
    install_interrupt_cleanup();
    ExportChoices choices;
    choices.vintage = opts.vintage;
    // The option takes exactly six values, one per band.
    if (opts.eq.size() == EQ_BANDS.size()) {
        // The size test above keeps this unchecked copy inside the array. Without --eq the vector
        // is empty and choices.gains keeps its default.
        EqGains gains{};
        std::copy(opts.eq.begin(), opts.eq.end(), gains.begin());
        choices.gains = gains;
    }
    choices.loudness_lufs = opts.loudness;
    choices.loop = opts.loop;
    // The parser admits only 16, 24 and 32f, so the last branch stands for 16 alone.
    choices.wav_samples = opts.bits == "24"    ? SampleFormat::Pcm24
                          : opts.bits == "32f" ? SampleFormat::Float32
                                               : SampleFormat::Pcm16;
    const SongFormat format = format_for_path(opts.output);
    // This is a note, not an error: OUT named song.flac with --bits 24 prints it and is still
    // rendered. Since 16 is also the default, an explicit --bits 16 cannot be told from none and
    // passes silently.
    if (opts.bits != "16" && format != SongFormat::Wav)
        std::cerr << "export: --bits applies to WAV only; " << format_name(format)
                  << " is written as usual\n";
    if (opts.loop && format == SongFormat::Mp3)
        std::cerr << "export: MP3 players add a short gap at the start and end of a file, so an "
                     "MP3 loop is not seamless; WAV, FLAC or Ogg loop without one\n";
    run_command("export", status, [&] {
        const SongReport report = export_score(opts.input, opts.output, choices);
        // The gain is optional, so its presence must be tested before held_by_peak is read.
        if (report.gain && report.gain->held_by_peak) {
            std::cerr << "export: the loudness target would push the true peak past -1 dBTP; the "
                         "gain was held at "
                      << report.gain->gain_db << " dB\n";
        }
    });
}

// A value that is not finite, such as the level of silence (the logarithm of zero), gets fixed
// text because printf's spelling of infinity varies. Finite values keep one decimal: -14.04 gives
// "-14.0 LUFS".
std::string decibels(double v, const char* unit) {
    if (!std::isfinite(v)) return std::string("-inf ") + unit;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
    return buf;
}

// "yes", "no", or why the score cannot be read: the song itself is described all the same.
std::string score_line(const std::string& song) {
    try {
        // The test is whether a score came back, not whether it has text, so an empty one would
        // still count as "yes".
        return read_score_tag(song) ? "yes" : "no";
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::Range) return "too large to read (larger than any score Dovrel reads)";
        if (e.kind() == ErrorKind::InvalidValue) return std::string("unreadable: ") + e.what();
        // Other kinds of error pass through run_info to run_command and are not turned into a
        // score line.
        throw;
    }
}

void run_info(const std::string& song, int& status) {
    run_command("info", status, [&] {
        // The kind is settled before any decoding, so a file of another type gets this message and
        // not a decoder's.
        const std::optional<SongFormat> format = song_file_format(song);
        if (!format)
            throw Error(ErrorKind::InvalidValue,
                        '"' + song + "\" is no song file (MP3, WAV, FLAC or Ogg Vorbis)");
        // Stays empty for formats other than MP3, which makes value_or below fall back to the
        // decoded length.
        std::optional<std::int64_t> mp3_frames;
        if (*format == SongFormat::Mp3) {
            // An MP3's exact length is in its encoder's gapless information.
            std::ifstream in(song, std::ios::binary);
            // The extra parentheses around the first iterator keep this from being parsed as a
            // function declaration. The whole file is held in memory for the scan.
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            const std::optional<Mp3Facts> facts = scan_mp3(bytes);
            if (!facts || facts->samples <= 0)
                throw Error(ErrorKind::InvalidValue,
                            '"' + song + "\" is an MP3 file that holds no audio" +
                                (bytes.starts_with("ID3") ? " (only a tag)" : ""));
            mp3_frames = facts->samples;
        }
        const Sound sound = read_sound_file(song);
        const int rate = sound.rate;
        const std::int64_t frames =
            mp3_frames.value_or(static_cast<std::int64_t>(sound.samples.size()));
        const Loudness loudness = measure_loudness(sound.samples, rate);
        // A rate of zero gives 0 seconds instead of a division by zero.
        const double seconds = rate > 0 ? static_cast<double>(frames) / rate : 0.0;
        char duration[64];
        // Width 6 with three decimals pads the seconds to two digits: 3307500 frames at 44100 Hz
        // are 75 s, printed as "1:15.000".
        std::snprintf(duration, sizeof duration, "%d:%06.3f", static_cast<int>(seconds / 60),
                      std::fmod(seconds, 60.0));
        std::cout << "format: " << format_name(*format) << " file\n"
                  << "duration: " << duration << " (" << frames << " samples)\n"
                  << "rate: " << rate << " Hz\n"
                  << "loudness: " << decibels(loudness.integrated_lufs, "LUFS") << '\n'
                  << "true peak: " << decibels(loudness.true_peak_dbtp, "dBTP") << '\n'
                  << "score: " << score_line(song) << '\n';
    });
}

}  // namespace

void add_export_commands(CLI::App& app, int& status) {
    // This function returns before the command line is parsed, so the options must outlive it; the
    // callback's copy of the pointer keeps them alive. status is captured by reference and must
    // itself last until the callbacks have run.
    auto opts = std::make_shared<ExportOptions>();
    CLI::App* cmd = app.add_subcommand(
        "export", "Render a score to a song in the format OUT's extension names (.wav, .flac, "
                  ".ogg; any other name is an MP3), with every output choice");
    cmd->add_option("SCORE", opts->input, "Score file (.dovrel)")->required();
    cmd->add_option("OUT", opts->output, "Song file to write")->required();
    // One comma-separated argument such as 3,0,0,-2,0,1 is split into six values, and the range
    // check applies to each.
    cmd->add_option("--eq", opts->eq, "Equalizer gains in dB for 60, 150, 400, 1000, 2400, 15000 Hz")
        ->delimiter(',')
        ->expected(6)
        ->check(number_in(-100.0, 100.0, "an equalizer gain", "dB"));
    cmd->add_flag("--vintage", opts->vintage, "Halve the output rate to 22050 Hz, unfiltered");
    // Bound to an optional, so leaving the option out stays distinct from asking for 0 LUFS.
    cmd->add_option("--loudness", opts->loudness,
                    "Integrated loudness to reach in LUFS (e.g. -14 streaming, -23 broadcast); the "
                    "true peak stays at or below -1 dBTP")
        ->check(number_in(-70.0, 0.0, "the loudness", "LUFS"));
    cmd->add_flag("--loop", opts->loop,
                  "Make the song exactly the score's length, with what sounds past its end added "
                  "onto its start, so it repeats without a click or a gap");
    cmd->add_option("--bits", opts->bits, "WAV samples: 16, 24 or 32f (32-bit float)")
        ->capture_default_str()
        ->check(CLI::IsMember({"16", "24", "32f"}));
    cmd->callback([opts, &status] { run_export(*opts, status); });

    auto song = std::make_shared<std::string>();
    CLI::App* info = app.add_subcommand(
        "info", "Print a song's duration, rate, loudness, true peak and whether it carries a score");
    info->add_option("SONG", *song, "MP3, WAV, FLAC or Ogg Vorbis file")->required();
    info->callback([song, &status] { run_info(*song, status); });
}

}  // namespace dovrel::tool
