// MP3 export: mix -> (equalizer) -> 16-bit PCM at 95% full scale -> WAV image in memory ->
// standard input of the `lame` program, which writes a pending file that is checked, tagged and
// then moved into place.
//
//   scale = 31128.65 / peak (1 when peak is 0);  pcm[i] = trunc(clamp(x[i] * scale, +-32767))
//   vintage: pcm'[j] = pcm[2 j]  (no filter: what folds back above 11025 Hz is wanted)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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
#include "common/cleanup.hpp"
#include "common/constants.hpp"
#include "common/error.hpp"
#include "output/encoder.hpp"
#include "output/export.hpp"
#include "output/mp3_check.hpp"
#include "output/pending_file.hpp"
#include "output/tags.hpp"
#include "output/wav.hpp"

extern char** environ;

namespace dovrel {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

std::string describe_signal(int sig) {
    const char* name = strsignal(sig);
    return std::to_string(sig) + (name ? std::string(" (") + name + ")" : std::string());
}

Error encoder_error(const std::string& encoder, const std::string& what) {
    return Error(ErrorKind::Encoder, "The MP3 encoder " + quoted(encoder) + " " + what);
}

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// The files execve tries for `program`, in order, as the shell's search would: the program
// itself when it names a path, else each folder of PATH joined with it.
std::vector<std::string> exec_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* env_path = std::getenv("PATH");
    const std::string search = env_path && *env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= search.size()) {
        std::size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        const std::string dir = search.substr(start, end - start);
        out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        start = end + 1;
    }
    return out;
}

// A started encoder: its process id, and its registration for the interrupt cleanup.
struct Child {
    pid_t pid = -1;
    CleanupChild cleanup;
};

// Starts the encoder with `stdin_fd` as its standard input. Between fork and exec the child
// only makes system calls that are safe after a fork in a program with threads: it asks to be
// killed when its parent dies, restores the default SIGPIPE and our signal mask, and reports a
// failed exec through a close-on-exec pipe.
Child start_encoder(const std::string& encoder, const std::vector<std::string>& args,
                    int stdin_fd) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> candidates = exec_candidates(encoder);

    sigset_t child_mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &child_mask);
    sigdelset(&child_mask, SIGPIPE);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw encoder_error(encoder, std::string("could not be started: ") + strerror(errno));
    const pid_t parent = ::getpid();
    const unsigned cleanups = CleanupChild::generation();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the parent is gone already
        ::dup2(stdin_fd, STDIN_FILENO);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
            ::sigaction(sig, &default_action, nullptr);
        ::sigprocmask(SIG_SETMASK, &child_mask, nullptr);
        int err = ENOENT;
        bool denied = false;
        for (const std::string& file : candidates) {
            ::execve(file.c_str(), argv.data(), environ);
            err = errno;
            if (err == EACCES) denied = true;
            if (err != ENOENT && err != EACCES && err != ENOTDIR) break;
        }
        if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
        [[maybe_unused]] const ssize_t n = ::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    if (pid < 0) {
        const int err = errno;
        ::close(report[0]);
        throw encoder_error(encoder, std::string("could not be started: ") + strerror(err));
    }
    Child child{pid, CleanupChild(pid, cleanups)};

    int exec_error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        child.cleanup.release();
        throw Error(ErrorKind::Encoder, "Could not start the MP3 encoder " + quoted(encoder) +
                                            ": " + strerror(exec_error));
    }
    return child;
}

// Feeds the image's pieces to the encoder's pipe until they are all written, the encoder stops reading (EPIPE)
// or the deadline passes (ETIMEDOUT). SIGPIPE is blocked on this thread meanwhile, so an
// encoder that stops reading gives EPIPE here instead of ending the program; a SIGPIPE that a
// write raised is taken off the thread before the mask is restored.
int feed_encoder(int fd, const ImagePieces& image, Clock::time_point deadline) {
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int error = 0;
    while (error == 0) {
        std::string_view data = image();
        if (data.empty()) break;
        while (!data.empty()) {
            const ssize_t n = ::write(fd, data.data(), data.size());
            if (n >= 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN) {
                error = errno;
                break;
            }
            if (Clock::now() >= deadline) {
                error = ETIMEDOUT;
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, remaining_ms(deadline));
        }
    }
    if (error == EPIPE && !was_pending) {
        const timespec no_wait{};
        while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return error;
}

// Waits until the child has exited, without reaping it (so its process id cannot be reused
// while the interrupt cleanup may still signal it). False when the deadline passed first.
bool wait_for_exit(pid_t pid, Clock::time_point deadline) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool exited = false;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            exited = true;
            break;
        }
        if (Clock::now() >= deadline) break;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, remaining_ms(deadline));
        } else {
            ::usleep(10'000);
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return exited;
}

int reap(Child& child) {
    child.cleanup.release();
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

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
    std::size_t frames = 0;
};

// On samples of either precision (a float widens to double exactly, so both give the same PCM).
template <class T>
PcmScale pcm_scale(std::span<const T> signal, int target_rate) {
    const double peak = finite_peak(signal, "after the equalizer");
    PcmScale s;
    s.scale = peak > 0.0 ? PCM_PEAK / peak : 1.0;
    s.step = target_rate != SAMPLE_RATE ? 2 : 1;
    s.frames = (signal.size() + s.step - 1) / s.step;
    return s;
}

// PCM frames first ... first + out.size() - 1: scaled, clamped and truncated toward zero.
template <class T>
void to_pcm(std::span<const T> signal, const PcmScale& s, std::size_t first,
            std::span<std::int16_t> out) {
    for (std::size_t j = 0; j < out.size(); ++j) {
        const double x = static_cast<double>(signal[(first + j) * s.step]);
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
    static constexpr std::size_t STRETCH = 32768;
    struct State {
        std::string header;
        std::vector<std::int16_t> buffer;
        std::size_t next = 0;
        bool header_sent = false;
    };
    auto state = std::make_shared<State>();
    state->header = wav_header_pcm16(s.frames, rate);
    state->buffer.resize(std::min(STRETCH, s.frames));
    return [signal, s, state]() -> std::string_view {
        State& st = *state;
        if (!st.header_sent) {
            st.header_sent = true;
            return st.header;
        }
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
    if (destination.empty()) throw Error(ErrorKind::Io, "No output file was named");
    if (frames == 0) throw no_audio_error(destination);
    std::optional<PendingFile> out;
    try {
        out.emplace(destination);
        run_encoder(encoder.program, make_image(), rate, out->path(),
                    encoder.timeout.value_or(encoder_timeout(frames, rate)));
        const std::string mp3 = out->read_contents();
        check_encoded_mp3(mp3, frames, rate, encoder.program);
        if (text) out->replace_contents(tagged_mp3(mp3, text->title, text->score));
    } catch (const Error& e) {
        throw not_written(e, destination);
    }
    return std::move(*out);
}

}  // namespace

template <class T>
double finite_peak(std::span<const T> signal, std::string_view stage) {
    double peak = 0.0;
    std::size_t bad = 0;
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
template double finite_peak<float>(std::span<const float>, std::string_view);
template double finite_peak<double>(std::span<const double>, std::string_view);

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

std::string encoder_output_arg(const fs::path& output_path) {
    std::string s = output_path.string();
    if (!s.empty() && s.front() == '-') s = "./" + s;
    return s;
}

std::vector<std::string> encoder_args(const std::string& encoder, int target_rate,
                                      const fs::path& output_path) {
    return {encoder,      "--quiet",
            "-V",         "5",
            "--resample", std::to_string(target_rate / 1000),
            "-",          encoder_output_arg(output_path)};
}

std::chrono::milliseconds encoder_timeout(std::size_t samples, int rate) {
    const double seconds = rate > 0 ? static_cast<double>(samples) / rate : 0.0;
    return std::chrono::minutes(1) +
           std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

void run_encoder(const std::string& encoder, std::string_view wav_image, int target_rate,
                 const fs::path& output_path, std::chrono::milliseconds timeout) {
    bool sent = false;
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
    const Clock::time_point deadline = Clock::now() + timeout;
    // The write end is close-on-exec so no child (ours or another thread's) keeps the pipe
    // open; the read end becomes the encoder's standard input.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw Error(ErrorKind::Encoder,
                    std::string("Could not make a pipe to the MP3 encoder: ") + strerror(errno));
    }
    Child child;
    try {
        child = start_encoder(encoder, encoder_args(encoder, target_rate, output_path), fds[0]);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[0]);
    const int write_error = feed_encoder(fds[1], wav_image, deadline);
    ::close(fds[1]);

    const bool in_time = write_error != ETIMEDOUT && wait_for_exit(child.pid, deadline);
    if (!in_time) ::kill(child.pid, SIGKILL);
    const int status = reap(child);

    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    if (!in_time)
        throw encoder_error(
            encoder, "did not finish within " + std::to_string(seconds) + " s and was stopped");
    if (WIFSIGNALED(status))
        throw encoder_error(encoder, "was killed by signal " + describe_signal(WTERMSIG(status)));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        throw encoder_error(encoder,
                            "failed with exit status " + std::to_string(WEXITSTATUS(status)));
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

Error not_written(const Error& e, const fs::path& destination) {
    return Error(e.kind(),
                 std::string(e.what()) + "; " + quoted(destination.string()) + " was not written");
}

PendingFile encode_mp3(std::span<const std::int16_t> pcm, int rate, const fs::path& destination,
                       const std::optional<SongText>& text, const EncoderChoice& encoder) {
    return encode_image(pcm.size(), rate, destination, text, encoder, [&]() -> ImagePieces {
        // The header, then the samples where they lie.
        auto header = std::make_shared<std::string>(wav_header_pcm16(pcm.size(), rate));
        auto sent = std::make_shared<int>(0);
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
    });
}

bool place_file(PendingFile& file, Placement placement) {
    if (placement == Placement::Replace) {
        file.commit();
        return true;
    }
    return file.commit_if_free();
}

bool write_mp3(std::span<const std::int16_t> pcm, int rate, const fs::path& destination,
               const std::optional<SongText>& text, Placement placement,
               const EncoderChoice& encoder) {
    PendingFile file = encode_mp3(pcm, rate, destination, text, encoder);
    return place_file(file, placement);
}

PendingFile encode_song(std::span<const float> audio, int target_rate,
                        const std::optional<EqGains>& eq_gains, const fs::path& destination,
                        const std::optional<SongText>& text) {
    if (target_rate <= 0) {
        throw Error(ErrorKind::InvalidValue,
                    "Invalid output sample rate " + std::to_string(target_rate));
    }
    // mix_to_pcm, converted a stretch at a time while the encoder works.
    require_finite(audio);
    const EncoderChoice encoder;
    if (!equalises(eq_gains)) {
        const PcmScale s = pcm_scale(audio, target_rate);
        return encode_image(s.frames, target_rate, destination, text, encoder,
                            [&] { return pcm_image(audio, s, target_rate); });
    }
    std::vector<double> signal = big_vector<double>(audio.size());
    std::copy(audio.begin(), audio.end(), signal.begin());
    apply_eq_inplace(signal, *eq_gains);
    const std::span<const double> equalised(signal);
    const PcmScale s = pcm_scale(equalised, target_rate);
    return encode_image(s.frames, target_rate, destination, text, encoder,
                        [&] { return pcm_image(equalised, s, target_rate); });
}

bool save_mp3(std::span<const float> audio, const fs::path& output_path, int target_rate,
              const std::optional<EqGains>& eq_gains, const std::optional<SongText>& text,
              Placement placement) {
    PendingFile file = encode_song(audio, target_rate, eq_gains, output_path, text);
    return place_file(file, placement);
}

void export_mp3(std::span<const float> audio, const fs::path& output_path, int target_rate,
                const std::optional<EqGains>& eq_gains) {
    save_mp3(audio, output_path, target_rate, eq_gains, std::nullopt, Placement::Replace);
}

}  // namespace dovrel
