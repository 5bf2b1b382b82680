/*
 * Brings a whole mix to a largest absolute sample of NORMALISE_PEAK and narrows it to float, in
 * two passes, since no sample can be scaled before the peak of all pieces is known.
 */
#include "synth/bus/normalise.hpp"

#include <algorithm>
#include <cmath>

#include "common/big_buffer.hpp"
#include "synth/bus/stage.hpp"

namespace dovrel {

void piece_peaks(std::span<const double> in, std::size_t begin, std::size_t end,
                 std::span<double> peaks, WorkPool* pool) {
    // Whole pieces, so that each peak is that of its piece.
    const std::size_t from = begin / BUS_RANGE * BUS_RANGE;
    // The last piece may be short: with pieces of 4 and 10 samples, begin 5 and end 9 widen to 4
    // and 10.
    const std::size_t to = std::min(in.size(), (end + BUS_RANGE - 1) / BUS_RANGE * BUS_RANGE);
    for_ranges(from, to, pool, [&](std::size_t b, std::size_t e) {
        double peak = 0.0;
        for (std::size_t i = b; i < e; ++i) peak = std::max(peak, std::fabs(in[i]));
        // Indexed from the start of `in`, not from `begin`, so calls for different stretches can
        // fill one array; a range must stay within one piece.
        peaks[b / BUS_RANGE] = peak;
    });
}

double normalise_scale(std::span<const double> peaks) {
    const double peak = peaks.empty() ? 0.0 : *std::max_element(peaks.begin(), peaks.end());
    // Silence or an empty input has peak 0, which must not become a divisor.
    return peak > 0.0 ? NORMALISE_PEAK / peak : 1.0;
}

void narrow_scaled(std::span<const double> in, double scale, std::size_t begin, std::size_t end,
                   std::span<float> out, WorkPool* pool) {
    // A silent mix has scale 1 and is narrowed as it is.
    const bool silent = scale == 1.0;
    for_ranges(begin, end, pool, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
            out[i] = static_cast<float>(silent ? in[i] : in[i] * scale);
    });
}

std::vector<float> normalise_to_float(std::span<const double> in, WorkPool* pool,
                                      double* scale_out) {
    const std::size_t n = in.size();
    std::vector<double> peaks((n + BUS_RANGE - 1) / BUS_RANGE, 0.0);
    piece_peaks(in, 0, n, peaks, pool);
    const double scale = normalise_scale(peaks);
    if (scale_out != nullptr) *scale_out = scale;
    std::vector<float> out = big_vector<float>(n);
    narrow_scaled(in, scale, 0, n, out, pool);
    return out;
}

}  // namespace dovrel
