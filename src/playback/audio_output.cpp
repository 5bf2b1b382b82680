#include "playback/audio_output.hpp"

#include <algorithm>
#include <string>

#include "common/constants.hpp"
#include "common/error.hpp"

#ifdef DOVREL_HAVE_PORTAUDIO
#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#endif
#ifdef DOVREL_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace dovrel {

namespace {

#ifdef DOVREL_HAVE_ALSA
// ALSA prints every probe of a missing card to stderr; the outcome is what matters, not the noise.
void silent_alsa(const char*, int, const char*, int, const char*, ...) {}
#endif

#ifdef DOVREL_HAVE_PORTAUDIO
// Standard error goes to /dev/null while it lives, and back when it ends. The audio libraries'
// device probe writes a line for every host and card it cannot reach (JACK without a server,
// ALSA's missing cards, OSS), straight to file descriptor 2 from inside the library; only the
// outcome matters. Held only around the probe, which the programs make at start.
class QuietStderr {
  public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
        if (null >= 0) ::close(null);
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

  private:
    int saved_ = -1;
};

bool decide_has_sd() {
#ifdef DOVREL_HAVE_ALSA
    snd_lib_error_set_handler(&silent_alsa);
#endif
    // Probing JACK must not start a JACK server of its own (unless the user asks for that).
    ::setenv("JACK_NO_START_SERVER", "1", 0);
    const QuietStderr quiet;
    if (Pa_Initialize() != paNoError) return false;
    // PortAudio stays initialised for the life of the program: streams are opened on every Play.
    return Pa_GetDefaultOutputDevice() != paNoDevice;
}

Error audio_error(const std::string& what, PaError code) {
    return Error(ErrorKind::Other, what + ": " + Pa_GetErrorText(code));
}
#endif

}  // namespace

bool HAS_SD() {
#ifdef DOVREL_HAVE_PORTAUDIO
    static const bool has_sd = decide_has_sd();
    return has_sd;
#else
    return false;
#endif
}

const char* no_live_playback_reason() {
#ifdef DOVREL_HAVE_PORTAUDIO
    return "No audio device was found";
#else
    return "Live playback is not part of this build";
#endif
}

AudioStream::AudioStream(FillFn fill, FinishedFn finished)
    : fill_(std::move(fill)), finished_(std::move(finished)) {
#ifdef DOVREL_HAVE_PORTAUDIO
    if (!HAS_SD()) throw Error(ErrorKind::Other, "No audio output device is available");
    PaStream* stream = nullptr;
    PaStreamCallback* fill_cb = [](const void* in, void* out, unsigned long frames,
                                   const PaStreamCallbackTimeInfo* time_info,
                                   PaStreamCallbackFlags status, void* self) -> int {
        return on_fill(in, out, frames, time_info, status, self);
    };
    PaStreamParameters out{};
    out.device = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = Pa_GetDeviceInfo(out.device);
    if (info == nullptr) throw Error(ErrorKind::Other, "No audio output device is available");
    out.channelCount = 1;
    out.sampleFormat = paFloat32;
    out.suggestedLatency = info->defaultLowOutputLatency;
    // The device's own block size: the player serves its hops in whatever pieces come, so a
    // change is heard within one device block, not a hop.
    PaError err = Pa_OpenStream(&stream, nullptr, &out, SAMPLE_RATE, paFramesPerBufferUnspecified,
                                paNoFlag, fill_cb, this);
    if (err != paNoError) throw audio_error("Cannot open the audio stream", err);
    handle_ = stream;
    err = Pa_SetStreamFinishedCallback(stream, &AudioStream::on_finished);
    if (err != paNoError) {
        Pa_CloseStream(stream);
        handle_ = nullptr;
        throw audio_error("Cannot open the audio stream", err);
    }
#else
    throw Error(ErrorKind::Other, "Live playback is not available in this build");
#endif
}

AudioStream::~AudioStream() {
    try {
        close();
    } catch (...) {
    }
}

double AudioStream::output_latency() const {
#ifdef DOVREL_HAVE_PORTAUDIO
    if (handle_ == nullptr) return 0.0;
    const PaStreamInfo* info = Pa_GetStreamInfo(static_cast<PaStream*>(handle_));
    return info != nullptr ? info->outputLatency : 0.0;
#else
    return 0.0;
#endif
}

void AudioStream::start() {
#ifdef DOVREL_HAVE_PORTAUDIO
    if (handle_ == nullptr) throw Error(ErrorKind::Other, "The audio stream is closed");
    finished_flag_.store(false, std::memory_order_release);
    const PaError err = Pa_StartStream(static_cast<PaStream*>(handle_));
    if (err != paNoError) throw audio_error("Cannot start the audio stream", err);
#endif
}

void AudioStream::stop() {
#ifdef DOVREL_HAVE_PORTAUDIO
    if (handle_ == nullptr) return;
    auto* stream = static_cast<PaStream*>(handle_);
    // A stream that ended by itself is already stopped; stopping it again is no fault.
    if (Pa_IsStreamStopped(stream) == 1) return;
    const PaError err = Pa_StopStream(stream);
    if (err != paNoError) throw audio_error("Cannot stop the audio stream", err);
#endif
}

void AudioStream::close() {
#ifdef DOVREL_HAVE_PORTAUDIO
    if (handle_ == nullptr) return;
    auto* stream = static_cast<PaStream*>(handle_);
    handle_ = nullptr;
    const PaError err = Pa_CloseStream(stream);
    if (err != paNoError) throw audio_error("Cannot close the audio stream", err);
#endif
}

int AudioStream::on_fill(const void*, void* output, unsigned long frames, const void*,
                         unsigned long, void* self) {
#ifdef DOVREL_HAVE_PORTAUDIO
    auto* me = static_cast<AudioStream*>(self);
    std::span<float> block(static_cast<float*>(output), frames);
    bool last = true;
    try {
        last = me->fill_ ? me->fill_(block) : true;
    } catch (...) {
        // Nothing may escape into the audio library's thread: a failing block ends the stream.
        std::fill(block.begin(), block.end(), 0.0f);
        last = true;
    }
    return last ? paComplete : paContinue;
#else
    (void)output;
    (void)frames;
    (void)self;
    return 0;
#endif
}

void AudioStream::on_finished(void* self) {
    auto* me = static_cast<AudioStream*>(self);
    me->finished_flag_.store(true, std::memory_order_release);
    if (me->finished_) me->finished_();
}

}  // namespace dovrel
