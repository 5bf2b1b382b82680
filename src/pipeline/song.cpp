/*
 * Turns a score file into a saved song: the output name is checked, the text is read once and
 * rendered to a mix, and the mix is written together with that same text. synthesize fills in an
 * ExportChoices and calls export_score, which hands its mix to save_score_song. No state is kept
 * between calls.
 */
#include "pipeline/song.hpp"

#include <algorithm>
#include <cmath>

#include "common/constants.hpp"
#include "common/error.hpp"
#include "output/pending_file.hpp"
#include "output/song_format.hpp"
#include "score/render_check.hpp"
#include "score/text_file.hpp"
#include "synth/mix.hpp"
#include "synth/render.hpp"

namespace dovrel {

std::size_t score_length_samples(const ParsedScore& score) {
    // Refused first: dividing by 0 below would give infinity or NaN, which has no defined
    // conversion to std::size_t.
    if (score.bpm == 0) throw Error(ErrorKind::ZeroDivision, ZERO_TEMPO_MESSAGE);
    // Stays 0 when no track has events, so such a score is 0 samples long.
    double longest = 0;
    for (const Track& track : score.tracks) {
        double beats = 0;
        for (const NoteEvent& e : track.events) beats += e.beats;
        longest = std::max(longest, beats);
    }
    // One beat at 130 BPM is 20353.85 samples, so 20354.
    return static_cast<std::size_t>(
        std::nearbyint(longest * 60.0 / static_cast<double>(score.bpm) * SAMPLE_RATE));
}

void check_song_output(const std::filesystem::path& input_path,
                       const std::filesystem::path& output_path) {
    if (output_path.empty()) throw Error(ErrorKind::Io, "No output file was named");
    require_not_input(input_path, output_path);
    require_replaceable(output_path);
    require_written_format(output_path);
}

SongReport export_score(const std::filesystem::path& input_path,
                        const std::filesystem::path& output_path, const ExportChoices& choices) {
    check_song_output(input_path, output_path);
    // Read once, so the song carries exactly the score it was rendered from.
    const std::string text = read_text_file(input_path);
    const Mix mix = synthesize_mix(std::nullopt, choices.vintage, text);
    return save_score_song(mix, text, input_path, output_path, choices);
}

SongReport save_score_song(const Mix& mix, const std::string& text,
                           const std::filesystem::path& input_path,
                           const std::filesystem::path& output_path, const ExportChoices& choices) {
    // The output is asked again: a watch renders many times, and the name may have changed.
    check_song_output(input_path, output_path);
    SongOptions options;
    options.gains = choices.gains;
    options.loudness_lufs = choices.loudness_lufs;
    options.wav_samples = choices.wav_samples;
    // The loop length comes from the beats written in the text, not from the mix's sample count. A
    // tempo of 0 throws here, before the save.
    if (choices.loop) options.loop_samples = score_length_samples(load_score(std::nullopt, text));
    return save_song_as(mix.samples, mix.output_rate, output_path,
                        SongText{input_path.stem().string(), text}, options);
}

void synthesize(const std::filesystem::path& input_path,
                const std::filesystem::path& output_path, bool vintage_mode,
                const std::optional<EqGains>& eq_gains) {
    ExportChoices choices;
    choices.vintage = vintage_mode;
    choices.gains = eq_gains;
    // Loudness, loop and WAV sample format keep their defaults, and the report is dropped.
    export_score(input_path, output_path, choices);
}

}  // namespace dovrel
