#pragma once
// The master bus: sidechain ducking keyed by drum tracks, tape hiss, vinyl crackle, wow and
// flutter, and peak normalisation.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/random.hpp"

namespace dovrel {

class WorkPool;

inline constexpr std::size_t SC_WINDOW = 4410;  // trunc(44100 * 0.1) samples
inline constexpr double HIT_THRESHOLD = 0.1;
inline constexpr double DUCK_BASE = 0.4;
inline constexpr double HISS_LEVEL = 0.003;
inline constexpr double CRACKLE_THRESHOLD = 0.9999;
inline constexpr double CRACKLE_LEVEL = 0.08;
inline constexpr double WOW_RATE = 0.3, WOW_DEPTH = 0.002;
inline constexpr double FLUTTER_RATE = 8.0, FLUTTER_DEPTH = 0.0005;
inline constexpr double NORMALISE_PEAK = 0.95;

// The sliding count of one drum track's loud samples, fed in consecutive pieces.
class HitCounter {
  public:
    // Adds the counts at samples [offset, offset + x.size()), the pieces following each other.
    void add(std::span<const double> x, std::size_t offset, std::span<std::int32_t> hits);
    // After the track's last sample: the window runs on past `end` into the silence that pads
    // the track to the mix length.
    void finish(std::size_t end, std::span<std::int32_t> hits);

  private:
    std::vector<std::uint8_t> ring_ = std::vector<std::uint8_t>(4410, 0);
    std::int32_t count_ = 0;
};

// hits[i] += number of samples among signal[i - 4409 .. i] whose magnitude is above 0.1
// (samples past the end of the signal count as silence).
void add_hit_counts(std::span<const double> signal, std::span<std::int32_t> hits);

// 0.4 to the power `hits`: the gain of the ducked tracks.
double duck_gain(std::int32_t hits);

// mix[i] += signal[i] * 0.4^hits[i] over the signal's length.
void add_ducked(std::span<const double> signal, std::span<const std::int32_t> hits,
                std::span<double> mix);

// Adds 0.003 * r (r uniform in [-1, 1)) to every sample, and 0.08 where a uniform draw in
// [0, 1) is above 0.9999.
void add_hiss_and_crackle(std::span<double> mix, Random& rng);

// Read position of output sample i of an n-sample signal: i displaced by wow (0.3 Hz, 0.002 s)
// and flutter (8 Hz, 0.0005 s), clamped into [0, n - 1].
double wow_flutter_position(std::size_t i, std::size_t n);

// The signal read at the wow-and-flutter positions with linear interpolation.
std::vector<double> wow_and_flutter(std::span<const double> in, WorkPool* pool = nullptr);

// wow_and_flutter followed by normalise_to_float, without holding the wobbled signal.
std::vector<float> wow_flutter_normalised(std::span<const double> in, WorkPool* pool = nullptr);

// Scales to a peak of 0.95 (a silent signal stays as it is) and narrows to 32-bit float.
std::vector<float> normalise_to_float(std::span<const double> in, WorkPool* pool = nullptr);

}  // namespace dovrel
