/*
 * Turns a rendered float mix into a finished pending file and moves it into place.
 * encode_song_file checks its arguments first, then either hands the mix and gains straight to the
 * MP3 encoder or has prepared_signal build a working copy in doubles, which takes the loudness
 * gain before it is encoded. save_song_as places the result as its last step.
 */
#include "output/song_export.hpp"

#include <algorithm>
#include <cmath>

#include "common/big_buffer.hpp"
#include "common/constants.hpp"
#include "common/error.hpp"
#include "output/encoder.hpp"
#include "output/sound_tags.hpp"
#include "output/tags.hpp"

namespace dovrel {

namespace fs = std::filesystem;

std::vector<double> fold_loop(std::span<const double> signal, std::size_t length) {
    std::vector<double> out(length, 0.0);
    if (length == 0) return out;
    // With length 4, signal[1], signal[5] and signal[9] all land in out[1]. The early return above
    // keeps the modulo from dividing by zero.
    for (std::size_t i = 0; i < signal.size(); ++i) out[i % length] += signal[i];
    return out;
}

namespace {

// The mix as doubles at full scale +-1: equalised, folded, peak at 95%, halved for vintage.
std::vector<double> prepared_signal(std::span<const float> mix, int rate,
                                    const SongOptions& options) {
    require_finite(mix);
    std::vector<double> x = big_vector<double>(mix.size());
    std::copy(mix.begin(), mix.end(), x.begin());
    if (equalises(options.gains)) apply_eq_inplace(x, *options.gains);
    // The fold counts samples at the input rate and sums overlapping parts, so it must come before
    // both the halving and the peak measurement.
    if (options.loop_samples) x = fold_loop(x, *options.loop_samples);
    const double peak = finite_peak(std::span<const double>(x), "after the equalizer");
    // Silence keeps a scale of 1 instead of dividing by zero.
    const double scale = peak > 0 ? (PCM_PEAK / 32767.0) / peak : 1.0;
    const std::size_t step = rate != SAMPLE_RATE ? 2 : 1;
    // Rounds up: 5 samples halved give (5 + 1) / 2 = 3, for indices 0, 2 and 4.
    std::vector<double> out = big_vector<double>((x.size() + step - 1) / step);
    for (std::size_t i = 0, j = 0; i < x.size(); i += step, ++j) out[j] = x[i] * scale;
    return out;
}

}  // namespace

PendingFile encode_song_file(std::span<const float> mix, int rate, const fs::path& destination,
                             const std::optional<SongText>& text, const SongOptions& options,
                             SongReport& report) {
    if (rate <= 0)
        throw Error(ErrorKind::InvalidValue, "Invalid output sample rate " + std::to_string(rate));
    if (options.loudness_lufs && !std::isfinite(*options.loudness_lufs))
        throw Error(ErrorKind::InvalidValue, "The loudness target is not a number");
    require_written_format(destination);
    const SongFormat format = format_for_path(destination);
    if (format == SongFormat::Mp3 && !options.loudness_lufs && !options.loop_samples)
        return encode_mp3(MixToEncode{mix, options.gains}, rate, destination, text);

    std::vector<double> signal = prepared_signal(mix, rate, options);
    if (options.loudness_lufs) {
        report.gain = loudness_gain(measure_loudness(signal, rate), *options.loudness_lufs);
        // Decibels to an amplitude factor: -6 dB multiplies by about 0.501.
        const double g = std::pow(10.0, report.gain->gain_db / 20.0);
        for (double& v : signal) v *= g;
        finite_peak(std::span<const double>(signal), "after the loudness gain");
    }
    if (format == SongFormat::Mp3) {
        std::vector<std::int16_t> pcm = big_vector<std::int16_t>(signal.size());
        // Clamped before the cast, because converting an out-of-range double to int16_t is
        // undefined: 1.2 becomes 39320.4 and is held at 32767.
        for (std::size_t i = 0; i < signal.size(); ++i)
            pcm[i] = static_cast<std::int16_t>(std::clamp(signal[i] * 32767.0, -32767.0, 32767.0));
        return encode_mp3(std::span<const std::int16_t>(pcm), rate, destination, text);
    }
    if (signal.empty()) throw no_audio_error(destination);
    std::optional<LoopPoints> loop;
    // Counted in output samples, not loop_samples: a loop of 88200 samples written at 22050 Hz is
    // 44100 long here.
    if (options.loop_samples) loop = LoopPoints{0, signal.size()};
    std::optional<PendingFile> file;
    try {
        file.emplace(destination);
        write_sound_file(*file, format, signal, rate, options.wav_samples, loop);
        if (text)
            file->replace_contents(tagged_sound_file(file->read_contents(), format, text->title,
                                                     text->score, loop));
    } catch (const Error& e) {
        throw not_written(e, destination);
    }
    // The optional's content is an lvalue, so without the move this would ask for a copy.
    return std::move(*file);
}

SongReport save_song_as(std::span<const float> mix, int rate, const fs::path& destination,
                        const std::optional<SongText>& text, const SongOptions& options,
                        Placement placement) {
    SongReport report;
    PendingFile file = encode_song_file(mix, rate, destination, text, options, report);
    report.saved = place_file(file, placement);
    return report;
}

}  // namespace dovrel
