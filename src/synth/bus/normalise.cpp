#include "synth/bus/normalise.hpp"

#include <algorithm>
#include <cmath>

#include "common/big_buffer.hpp"
#include "synth/bus/stage.hpp"

namespace dovrel {

std::vector<float> normalise_to_float(std::span<const double> in, WorkPool* pool,
                                      double* scale_out) {
    const std::size_t n = in.size();
    const std::size_t pieces = (n + BUS_RANGE - 1) / BUS_RANGE;
    std::vector<double> peaks(pieces, 0.0);
    for_ranges(n, pool, [&](std::size_t begin, std::size_t end) {
        double peak = 0.0;
        for (std::size_t i = begin; i < end; ++i) peak = std::max(peak, std::fabs(in[i]));
        peaks[begin / BUS_RANGE] = peak;
    });
    const double peak = peaks.empty() ? 0.0 : *std::max_element(peaks.begin(), peaks.end());
    std::vector<float> out = big_vector<float>(n);
    const double scale = peak > 0.0 ? NORMALISE_PEAK / peak : 1.0;
    if (scale_out != nullptr) *scale_out = scale;
    for_ranges(n, pool, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            out[i] = static_cast<float>(peak > 0.0 ? in[i] * scale : in[i]);
    });
    return out;
}

}  // namespace dovrel
