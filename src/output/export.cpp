// MP3 export: mix -> (equalizer) -> 16-bit PCM at 95% full scale -> WAV image in memory ->
// standard input of the `lame` program, which writes the MP3 file.
//
//   scale = 31128.65 / peak (1 when peak is 0);  pcm[i] = trunc(clamp(x[i] * scale, +-32767))
//   vintage: pcm'[j] = pcm[2 j]  (no filter: what folds back above 11025 Hz is wanted)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/big_buffer.hpp"
#include "common/constants.hpp"
#include "common/error.hpp"
#include "common/write_all.hpp"
#include "output/encoder.hpp"
#include "output/export.hpp"
#include "output/tags.hpp"
#include "output/wav.hpp"
#include "score/text_file.hpp"
#include "synth/mix.hpp"

extern char** environ;

namespace dovrel {
namespace fs = std::filesystem;

namespace {

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

std::string describe_signal(int sig) {
    const char* name = strsignal(sig);
    return std::to_string(sig) + (name ? std::string(" (") + name + ")" : std::string());
}

// What was at the output path before the encoder ran, so a failed run removes only a file
// it made or changed, never one it did not touch.
struct FileSnapshot {
    bool exists = false;
    std::uintmax_t size = 0;
    fs::file_time_type mtime{};

    static FileSnapshot of(const fs::path& p) {
        FileSnapshot s;
        std::error_code ec;
        if (!fs::is_regular_file(p, ec)) return s;
        s.size = fs::file_size(p, ec);
        if (ec) return s;
        s.mtime = fs::last_write_time(p, ec);
        s.exists = !ec;
        return s;
    }
    bool operator==(const FileSnapshot&) const = default;
};

void remove_partial_output(const fs::path& p, const FileSnapshot& before) {
    const FileSnapshot now = FileSnapshot::of(p);
    if (now.exists && now != before) {
        std::error_code ec;
        fs::remove(p, ec);
    }
}

// Writes all of `data` to a pipe. SIGPIPE is blocked on this thread while writing, so an
// encoder that stops reading gives EPIPE here instead of ending the program; a SIGPIPE that
// the write raised is taken off the thread before the mask is restored.
int write_all_to_pipe(int fd, std::string_view data) {
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    const int error = write_all(fd, data);
    if (error == EPIPE && !was_pending) {
        const timespec no_wait{};
        while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return error;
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

// Peak scale, clamp, truncation and halving, on samples of either precision (a float widens to
// double exactly, so both give the same PCM).
template <class T>
std::vector<std::int16_t> scale_to_pcm(std::span<const T> signal, int target_rate) {
    double peak = 0.0;
    for (T x : signal) peak = std::max(peak, std::abs(static_cast<double>(x)));
    if (!std::isfinite(peak)) {
        throw Error(ErrorKind::InvalidValue,
                    "The equalised mix is not finite (NaN or infinity); no MP3 was written");
    }
    const double scale = peak > 0.0 ? PCM_PEAK / peak : 1.0;

    const std::size_t step = target_rate != SAMPLE_RATE ? 2 : 1;
    std::vector<std::int16_t> pcm = big_vector<std::int16_t>((signal.size() + step - 1) / step);
    for (std::size_t i = 0, j = 0; i < signal.size(); i += step, ++j) {
        const double v = std::clamp(static_cast<double>(signal[i]) * scale, -32767.0, 32767.0);
        pcm[j] = static_cast<std::int16_t>(v);  // truncation toward zero
    }
    return pcm;
}

}  // namespace

std::vector<std::int16_t> mix_to_pcm(std::span<const float> audio, int target_rate,
                                     const std::optional<EqGains>& eq_gains) {
    const auto bad =
        std::count_if(audio.begin(), audio.end(), [](float x) { return !std::isfinite(x); });
    if (bad > 0) {
        throw Error(ErrorKind::InvalidValue,
                    "The mix holds " + std::to_string(bad) +
                        " samples that are not finite numbers (NaN or infinity); no MP3 was "
                        "written");
    }
    const bool equalise = eq_gains && std::any_of(eq_gains->begin(), eq_gains->end(),
                                                  [](double g) { return g != 0; });
    if (!equalise) return scale_to_pcm(audio, target_rate);  // all-zero gains change nothing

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

void run_encoder(const std::string& encoder, std::string_view wav_image, int target_rate,
                 const fs::path& output_path) {
    {
        const fs::path parent = output_path.parent_path();
        std::error_code ec;
        if (!parent.empty() && !fs::is_directory(parent, ec)) {
            throw Error(ErrorKind::Io, "Cannot write " + quoted(output_path.string()) +
                                           ": the folder " + quoted(parent.string()) +
                                           " does not exist");
        }
    }
    const std::vector<std::string> args = encoder_args(encoder, target_rate, output_path);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The write end is close-on-exec so no child (ours or another thread's) keeps the pipe
    // open; the read end becomes the encoder's standard input.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw Error(ErrorKind::Encoder,
                    std::string("Could not make a pipe to the MP3 encoder: ") + strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);

    // The encoder starts with default SIGPIPE handling and our usual signal mask, whatever
    // this thread does with SIGPIPE while feeding it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigdelset(&mask, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const FileSnapshot before = FileSnapshot::of(output_path);
    pid_t pid = 0;
    const int spawn_error =
        posix_spawnp(&pid, encoder.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    if (spawn_error != 0) {
        ::close(fds[1]);
        throw Error(ErrorKind::Encoder, "Could not start the MP3 encoder " + quoted(encoder) +
                                            ": " + strerror(spawn_error));
    }

    const int write_error = write_all_to_pipe(fds[1], wav_image);
    ::close(fds[1]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw Error(ErrorKind::Encoder, "Lost track of the MP3 encoder " + quoted(encoder) +
                                                ": " + strerror(errno));
        }
    }

    std::string failure;
    if (WIFSIGNALED(status)) {
        failure = "The MP3 encoder " + quoted(encoder) + " was killed by signal " +
                  describe_signal(WTERMSIG(status));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        failure = "The MP3 encoder " + quoted(encoder) + " failed with exit status " +
                  std::to_string(WEXITSTATUS(status));
    } else if (write_error == EPIPE) {
        failure =
            "The MP3 encoder " + quoted(encoder) + " stopped reading the audio before its end";
    } else if (write_error != 0) {
        failure = "Could not send the audio to the MP3 encoder " + quoted(encoder) + ": " +
                  strerror(write_error);
    } else if (std::error_code ec; !fs::exists(output_path, ec)) {
        // A run that reports success but leaves nothing behind is no export.
        failure = "The MP3 encoder " + quoted(encoder) + " ended without writing the file";
    }
    if (!failure.empty()) {
        remove_partial_output(output_path, before);
        throw Error(ErrorKind::Encoder,
                    failure + "; " + quoted(output_path.string()) + " was not written");
    }
}

void export_mp3(std::span<const float> audio, const fs::path& output_path, int target_rate,
                const std::optional<EqGains>& eq_gains) {
    if (target_rate <= 0) {
        throw Error(ErrorKind::InvalidValue,
                    "Invalid output sample rate " + std::to_string(target_rate));
    }
    const std::vector<std::int16_t> pcm = mix_to_pcm(audio, target_rate, eq_gains);
    const std::string image = wav_image_pcm16(pcm, target_rate);
    run_encoder(LAME_BIN(), image, target_rate, output_path);
}

void synthesize(const fs::path& input_path, const fs::path& output_path, bool vintage_mode,
                const std::optional<EqGains>& eq_gains) {
    // Read once, so the song carries exactly the score it was rendered from.
    const std::string text = read_text_file(input_path);
    const Mix mix = synthesize_mix(std::nullopt, vintage_mode, text);
    export_mp3(mix.samples, output_path, mix.rate, eq_gains);
    tag_exported_song(output_path, input_path.stem().string(), text);
}

}  // namespace dovrel
