// Six-band graphic equalizer in the frequency domain.
//
//   X[k] = sum_n x[n] e^{-2 pi i k n / N}            k = 0 .. floor(N/2)   (real-input DFT)
//   y[n] = (1/N) sum_k H[k] X[k] e^{+2 pi i k n / N}  (inverse, exactly N samples)
//   H[k] = 10^(G(f_k) / 20),  f_k = k * 44100 / N Hz
//
// G is the piecewise-linear curve (in Hz, not log-frequency) through eight breakpoints:
// (0, g0) (60, g0) (150, g1) (400, g2) (1000, g3) (2400, g4) (15000, g5) (22050, g5), in dB.
//
// The transform always has the signal's exact length. FFTW does smooth lengths fast and
// lengths with moderate prime factors (most song lengths) in a few seconds, but a prime
// factor in the millions costs it tens of seconds and, for a prime, 1.3 GB. Such lengths go
// through the chirp-z (Bluestein) identity instead:
//   k n = (k^2 + n^2 - (k - n)^2) / 2
//   X[k] = c[k] sum_n (x[n] c[n]) b[k - n],   c[n] = e^{-i pi n^2 / N},  b = conj(c)
// a linear convolution done with FFTs of a fast length M >= N + floor(N/2). The inverse is
// the same convolution with conj(c), whose spectrum is the conjugate of b's, so one kernel
// spectrum serves both directions.
//
// Threads: the FFTW planner is made thread-safe once; plans, buffers and tables are per call,
// per thread for short lengths, or per FrameEqualizer (live playback plans its frames before the
// stream starts, so the audio thread only executes).

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "common/constants.hpp"
#include "common/error.hpp"
#include "dsp/eq.hpp"
#include "dsp/eq_detail.hpp"
#include "common/big_buffer.hpp"

namespace dovrel {
namespace {

// Lengths up to this keep their plans and buffers per thread (playback frames are 8192).
constexpr std::size_t CACHED_MAX_LEN = 1 << 16;
// Lengths whose largest prime factor exceeds this go through the chirp-z convolution. FFTW
// handles a prime factor p by Rader's method, a transform of length p - 1 padded as needed;
// measured on six-minute lengths it beats the chirp-z path (five complex transforms of 1.5 N)
// up to factors of some hundred thousand, and falls far behind it, in time and in memory
// (1.3 GB for a prime length), for factors in the millions.
constexpr std::size_t CHIRP_Z_PRIME_LIMIT = 1 << 20;

void prepare_fftw() {
    static std::once_flag once;
    std::call_once(once, [] { fftw_make_planner_thread_safe(); });
}

// Owners of FFTW resources.
struct PlanDeleter {
    void operator()(fftw_plan_s* p) const { fftw_destroy_plan(p); }
};
using Plan = std::unique_ptr<fftw_plan_s, PlanDeleter>;
struct FftwDeleter {
    void operator()(void* p) const { fftw_free(p); }
};
using RealBuf = std::unique_ptr<double[], FftwDeleter>;
using ComplexBuf = std::unique_ptr<fftw_complex[], FftwDeleter>;

RealBuf alloc_real(std::size_t n) {
    RealBuf b(fftw_alloc_real(n));
    if (!b) throw std::bad_alloc();
    advise_huge_pages(b.get(), n * sizeof(double));
    return b;
}
ComplexBuf alloc_complex(std::size_t n) {
    ComplexBuf b(fftw_alloc_complex(n));
    if (!b) throw std::bad_alloc();
    advise_huge_pages(b.get(), n * sizeof(fftw_complex));
    return b;
}
Plan checked(fftw_plan p) {
    if (!p) throw Error(ErrorKind::Other, "The equalizer could not plan its transform");
    return Plan(p);
}

bool all_zero(std::span<const double> gains) {
    return std::all_of(gains.begin(), gains.end(), [](double g) { return g == 0.0; });
}

void check_gain_count(std::span<const double> gains) {
    if (gains.size() != EQ_BANDS.size()) {
        throw Error(ErrorKind::InvalidValue, "The equalizer needs exactly " +
                                                 std::to_string(EQ_BANDS.size()) + " gains, got " +
                                                 std::to_string(gains.size()));
    }
    for (const double g : gains) {
        if (!std::isfinite(g))
            throw Error(ErrorKind::InvalidValue, "An equalizer gain is not a number");
    }
}

// 10^(dB / 20) = e^(dB * ln(10) / 20).
constexpr double DB_TO_LN = std::numbers::ln10 / 20.0;

// Linear factor of every bin k = 0 .. n/2 of a length-n transform, times `scale`.
// The curve is flat below the first band and above the last, so those bins share one pow().
void bin_factors(std::size_t n, std::span<const double> gains, double scale,
                 std::span<double> out) {
    const double low = scale * std::pow(10.0, gains[0] / 20.0);
    const double high = scale * std::pow(10.0, gains[5] / 20.0);
    for (std::size_t k = 0; k < out.size(); ++k) {
        const double f = static_cast<double>(k) * SAMPLE_RATE / static_cast<double>(n);
        if (f <= EQ_BANDS.front()) {
            out[k] = low;
        } else if (f >= EQ_BANDS.back()) {
            out[k] = high;
        } else {
            out[k] = scale * std::exp(DB_TO_LN * eq_detail::curve_db(f, gains));
        }
    }
}

// e^{-i pi a / N} for a whole number a, reduced modulo 2N in integers so the angle is exact.
std::complex<double> half_turns(unsigned __int128 a, std::uint64_t len) {
    const auto r = static_cast<std::uint64_t>(a % (2 * static_cast<unsigned __int128>(len)));
    const double angle = -std::numbers::pi * static_cast<double>(r) / static_cast<double>(len);
    return {std::cos(angle), std::sin(angle)};
}

// Walks the chirp c[n] = e^{-i pi n^2 / N} for n = 0, 1, 2, ... with two complex products a
// step (c[n+1] = c[n] d[n], d[n] = e^{-i pi (2n+1) / N}, d[n+1] = d[n] e^{-2 pi i / N}),
// starting afresh from exact values every ANCHOR steps so rounding cannot build up.
class ChirpWalk {
  public:
    explicit ChirpWalk(std::uint64_t len) : len_(len), step_(half_turns(2, len)) { anchor(); }

    // The current c[n] as (re, im); then moves to n + 1.
    void next(double& re, double& im) {
        re = c_re_;
        im = c_im_;
        ++n_;
        if (n_ % ANCHOR == 0) {
            anchor();
            return;
        }
        const double cr = c_re_ * d_re_ - c_im_ * d_im_;
        const double ci = c_re_ * d_im_ + c_im_ * d_re_;
        const double dr = d_re_ * step_.real() - d_im_ * step_.imag();
        const double di = d_re_ * step_.imag() + d_im_ * step_.real();
        c_re_ = cr;
        c_im_ = ci;
        d_re_ = dr;
        d_im_ = di;
    }

  private:
    static constexpr std::uint64_t ANCHOR = 64;
    void anchor() {
        const auto n = static_cast<unsigned __int128>(n_);
        const std::complex<double> c = half_turns(n * n, len_);
        const std::complex<double> d = half_turns(2 * n + 1, len_);
        c_re_ = c.real();
        c_im_ = c.imag();
        d_re_ = d.real();
        d_im_ = d.imag();
    }
    std::uint64_t len_;
    std::uint64_t n_ = 0;
    std::complex<double> step_;
    double c_re_ = 1, c_im_ = 0, d_re_ = 1, d_im_ = 0;
};

// a[j] *= b[j] (or conj(b[j])) over m complex values.
void multiply_spectra(fftw_complex* a, const fftw_complex* b, std::size_t m, bool conjugate) {
    const double sign = conjugate ? -1.0 : 1.0;
    for (std::size_t j = 0; j < m; ++j) {
        const double br = b[j][0], bi = sign * b[j][1];
        const double ar = a[j][0], ai = a[j][1];
        a[j][0] = ar * br - ai * bi;
        a[j][1] = ar * bi + ai * br;
    }
}

// The thread's equalizer for short lengths, replanned when the length changes.
FrameEqualizer& frame_cache(std::size_t n) {
    thread_local FrameEqualizer cache;
    if (cache.size() != n) cache = FrameEqualizer(n);
    return cache;
}

// Exact-length real transform pair straight from `in` into `out` (they may be the same).
void eq_direct_into(const double* in, double* out, std::size_t n, std::span<const double> gains) {
    prepare_fftw();
    const std::size_t bins = n / 2 + 1;
    ComplexBuf spectrum = alloc_complex(bins);
    const int ni = static_cast<int>(n);
    // FFTW_ESTIMATE never touches the arrays while planning; r2c leaves its input intact.
    Plan fwd =
        checked(fftw_plan_dft_r2c_1d(ni, const_cast<double*>(in), spectrum.get(), FFTW_ESTIMATE));
    Plan inv = checked(fftw_plan_dft_c2r_1d(ni, spectrum.get(), out, FFTW_ESTIMATE));
    fftw_execute(fwd.get());
    std::vector<double> factors = big_vector<double>(bins);
    bin_factors(n, gains, 1.0 / static_cast<double>(n), factors);
    for (std::size_t k = 0; k < bins; ++k) {
        spectrum[k][0] *= factors[k];
        spectrum[k][1] *= factors[k];
    }
    fftw_execute(inv.get());
}

void check_length(std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max() / 2)) {
        throw Error(ErrorKind::Range,
                    "The signal is too long for the equalizer (" + std::to_string(n) + " samples)");
    }
}

}  // namespace

// Plans and buffers of one length; the factor table is kept for the last gains.
struct FrameEqualizer::Plans {
    std::size_t n = 0;
    RealBuf buf;
    ComplexBuf spectrum;
    Plan fwd, inv;
    std::array<double, 6> gains{};
    bool factors_ready = false;
    std::vector<double> factors;

    explicit Plans(std::size_t len) : n(len), factors(len / 2 + 1) {
        prepare_fftw();
        buf = alloc_real(len);
        spectrum = alloc_complex(len / 2 + 1);
        const int ni = static_cast<int>(len);
        fwd = checked(fftw_plan_dft_r2c_1d(ni, buf.get(), spectrum.get(), FFTW_ESTIMATE));
        inv = checked(fftw_plan_dft_c2r_1d(ni, spectrum.get(), buf.get(), FFTW_ESTIMATE));
    }
};

FrameEqualizer::FrameEqualizer() = default;
FrameEqualizer::~FrameEqualizer() = default;
FrameEqualizer::FrameEqualizer(FrameEqualizer&&) noexcept = default;
FrameEqualizer& FrameEqualizer::operator=(FrameEqualizer&&) noexcept = default;

FrameEqualizer::FrameEqualizer(std::size_t n) {
    if (n == 0 || n > CACHED_MAX_LEN) {
        throw Error(ErrorKind::Range, "A playback frame of " + std::to_string(n) +
                                          " samples is outside what the equalizer plans for");
    }
    plans_ = std::make_unique<Plans>(n);
}

std::size_t FrameEqualizer::size() const {
    return plans_ ? plans_->n : 0;
}

void FrameEqualizer::apply(std::span<double> frame, std::span<const double> g) {
    if (all_zero(g)) return;
    check_gain_count(g);
    if (frame.size() != size()) {
        throw Error(ErrorKind::InvalidValue, "The equalizer was planned for frames of " +
                                                 std::to_string(size()) + " samples, not " +
                                                 std::to_string(frame.size()));
    }
    Plans& p = *plans_;
    if (!p.factors_ready || !std::equal(g.begin(), g.end(), p.gains.begin())) {
        bin_factors(p.n, g, 1.0 / static_cast<double>(p.n), p.factors);
        std::copy(g.begin(), g.end(), p.gains.begin());
        p.factors_ready = true;
    }
    std::copy(frame.begin(), frame.end(), p.buf.get());
    fftw_execute(p.fwd.get());
    for (std::size_t k = 0; k < p.factors.size(); ++k) {
        p.spectrum[k][0] *= p.factors[k];
        p.spectrum[k][1] *= p.factors[k];
    }
    fftw_execute(p.inv.get());
    std::copy(p.buf.get(), p.buf.get() + p.n, frame.begin());
}

namespace eq_detail {

double curve_db(double freq, std::span<const double> g) {
    const double nyquist = SAMPLE_RATE / 2.0;
    const std::array<double, 8> bf = {0.0,         EQ_BANDS[0], EQ_BANDS[1], EQ_BANDS[2],
                                      EQ_BANDS[3], EQ_BANDS[4], EQ_BANDS[5], nyquist};
    const std::array<double, 8> bg = {g[0], g[0], g[1], g[2], g[3], g[4], g[5], g[5]};
    if (freq <= bf.front()) return bg.front();
    if (freq >= bf.back()) return bg.back();
    std::size_t j = 0;
    while (freq >= bf[j + 1]) ++j;  // bf[j] <= freq < bf[j + 1]
    const double slope = (bg[j + 1] - bg[j]) / (bf[j + 1] - bf[j]);
    return slope * (freq - bf[j]) + bg[j];
}

std::size_t largest_prime_factor(std::size_t n) {
    std::size_t largest = 1;
    for (std::size_t p = 2; p * p <= n; ++p) {
        while (n % p == 0) {
            largest = p;
            n /= p;
        }
    }
    return n > 1 ? std::max(largest, n) : largest;
}

bool uses_chirp_z(std::size_t n) {
    return largest_prime_factor(n) > CHIRP_Z_PRIME_LIMIT;
}

std::size_t fast_length(std::size_t n) {
    std::size_t best = std::numeric_limits<std::size_t>::max();
    for (std::size_t a = 1; a < 2 * n + 2; a *= 2)
        for (std::size_t b = a; b < 2 * n + 2; b *= 3)
            for (std::size_t c = b; c < 2 * n + 2; c *= 5)
                for (std::size_t d = c; d < 2 * n + 2; d *= 7)
                    if (d >= n && d < best) best = d;
    return best;
}

std::vector<double> eq_direct(std::span<const double> signal, std::span<const double> gains) {
    std::vector<double> out = big_vector<double>(signal.size());
    if (!signal.empty()) eq_direct_into(signal.data(), out.data(), signal.size(), gains);
    return out;
}

std::vector<double> eq_chirp_z(std::span<const double> signal, std::span<const double> gains) {
    const std::size_t n = signal.size();
    if (n == 0) return {};
    prepare_fftw();
    const std::size_t bins = n / 2 + 1;
    const std::size_t m = fast_length(n + bins - 1);
    if (m > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw Error(ErrorKind::Range, "The signal is too long for the equalizer");
    }
    ComplexBuf kernel = alloc_complex(m);
    ComplexBuf work = alloc_complex(m);
    const int mi = static_cast<int>(m);
    Plan kernel_fwd =
        checked(fftw_plan_dft_1d(mi, kernel.get(), kernel.get(), FFTW_FORWARD, FFTW_ESTIMATE));
    Plan fwd = checked(fftw_plan_dft_1d(mi, work.get(), work.get(), FFTW_FORWARD, FFTW_ESTIMATE));
    Plan bwd = checked(fftw_plan_dft_1d(mi, work.get(), work.get(), FFTW_BACKWARD, FFTW_ESTIMATE));
    std::vector<double> out = big_vector<double>(n);
    fftw_complex* kern = kernel.get();
    fftw_complex* w = work.get();

    // Kernel b[j] = e^{+i pi j^2 / N} for j in [-(N-1), bins-1], negative j wrapped to M + j.
    // The gap between them stays zero because M >= N + bins - 1. Its spectrum carries the
    // 1/M of both backward transforms.
    std::fill_n(&kern[0][0], 2 * m, 0.0);
    {
        ChirpWalk chirp(n);
        for (std::size_t j = 0; j < n; ++j) {
            double re, im;
            chirp.next(re, im);
            if (j < bins) {
                kern[j][0] = re;
                kern[j][1] = -im;
            }
            if (j > 0) {
                kern[m - j][0] = re;
                kern[m - j][1] = -im;
            }
        }
    }
    fftw_execute(kernel_fwd.get());
    const double inv_m = 1.0 / static_cast<double>(m);
    for (std::size_t j = 0; j < m; ++j) {
        kern[j][0] *= inv_m;
        kern[j][1] *= inv_m;
    }

    // Forward: conv[k] = sum_n (x[n] c[n]) b[k - n]; then X[k] = c[k] conv[k].
    {
        ChirpWalk chirp(n);
        for (std::size_t j = 0; j < n; ++j) {
            double re, im;
            chirp.next(re, im);
            w[j][0] = signal[j] * re;
            w[j][1] = signal[j] * im;
        }
    }
    std::fill_n(&w[n][0], 2 * (m - n), 0.0);
    fftw_execute(fwd.get());
    multiply_spectra(w, kern, m, false);
    fftw_execute(bwd.get());

    // The real inverse from the half spectrum:
    //   y[n] = (1/N) Re sum_{k < bins} v_k H[k] X[k] e^{+2 pi i k n / N}
    // with v_k = 2 for the bins that stand for a conjugate pair, else 1. Since
    // e^{2 pi i k n / N} = conj(c[k]) conj(c[n]) c[n - k] and X[k] conj(c[k]) = conv[k], the
    // convolution input is just v_k H[k] conv[k]; the kernel c has spectrum conj(kernel).
    {
        std::vector<double> factors = big_vector<double>(bins);
        bin_factors(n, gains, 1.0 / static_cast<double>(n), factors);
        for (std::size_t k = 0; k < bins; ++k) {
            const bool single = k == 0 || (n % 2 == 0 && k == n / 2);
            const double f = single ? factors[k] : 2.0 * factors[k];
            w[k][0] *= f;
            w[k][1] *= f;
        }
    }
    std::fill_n(&w[bins][0], 2 * (m - bins), 0.0);
    fftw_execute(fwd.get());
    multiply_spectra(w, kern, m, true);
    fftw_execute(bwd.get());
    {
        // Re(conj(c[n]) w[n]) = c_re w_re + c_im w_im.
        ChirpWalk chirp(n);
        for (std::size_t j = 0; j < n; ++j) {
            double re, im;
            chirp.next(re, im);
            out[j] = re * w[j][0] + im * w[j][1];
        }
    }
    return out;
}

}  // namespace eq_detail

std::vector<double> apply_eq(std::span<const double> signal, std::span<const double> gains) {
    if (all_zero(gains) || signal.empty()) {
        return std::vector<double>(signal.begin(), signal.end());
    }
    check_gain_count(gains);
    const std::size_t n = signal.size();
    check_length(n);
    if (n <= CACHED_MAX_LEN) {
        std::vector<double> out(signal.begin(), signal.end());
        frame_cache(n).apply(out, gains);
        return out;
    }
    if (eq_detail::uses_chirp_z(n)) return eq_detail::eq_chirp_z(signal, gains);
    return eq_detail::eq_direct(signal, gains);
}

void apply_eq_inplace(std::span<double> signal, std::span<const double> gains) {
    if (all_zero(gains) || signal.empty()) return;
    check_gain_count(gains);
    const std::size_t n = signal.size();
    check_length(n);
    if (n <= CACHED_MAX_LEN) {
        frame_cache(n).apply(signal, gains);
        return;
    }
    if (eq_detail::uses_chirp_z(n)) {
        const std::vector<double> out = eq_detail::eq_chirp_z(signal, gains);
        std::copy(out.begin(), out.end(), signal.begin());
        return;
    }
    eq_direct_into(signal.data(), signal.data(), n, gains);
}

}  // namespace dovrel
