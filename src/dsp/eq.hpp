#pragma once
// Six-band graphic equalizer in the frequency domain.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace dovrel {

// Band centre frequencies in Hz, in the order of the gains.
inline constexpr std::array<double, 6> EQ_BANDS = {60.0, 150.0, 400.0, 1000.0, 2400.0, 15000.0};

// Six gains in dB, one per entry of EQ_BANDS, in that order: the one type that carries them, from
// the editor and the command line to the exporters and the audio thread. Absent
// (std::optional) means that no equalisation takes place.
using EqGains = std::array<double, EQ_BANDS.size()>;

// Equalises a whole signal at SAMPLE_RATE. Returns the input unchanged when all gains are 0.
// Throws Error(InvalidValue) unless the gains are empty or exactly six. Safe on many threads.
std::vector<double> apply_eq(std::span<const double> signal, std::span<const double> gains);

// The same, in place: for live playback frames (e.g. 8192 samples). Reuses this thread's
// transform plans and buffers between calls of the same length, so a repeat costs only the
// transforms; never plans with FFTW_MEASURE. Leaves `signal` untouched when all gains are 0.
// Throws Error(InvalidValue) unless the gains are empty or exactly six. Safe on many threads.
void apply_eq_inplace(std::span<double> signal, std::span<const double> gains);

// The equalizer for frames of one fixed length, as live playback runs it once per block. The
// constructor plans the transforms and sizes every buffer and table, so `apply` only computes: it
// plans, allocates and locks nothing. Make it where waiting is allowed (before a stream starts);
// one object serves one thread at a time.
class FrameEqualizer {
  public:
    // Nothing planned: size() is 0 and `apply` accepts no frame.
    FrameEqualizer();
    // Plans for frames of `n` samples (1 .. 65536). Throws Error when it cannot.
    explicit FrameEqualizer(std::size_t n);
    ~FrameEqualizer();
    FrameEqualizer(FrameEqualizer&&) noexcept;
    FrameEqualizer& operator=(FrameEqualizer&&) noexcept;

    // The frame length it was planned for.
    std::size_t size() const;
    // Equalises `frame` (exactly size() samples) in place, as apply_eq_inplace would; leaves it
    // untouched when all gains are 0. The bin factors are kept for the last gains, so a repeat
    // costs only the two transforms. Throws Error for another length or a gain count other than
    // six (all zero excepted).
    void apply(std::span<double> frame, std::span<const double> gains);

  private:
    struct Plans;
    std::unique_ptr<Plans> plans_;
};

}  // namespace dovrel
