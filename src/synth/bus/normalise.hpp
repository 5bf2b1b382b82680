#pragma once
// The last pass of the master bus: scales the mix to a peak of 0.95 (a silent mix stays as it
// is) and narrows it to 32-bit float:
//   peak = max |x_i|,   scale = 0.95 / peak,   y_i = float(x_i * scale)
// The peak is taken per piece of BUS_RANGE samples and then over the pieces: a maximum is exact,
// so the pieces of a mix that did not change keep their peaks.

#include <cstddef>
#include <span>
#include <vector>

namespace dovrel {

class WorkPool;

inline constexpr double NORMALISE_PEAK = 0.95;

// `scale`, when given, receives the factor the samples were multiplied by (1 for silence).
std::vector<float> normalise_to_float(std::span<const double> in, WorkPool* pool = nullptr,
                                      double* scale = nullptr);

// peaks[p] = max |in_i| over piece p (samples [p * BUS_RANGE, (p + 1) * BUS_RANGE)), for the
// pieces that meet [begin, end); `peaks` holds one value per piece of `in`.
void piece_peaks(std::span<const double> in, std::size_t begin, std::size_t end,
                 std::span<double> peaks, WorkPool* pool = nullptr);
// The factor of a mix whose pieces have these peaks (1 for silence).
double normalise_scale(std::span<const double> peaks);
// out_i = float(in_i * scale) for i in [begin, end) (in_i alone for silence, scale 1).
void narrow_scaled(std::span<const double> in, double scale, std::size_t begin, std::size_t end,
                   std::span<float> out, WorkPool* pool = nullptr);

}  // namespace dovrel
