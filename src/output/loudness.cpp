/*
 * Feeds a mono signal to libebur128 for its integrated loudness and true peak, then turns those
 * two figures into one gain in dB. The second step works on the numbers alone, so negative
 * infinity, the mark of silence, has to pass through the result of the first.
 */
#include "output/loudness.hpp"

#include <ebur128.h>

#include <cmath>
#include <limits>
#include <memory>

#include "common/error.hpp"

namespace dovrel {

namespace {

struct StateDeleter {
    void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};

}  // namespace

Loudness measure_loudness(std::span<const double> mono, int rate) {
    std::unique_ptr<ebur128_state, StateDeleter> st(
        ebur128_init(1, static_cast<unsigned long>(rate), EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK));
    // Dual mono counts the one channel twice, which reads about 3 LU higher than plain mono.
    if (!st || ebur128_set_channel(st.get(), 0, EBUR128_DUAL_MONO) != EBUR128_SUCCESS)
        throw Error(ErrorKind::Other, "Cannot measure loudness at " + std::to_string(rate) + " Hz");
    if (!mono.empty() &&
        ebur128_add_frames_double(st.get(), mono.data(), mono.size()) != EBUR128_SUCCESS)
        throw Error(ErrorKind::Other, "Cannot measure loudness: out of memory");
    Loudness out;
    double peak = 0;
    if (ebur128_loudness_global(st.get(), &out.integrated_lufs) != EBUR128_SUCCESS ||
        ebur128_true_peak(st.get(), 0, &peak) != EBUR128_SUCCESS)
        throw Error(ErrorKind::Other, "Cannot measure loudness");
    out.true_peak_dbtp =
        peak > 0 ? 20.0 * std::log10(peak) : -std::numeric_limits<double>::infinity();
    return out;
}

LoudnessGain loudness_gain(const Loudness& measured, double target_lufs, double ceiling_dbtp) {
    LoudnessGain g;
    if (!std::isfinite(measured.integrated_lufs)) return g;
    g.gain_db = target_lufs - measured.integrated_lufs;
    // With a target of -14, a measured -20 LUFS and a peak of -3 dBTP, the gain of 6 would lift
    // the peak to 3; a ceiling of -1 holds it to 2.
    if (std::isfinite(measured.true_peak_dbtp) &&
        measured.true_peak_dbtp + g.gain_db > ceiling_dbtp) {
        g.gain_db = ceiling_dbtp - measured.true_peak_dbtp;
        g.held_by_peak = true;
    }
    return g;
}

}  // namespace dovrel
