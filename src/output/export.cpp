// MP3 export: mix -> (equalizer) -> 16-bit PCM at 95% full scale -> WAV image in memory ->
// standard input of the `lame` program, which writes a pending file that is checked, tagged and
// then moved into place.
//
//   scale = 31128.65 / peak (1 when peak is 0);  pcm[i] = trunc(clamp(x[i] * scale, +-32767))
//   vintage: pcm'[j] = pcm[2 j]  (no filter: what folds back above 11025 Hz is wanted)

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "common/big_buffer.hpp"
#include "common/constants.hpp"
#include "common/error.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "output/encoder.hpp"
#include "output/export.hpp"
#include "output/mp3_check.hpp"
#include "output/pending_file.hpp"
#include "output/tags.hpp"
#include "output/wav.hpp"

namespace dovrel {
namespace fs = std::filesystem;

namespace {

Error encoder_error(const std::string& encoder, const std::string& what) {
    return Error(ErrorKind::Encoder, "The MP3 encoder " + quoted(encoder) + " " + what);
}

}  // namespace

// Any failure ends in the bare name "lame": the link cannot be read, nothing lies beside the
// program, or what lies there is no regular file. The error_code overloads keep each of these from
// throwing.
std::string _find_lame() {
    // Our own folder is where /proc/self/exe points; a `lame` file there wins (its execute
    // permission is not tested: starting it then fails with the system's error).
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path beside = self.parent_path() / "lame";
        if (fs::is_regular_file(beside, ec)) return beside.string();
    }
    return "lame";
}

// The search runs once, on the first call, and the static keeps its answer for the life of the
// process. A `lame` file put beside the program later is not noticed until the next start.
// Initialising a local static is thread-safe, so first calls from several threads are fine.
const std::string& LAME_BIN() {
    static const std::string bin = _find_lame();
    return bin;
}

namespace {

// How a signal becomes 16-bit PCM: the scale that puts its peak at PCM_PEAK, and every
// step-th sample kept (every second one for any rate but 44100).
struct PcmScale {
    double scale = 1.0;
    std::size_t step = 1;
    // Counts output frames, after samples are dropped, so it is the length the WAV header, the
    // time limit and the final check all use.
    std::size_t frames = 0;
};

// On samples of either precision (a float widens to double exactly, so both give the same PCM).
template <class T>
PcmScale pcm_scale(std::span<const T> signal, int target_rate) {
    // Runs before the division below because it throws on NaN or infinity, which would otherwise
    // end up in the scale. The peak is taken over the whole signal, including samples that step 2
    // later skips.
    const double peak = finite_peak(signal, "after the equalizer");
    PcmScale s;
    // A peak of 0.5 gives a scale of 62257.3, which takes that sample to 31128.65, stored as
    // 31128. Silence keeps the scale 1, as dividing by its peak of 0 would not give a usable
    // number.
    s.scale = peak > 0.0 ? PCM_PEAK / peak : 1.0;
    s.step = target_rate != SAMPLE_RATE ? 2 : 1;
    // Rounds up so that the last even index is kept: 5 samples at step 2 give 3 frames, from
    // indices 0, 2 and 4. The highest index read, (frames - 1) * step, therefore stays inside the
    // signal.
    s.frames = (signal.size() + s.step - 1) / s.step;
    return s;
}

// PCM frames first ... first + out.size() - 1: scaled, clamped and truncated toward zero.
template <class T>
void to_pcm(std::span<const T> signal, const PcmScale& s, std::size_t first,
            std::span<std::int16_t> out) {
    for (std::size_t j = 0; j < out.size(); ++j) {
        // `first` counts output frames, not input samples: at step 2, frame 32768 reads
        // signal[65536].
        const double x = static_cast<double>(signal[(first + j) * s.step]);
        // The clamp must come before the cast, since converting a double outside the range of
        // int16_t is undefined. The cast drops the fraction, so -1.7 becomes -1, and the symmetric
        // limits mean -32768 is never produced.
        out[j] = static_cast<std::int16_t>(std::clamp(x * s.scale, -32767.0, 32767.0));
    }
}

template <class T>
std::vector<std::int16_t> scale_to_pcm(std::span<const T> signal, int target_rate) {
    const PcmScale s = pcm_scale(signal, target_rate);
    std::vector<std::int16_t> pcm = big_vector<std::int16_t>(s.frames);
    to_pcm(signal, s, 0, std::span<std::int16_t>(pcm));
    return pcm;
}

// The WAV image of a signal as PCM, made a stretch at a time as the encoder takes it: a song's
// PCM and its image are never held whole, since fresh memory of that size costs more to touch
// than the conversion.
template <class T>
ImagePieces pcm_image(std::span<const T> signal, const PcmScale& s, int rate) {
    // Counted in frames, so a full piece is 64 KiB of PCM.
    static constexpr std::size_t STRETCH = 32768;
    struct State {
        std::string header;
        std::vector<std::int16_t> buffer;
        std::size_t next = 0;
        bool header_sent = false;
    };
    // Shared so that copies of the returned callable go on from one position and use one buffer
    // instead of each starting again at the header.
    auto state = std::make_shared<State>();
    state->header = wav_header_pcm16(s.frames, rate);
    // Sized here once, at the largest piece needed, so that making a piece allocates nothing; the
    // callable must not throw.
    state->buffer.resize(std::min(STRETCH, s.frames));
    // The span is captured, not the samples, so whoever owns the signal has to keep it alive until
    // the last piece is taken.
    return [signal, s, state]() -> std::string_view {
        State& st = *state;
        if (!st.header_sent) {
            st.header_sent = true;
            return st.header;
        }
        // 70000 frames come out as pieces of 32768, 32768 and 4464, and then n is 0. From there on
        // each call returns the empty piece that marks the end.
        const std::size_t n = std::min(STRETCH, s.frames - st.next);
        if (n == 0) return {};
        to_pcm(signal, s, st.next, std::span<std::int16_t>(st.buffer.data(), n));
        st.next += n;
        return {reinterpret_cast<const char*>(st.buffer.data()), n * sizeof(std::int16_t)};
    };
}

// Encodes the image `make_image` makes of `frames` PCM samples at `rate`; see encode_mp3.
PendingFile encode_image(std::size_t frames, int rate, const fs::path& destination,
                         const std::optional<SongText>& text, const EncoderChoice& encoder,
                         const std::function<ImagePieces()>& make_image) {
    // These two checks stand before the try block: no pending file has been made yet, and
    // no_audio_error() already says that the destination was not written.
    if (destination.empty()) throw Error(ErrorKind::Io, "No output file was named");
    if (frames == 0) throw no_audio_error(destination);
    // Optional so that the file can be made inside the try block, where a failure to make it also
    // gets the destination's name, and still be there to return after it.
    std::optional<PendingFile> out;
    try {
        out.emplace(destination);
        run_encoder(encoder.program, make_image(), rate, out->path(),
                    encoder.timeout.value_or(encoder_timeout(frames, rate)));
        // The encoder's bytes are read back and checked before tagging, so the sample count is
        // judged on exactly what it wrote. The tagged version is then built from the same bytes.
        const std::string mp3 = out->read_contents();
        check_encoded_mp3(mp3, frames, rate, encoder.program);
        if (text) out->replace_contents(tagged_mp3(mp3, text->title, text->score));
    } catch (const Error& e) {
        throw not_written(e, destination);
    }
    // The file is handed over still pending; giving it its final name is left to place_file().
    return std::move(*out);
}

}  // namespace

template <class T>
double finite_peak(std::span<const T> signal, std::string_view stage) {
    double peak = 0.0;
    std::size_t bad = 0;
    // The loop goes on past a bad sample so that the message can give the total number of them.
    for (T x : signal) {
        const double v = std::abs(static_cast<double>(x));
        // A NaN compares false with everything, so a running maximum alone would pass it by.
        if (!std::isfinite(v)) ++bad;
        else if (v > peak) peak = v;
    }
    if (bad > 0) {
        throw Error(ErrorKind::InvalidValue,
                    "The song " + std::string(stage) + " holds " + std::to_string(bad) +
                        " samples that are not finite numbers (NaN or infinity); nothing was "
                        "written");
    }
    return peak;
}
// The template's body is in this file and the header only declares it, so other files can link to
// these two instantiations and no others.
template double finite_peak<float>(std::span<const float>, std::string_view);
template double finite_peak<double>(std::span<const double>, std::string_view);

// Applied to the mix before the equalizer, whose transforms would spread one NaN over many samples
// and make the count, and the stage named in the message, misleading.
void require_finite(std::span<const float> audio) {
    const auto bad =
        std::count_if(audio.begin(), audio.end(), [](float x) { return !std::isfinite(x); });
    if (bad > 0) {
        throw Error(ErrorKind::InvalidValue,
                    "The mix holds " + std::to_string(bad) +
                        " samples that are not finite numbers (NaN or infinity); nothing was "
                        "written");
    }
}

// False for absent gains, for an empty list and for all zeros, so callers can skip the
// double-precision copy the equalizer needs.
bool equalises(const std::optional<EqGains>& eq_gains) {
    return eq_gains &&
           std::any_of(eq_gains->begin(), eq_gains->end(), [](double g) { return g != 0; });
}

std::vector<std::int16_t> mix_to_pcm(std::span<const float> audio, int target_rate,
                                     const std::optional<EqGains>& eq_gains) {
    require_finite(audio);
    if (!equalises(eq_gains)) return scale_to_pcm(audio, target_rate);

    std::vector<double> signal = big_vector<double>(audio.size());
    std::copy(audio.begin(), audio.end(), signal.begin());
    apply_eq_inplace(signal, *eq_gains);
    return scale_to_pcm(std::span<const double>(signal), target_rate);
}

// "-song.mp3" becomes "./-song.mp3", which names the same file. An absolute path starts with "/"
// and passes unchanged.
std::string encoder_output_arg(const fs::path& output_path) {
    std::string s = output_path.string();
    if (!s.empty() && s.front() == '-') s = "./" + s;
    return s;
}

// `lame` takes the resampling rate in kHz, and the integer division makes 44100 into "44" and
// 22050 into "22". The lone "-" is the input, standard input, and must come before the output
// path.
std::vector<std::string> encoder_args(const std::string& encoder, int target_rate,
                                      const fs::path& output_path) {
    return {encoder,      "--quiet",
            "-V",         "5",
            "--resample", std::to_string(target_rate / 1000),
            "-",          encoder_output_arg(output_path)};
}

// 441000 samples at 44100 Hz last 10 s, so the limit is 70 s. A rate of 0 or less adds nothing to
// the minute instead of dividing by it.
std::chrono::milliseconds encoder_timeout(std::size_t samples, int rate) {
    const double seconds = rate > 0 ? static_cast<double>(samples) / rate : 0.0;
    return std::chrono::minutes(1) +
           std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

void run_encoder(const std::string& encoder, std::string_view wav_image, int target_rate,
                 const fs::path& output_path, std::chrono::milliseconds timeout) {
    bool sent = false;
    // Wraps the image as a single piece followed by empty ones. Capturing by reference is enough
    // because the call returns only when the encoder is done.
    run_encoder(
        encoder,
        [&] {
            const std::string_view piece = sent ? std::string_view() : wav_image;
            sent = true;
            return piece;
        },
        target_rate, output_path, timeout);
}

void run_encoder(const std::string& encoder, const ImagePieces& wav_image, int target_rate,
                 const fs::path& output_path, std::chrono::milliseconds timeout) {
    // Fixed before the encoder starts, so starting it, feeding it and waiting for its exit all
    // draw on one time budget.
    const ProcessClock::time_point deadline = ProcessClock::now() + timeout;
    // The write end is close-on-exec so no child (ours or another thread's) keeps the pipe
    // open; the read end becomes the encoder's standard input.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw Error(ErrorKind::Encoder,
                    std::string("Could not make a pipe to the MP3 encoder: ") + strerror(errno));
    }
    StartFailure failure;
    ChildProcess child;
    try {
        ProcessOptions options;
        options.stdin_fd = fds[0];
        options.dies_with_us = true;
        child = ChildProcess::start(encoder_args(encoder, target_rate, output_path), options,
                                    failure);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[0]);
    // The parent's copy of the read end is closed by now. While it was open, writing to an encoder
    // that had died would fill the pipe and stall instead of failing with EPIPE.
    if (!child.started()) {
        ::close(fds[1]);
        if (failure.exec_failed)
            throw Error(ErrorKind::Encoder, "Could not start the MP3 encoder " + quoted(encoder) +
                                                ": " + strerror(failure.error));
        throw encoder_error(encoder, std::string("could not be started: ") + strerror(failure.error));
    }
    const int write_error = write_pieces(fds[1], wav_image, deadline);
    ::close(fds[1]);

    // The write end has to be closed before this wait: the encoder sees the end of its input only
    // then and would otherwise wait for more. A write that already timed out skips the wait.
    const bool in_time = write_error != ETIMEDOUT && child.wait_for_exit(deadline);
    if (!in_time) child.signal(SIGKILL);
    // Reaped after a kill too, so no zombie process is left behind.
    const int status = child.reap();

    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    // Tested first because the SIGKILL sent above would otherwise be reported as a death by
    // signal.
    if (!in_time)
        throw encoder_error(
            encoder, "did not finish within " + std::to_string(seconds) + " s and was stopped");
    if (WIFSIGNALED(status))
        throw encoder_error(encoder, "was killed by signal " + describe_signal(WTERMSIG(status)));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        throw encoder_error(encoder,
                            "failed with exit status " + std::to_string(WEXITSTATUS(status)));
    // Comes after the exit status because an encoder that fails midway also breaks the pipe, and
    // its status or signal tells more about the cause.
    if (write_error == EPIPE)
        throw encoder_error(encoder, "stopped reading the audio before its end");
    if (write_error != 0)
        throw Error(ErrorKind::Encoder, "Could not send the audio to the MP3 encoder " +
                                            quoted(encoder) + ": " + strerror(write_error));
}

void check_encoded_mp3(std::string_view mp3, std::size_t samples, int target_rate,
                       const std::string& encoder) {
    if (mp3.empty()) throw encoder_error(encoder, "ended without writing the file");
    const std::optional<Mp3Facts> facts = scan_mp3(mp3);
    if (!facts)
        throw encoder_error(encoder, "wrote no MP3 (" + std::to_string(mp3.size()) +
                                         " bytes that are no MP3 audio)");
    if (facts->rate != target_rate || facts->channels != 1)
        throw encoder_error(encoder, "wrote an MP3 of " + std::to_string(facts->channels) +
                                         " channels at " + std::to_string(facts->rate) +
                                         " Hz instead of one channel at " +
                                         std::to_string(target_rate) + " Hz");
    // Catches an encoder that exits with status 0 but stops short. `samples` is the count after
    // dropping, so it compares directly with what the MP3 decodes to.
    if (facts->samples != static_cast<std::int64_t>(samples))
        throw encoder_error(encoder, "wrote an incomplete MP3: it holds " +
                                         std::to_string(facts->samples) + " samples of the " +
                                         std::to_string(samples) + " it was sent");
}

Error no_audio_error(const fs::path& destination) {
    return Error(ErrorKind::InvalidValue,
                 "There is no audio to save: no note, drum hit or rest of the score lasts a "
                 "single sample; " +
                     quoted(destination.string()) + " was not written");
}

// Keeps the kind of the original error, so callers that act on the kind see no difference.
Error not_written(const Error& e, const fs::path& destination) {
    return Error(e.kind(),
                 std::string(e.what()) + "; " + quoted(destination.string()) + " was not written");
}

namespace {

// The header, then the samples where they lie.
ImagePieces pcm16_image(std::span<const std::int16_t> pcm, int rate) {
    auto header = std::make_shared<std::string>(wav_header_pcm16(pcm.size(), rate));
    auto sent = std::make_shared<int>(0);
    // Holds a view of the caller's samples, which must outlive it; only the header is owned here.
    // The counter gives the header, then all samples at once, then empty pieces.
    return [pcm, header, sent]() -> std::string_view {
        switch ((*sent)++) {
            case 0:
                return *header;
            case 1:
                return {reinterpret_cast<const char*>(pcm.data()), pcm.size_bytes()};
            default:
                return {};
        }
    };
}

// mix_to_pcm, converted a stretch at a time while the encoder works.
PendingFile encode_mix(const MixToEncode& mix, int rate, const fs::path& destination,
                       const std::optional<SongText>& text, const EncoderChoice& encoder) {
    require_finite(mix.samples);
    if (!equalises(mix.gains)) {
        const PcmScale s = pcm_scale(mix.samples, rate);
        return encode_image(s.frames, rate, destination, text, encoder,
                            [&] { return pcm_image(mix.samples, s, rate); });
    }
    // This buffer must live until encode_image() returns, since the pieces are converted from it
    // while the encoder runs.
    std::vector<double> signal = big_vector<double>(mix.samples.size());
    std::copy(mix.samples.begin(), mix.samples.end(), signal.begin());
    apply_eq_inplace(signal, *mix.gains);
    const std::span<const double> equalised(signal);
    // Measured after equalising, because the gains move the peak and a scale taken from the mix
    // would miss PCM_PEAK.
    const PcmScale s = pcm_scale(equalised, rate);
    return encode_image(s.frames, rate, destination, text, encoder,
                        [&] { return pcm_image(equalised, s, rate); });
}

}  // namespace

PendingFile encode_mp3(const Mp3Audio& audio, int rate, const fs::path& destination,
                       const std::optional<SongText>& text, const EncoderChoice& encoder) {
    if (rate <= 0)
        throw Error(ErrorKind::InvalidValue, "Invalid output sample rate " + std::to_string(rate));
    if (const auto* mix = std::get_if<MixToEncode>(&audio))
        return encode_mix(*mix, rate, destination, text, encoder);
    // Ready-made PCM is sent as it is: no equalizer, no scaling and no dropped samples, so it must
    // already be at `rate`.
    const auto pcm = std::get<std::span<const std::int16_t>>(audio);
    return encode_image(pcm.size(), rate, destination, text, encoder,
                        [&] { return pcm16_image(pcm, rate); });
}

// Replacing gives true whenever commit() returns. Any other placement passes on the answer of
// commit_if_free(), so the caller has to look at the result.
bool place_file(PendingFile& file, Placement placement) {
    if (placement == Placement::Replace) {
        file.commit();
        return true;
    }
    return file.commit_if_free();
}

}  // namespace dovrel
