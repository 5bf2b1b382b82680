#pragma once
// Real-time audio output through PortAudio: one mono stream of 32-bit floats at SAMPLE_RATE,
// opened at the device's low output latency, in blocks of the size the device chooses (small:
// a few milliseconds). PortAudio is optional at build time; without it `HAS_SD` is false and
// every stream fails to open.

#include <atomic>
#include <functional>
#include <span>

namespace dovrel {

// Whether live playback can be used: PortAudio initialises and offers a default output device.
// Decided on the first call (the program calls it at start) and never changes afterwards.
bool HAS_SD();

// Why live playback cannot be used, in words for the user: no output device was found, or the
// program was built without live playback. Meaningful when HAS_SD() is false.
const char* no_live_playback_reason();

// An open output stream. The fill function runs on the audio library's thread for every block and
// returns true when the stream must end after the block it has just written; the finished
// function runs once the stream has finished (at the end, or after stop), on whichever thread the
// library calls it from. Neither may touch widgets.
class AudioStream {
  public:
    using FillFn = std::function<bool(std::span<float> block)>;
    using FinishedFn = std::function<void()>;

    // Opens the default output device: 44100 Hz, 1 channel, float32, its low output latency as
    // the suggested latency, the frames per block left to the device. Throws dovrel::Error when
    // the stream cannot be opened.
    AudioStream(FillFn fill, FinishedFn finished);
    // Closes the stream when it is still open, ignoring any failure.
    ~AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    // Each throws dovrel::Error on failure.
    void start();
    void stop();
    void close();

    bool is_open() const { return handle_ != nullptr; }
    // The output latency the library reports for the open stream, in seconds (0 when closed).
    double output_latency() const;
    // True once the library has reported this stream finished (any thread may ask).
    bool has_finished() const { return finished_flag_.load(std::memory_order_acquire); }

  private:
    static int on_fill(const void* input, void* output, unsigned long frames, const void* time_info,
                       unsigned long status, void* self);
    static void on_finished(void* self);

    FillFn fill_;
    FinishedFn finished_;
    void* handle_ = nullptr;  // PaStream*
    std::atomic<bool> finished_flag_{false};
};

}  // namespace dovrel
