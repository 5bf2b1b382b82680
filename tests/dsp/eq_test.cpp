#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "dsp/eq.hpp"
#include "dsp/eq_detail.hpp"

namespace dovrel {
namespace {

constexpr double PI = std::numbers::pi;

std::vector<double> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v) x = d(gen);
    return v;
}

double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
    EXPECT_EQ(a.size(), b.size());
    double m = 0.0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

// Amplitude of the component at `freq` Hz of a signal whose length is a whole number of its
// periods (projection on cos and sin).
double amplitude_at(const std::vector<double>& x, double freq) {
    double c = 0.0, s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double ph = 2.0 * PI * freq * static_cast<double>(i) / 44100.0;
        c += x[i] * std::cos(ph);
        s += x[i] * std::sin(ph);
    }
    const double n = static_cast<double>(x.size());
    return freq == 0.0 ? std::abs(c) / n : 2.0 * std::hypot(c, s) / n;
}

// Reference: the defining sums of the real DFT and its inverse, evaluated one by one, with
// the gain of each bin read from a hand-made breakpoint table.
std::vector<double> reference_eq(const std::vector<double>& x, const std::vector<double>& g) {
    const double bf[8] = {0, 60, 150, 400, 1000, 2400, 15000, 22050};
    const double bg[8] = {g[0], g[0], g[1], g[2], g[3], g[4], g[5], g[5]};
    auto gain_db = [&](double f) {
        for (int j = 0; j < 7; ++j) {
            if (f <= bf[j + 1])
                return bg[j] + (bg[j + 1] - bg[j]) * (f - bf[j]) / (bf[j + 1] - bf[j]);
        }
        return bg[7];
    };
    const std::size_t n = x.size();
    std::vector<std::complex<double>> spectrum(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            sum += x[i] * std::polar(1.0, -2.0 * PI * static_cast<double>((k * i) % n) / n);
        const std::size_t mirror = std::min(k, n - k);  // real gain, symmetric in k
        spectrum[k] = sum * std::pow(10.0, gain_db(mirror * 44100.0 / n) / 20.0);
    }
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::complex<double> sum = 0.0;
        for (std::size_t k = 0; k < n; ++k)
            sum += spectrum[k] * std::polar(1.0, 2.0 * PI * static_cast<double>((k * i) % n) / n);
        y[i] = sum.real() / static_cast<double>(n);
    }
    return y;
}

TEST(ApplyEq, ZeroOrEmptyGainsGiveTheInputBitForBit) {
    const std::vector<std::vector<double>> gain_lists = {
        {}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {-0.0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}};
    for (std::size_t n : {1u, 7u, 1000u}) {
        std::vector<double> x = noise(n, 3);
        x[0] = 1e-300;  // survives only when no transform runs
        for (const auto& g : gain_lists) {
            EXPECT_EQ(apply_eq(x, g), x) << "gains " << g.size() << ", length " << n;
            std::vector<double> y = x;
            apply_eq_inplace(y, g);
            EXPECT_EQ(y, x);
        }
    }
}

TEST(ApplyEq, EmptySignalGivesEmptyResultWhateverTheGains) {
    const std::vector<std::vector<double>> gain_lists = {{6, 0, 0, 0, 0, 0}, {1, 2, 3, 4, 5}, {}};
    for (const auto& g : gain_lists) {
        EXPECT_TRUE(apply_eq(std::span<const double>{}, g).empty());
        std::vector<double> none;
        EXPECT_NO_THROW(apply_eq_inplace(none, g));
    }
}

TEST(ApplyEq, NonZeroGainsMustBeExactlySix) {
    const std::vector<std::vector<double>> bad = {{1}, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0, 0, 3}};
    const std::vector<double> x = noise(64, 5);
    for (const auto& g : bad) {
        try {
            apply_eq(x, g);
            ADD_FAILURE() << g.size() << " gains accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
            EXPECT_NE(std::string(e.what()).find(std::to_string(g.size())), std::string::npos);
        }
        std::vector<double> y = x;
        EXPECT_THROW(apply_eq_inplace(y, g), Error);
        EXPECT_EQ(y, x) << "a rejected call must leave the signal alone";
    }
}

// A pure tone of a whole number of Hz over one second sits exactly on a bin, so its
// amplitude is multiplied by the curve's factor at that frequency.
struct ToneCase {
    std::vector<double> gains;
    double freq;
    double expected_db;
};
void PrintTo(const ToneCase& c, std::ostream* os) {
    *os << c.freq << " Hz, gains";
    for (double g : c.gains) *os << ' ' << g;
}

class ToneGain : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ToneGain, ToneIsScaledByTheCurveAtItsFrequency) {
    const ToneCase& c = GetParam();
    std::vector<double> x(44100);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = 0.5 * std::cos(2.0 * PI * c.freq * static_cast<double>(i) / 44100.0 + 0.3);
    const std::vector<double> y = apply_eq(x, c.gains);
    ASSERT_EQ(y.size(), x.size());
    const double gain_db = 20.0 * std::log10(amplitude_at(y, c.freq) / amplitude_at(x, c.freq));
    EXPECT_NEAR(gain_db, c.expected_db, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Curve, ToneGain,
    ::testing::Values(
        // g0 holds from 0 Hz to 60 Hz, then falls linearly in Hz to g1 at 150 Hz.
        ToneCase{{6, 0, 0, 0, 0, 0}, 30, 6.0}, ToneCase{{6, 0, 0, 0, 0, 0}, 60, 6.0},
        ToneCase{{6, 0, 0, 0, 0, 0}, 105, 3.0}, ToneCase{{6, 0, 0, 0, 0, 0}, 150, 0.0},
        ToneCase{{6, 0, 0, 0, 0, 0}, 5000, 0.0},
        // g5 is reached at 15000 Hz over the 12600 Hz from 2400 Hz, and holds to 22050 Hz.
        ToneCase{{0, 0, 0, 0, 0, 6}, 2400, 0.0}, ToneCase{{0, 0, 0, 0, 0, 6}, 8700, 3.0},
        ToneCase{{0, 0, 0, 0, 0, 6}, 15000, 6.0}, ToneCase{{0, 0, 0, 0, 0, 6}, 20000, 6.0},
        // Between two bands: 550 Hz is a quarter of the way from 400 to 1000 Hz (linear in
        // Hz; a log-frequency curve would give about 2.6 dB).
        ToneCase{{0, 0, 10, -10, 0, 0}, 550, 5.0}, ToneCase{{0, 0, 10, -10, 0, 0}, 700, 0.0},
        ToneCase{{0, 0, 10, -10, 0, 0}, 1000, -10.0},
        ToneCase{{0, 0, 0, 0, 0, 0.5}, 11000, 0.5 * 8600.0 / 12600.0},
        // The DC bin takes g0; fractional and large gains are taken as they are.
        ToneCase{{-12, 0, 0, 0, 0, 0}, 0, -12.0}, ToneCase{{-100, 0, 0, 0, 0, 100}, 40, -100.0},
        ToneCase{{-100, 0, 0, 0, 0, 100}, 16000, 100.0}));

TEST(ApplyEq, OneSampleIsMultipliedByTheFactorOfG0) {
    const std::vector<double> x = {0.25};
    for (double g0 : {6.0, -20.0, 0.5}) {
        const std::vector<double> y = apply_eq(x, std::vector<double>{g0, 9, 9, 9, 9, 9});
        ASSERT_EQ(y.size(), 1u);
        EXPECT_NEAR(y[0], 0.25 * std::pow(10.0, g0 / 20.0), 1e-15);
    }
}

TEST(ApplyEq, AnyLengthMatchesTheDefiningSums) {
    const std::vector<double> gains = {4.5, -3, 7, -12, 2.2, -6};
    for (std::size_t n : {2u, 3u, 7u, 64u, 97u, 441u, 1009u, 2048u}) {
        const std::vector<double> x = noise(n, static_cast<unsigned>(n));
        const std::vector<double> y = apply_eq(x, gains);
        ASSERT_EQ(y.size(), n) << "length changed";
        EXPECT_LT(max_abs_diff(y, reference_eq(x, gains)), 1e-10) << "length " << n;
    }
}

TEST(ApplyEq, InPlaceMatchesAndFollowsChangingGainsAndLengths) {
    // Playback calls the in-place form frame after frame with gains the user is moving and
    // lengths that may change; every call must use its own gains and length.
    const std::vector<std::vector<double>> gains = {
        {6, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, -9}, {6, 0, 0, 0, 0, 0}, {1, 2, 3, 4, 5, 6}};
    for (std::size_t n : {8192u, 1000u, 8192u, 8191u}) {
        for (const auto& g : gains) {
            const std::vector<double> x = noise(n, static_cast<unsigned>(n + g[5] * 10));
            std::vector<double> y = x;
            apply_eq_inplace(y, g);
            const std::vector<double> fresh = eq_detail::eq_direct(x, g);
            EXPECT_LT(max_abs_diff(y, fresh), 1e-12) << "length " << n;
            EXPECT_LT(max_abs_diff(apply_eq(x, g), fresh), 1e-12);
        }
    }
}

// The planned equalizer of live playback gives what the whole-signal equalizer gives, frame
// after frame, while the gains change, return to earlier values and pass through all zero.
TEST(FrameEqualizer, EachFrameMatchesTheWholeSignalEqualizerAsGainsChange) {
    const std::vector<std::vector<double>> gains = {{6, 4, 0, -3, 2, -6}, {6, 4, 0, -3, 2, -6},
                                                    {0, 0, 0, 0, 0, 0},   {-20, 0, 0, 0, 0, 20},
                                                    {6, 4, 0, -3, 2, -6}, {0, 0, 0, 0.1, 0, 0}};
    for (std::size_t n : {8192u, 4095u, 1u}) {
        FrameEqualizer eq(n);
        ASSERT_EQ(eq.size(), n);
        for (std::size_t k = 0; k < gains.size(); ++k) {
            const std::vector<double> x = noise(n, static_cast<unsigned>(k + n));
            std::vector<double> y = x;
            eq.apply(y, gains[k]);
            const std::vector<double> expected =
                k == 2 ? x : eq_detail::eq_direct(x, gains[k]);  // all zero: untouched
            EXPECT_LT(max_abs_diff(y, expected), 1e-12) << "length " << n << ", frame " << k;
            if (k == 2) {
                EXPECT_EQ(y, x);
            }
        }
    }
}

// What the equalizer was not planned for is refused with an error and the frame is left alone.
TEST(FrameEqualizer, RefusesOtherLengthsAndGainCounts) {
    FrameEqualizer eq(64);
    const std::vector<double> six{3, 0, 0, 0, 0, 0}, five{3, 0, 0, 0, 0};
    std::vector<double> longer = noise(65, 1), right = noise(64, 2);
    const std::vector<double> longer_before = longer, right_before = right;
    EXPECT_THROW(eq.apply(longer, six), Error);
    EXPECT_THROW(eq.apply(right, five), Error);
    EXPECT_EQ(longer, longer_before);
    EXPECT_EQ(right, right_before);

    FrameEqualizer unplanned;
    EXPECT_EQ(unplanned.size(), 0u);
    EXPECT_THROW(unplanned.apply(right, six), Error);
    EXPECT_THROW(FrameEqualizer(0), Error);
    EXPECT_THROW(FrameEqualizer((1 << 16) + 1), Error);

    // Moved, the plans go with it.
    FrameEqualizer moved = std::move(eq);
    EXPECT_EQ(moved.size(), 64u);
    moved.apply(right, six);
    EXPECT_LT(max_abs_diff(right, eq_detail::eq_direct(right_before, six)), 1e-12);
}

TEST(ApplyEq, ChirpZMatchesTheExactLengthTransform) {
    // 65537 and 131071 are prime; 2 * 3 * 11939 has a large prime factor; 2^17 is smooth.
    // Only prime factors in the millions take the chirp-z path in apply_eq, but it must agree
    // with FFTW's exact-length transform on every length.
    struct Case {
        std::size_t n;
        bool chirp_z;
    };
    const Case cases[] = {{65537, false}, {131071, false}, {71634, false}, {131072, false}};
    const std::vector<double> gains = {8, -4, 3, -20, 5, 12};
    for (const Case& c : cases) {
        EXPECT_EQ(eq_detail::uses_chirp_z(c.n), c.chirp_z) << c.n;
        const std::vector<double> x = noise(c.n, 11);
        const std::vector<double> direct = eq_detail::eq_direct(x, gains);
        const std::vector<double> chirp = eq_detail::eq_chirp_z(x, gains);
        ASSERT_EQ(chirp.size(), c.n);
        EXPECT_LT(max_abs_diff(chirp, direct), 1e-9) << "length " << c.n;
        EXPECT_LT(max_abs_diff(apply_eq(x, gains), direct), 1e-9);
        std::vector<double> y = x;
        apply_eq_inplace(y, gains);
        EXPECT_LT(max_abs_diff(y, direct), 1e-9);
    }
    // A prime above a million goes the chirp-z way (its FFTW plan would cost seconds).
    EXPECT_FALSE(eq_detail::uses_chirp_z(15876000));
    EXPECT_FALSE(eq_detail::uses_chirp_z(1000003));
    const std::size_t big_prime = 1048583;
    ASSERT_TRUE(eq_detail::uses_chirp_z(big_prime));
    const std::vector<double> x = noise(big_prime, 12);
    EXPECT_EQ(apply_eq(x, gains), eq_detail::eq_chirp_z(x, gains));
}

TEST(EqDetail, LengthHelpers) {
    EXPECT_EQ(eq_detail::largest_prime_factor(1), 1u);
    EXPECT_EQ(eq_detail::largest_prime_factor(15876000), 7u);
    EXPECT_EQ(eq_detail::largest_prime_factor(65537), 65537u);
    EXPECT_EQ(eq_detail::largest_prime_factor(2 * 3 * 11939), 11939u);
    for (std::size_t n : {1u, 11u, 121u, 65537u, 71634u, 1000003u}) {
        const std::size_t m = eq_detail::fast_length(n);
        EXPECT_GE(m, n);
        EXPECT_LE(eq_detail::largest_prime_factor(m), 7u) << n;
        for (std::size_t k = n; k < m; ++k)
            ASSERT_GT(eq_detail::largest_prime_factor(k), 7u) << "a smaller fast length " << k;
    }
    EXPECT_EQ(eq_detail::fast_length(23814000), 23814000u);
}

TEST(ApplyEq, ThreadsEqualisingAtOnceGetTheSameResultsAsOne) {
    struct Job {
        std::vector<double> signal;
        std::vector<double> gains;
        std::vector<double> expected;
    };
    std::vector<Job> jobs;
    const std::size_t lengths[] = {8192, 8192, 1009, 65537, 100000, 4096};
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
        Job j;
        j.signal = noise(lengths[i], static_cast<unsigned>(i));
        j.gains = {double(i), -3, 2, 0, 5, -double(i)};
        j.expected = apply_eq(j.signal, j.gains);
        jobs.push_back(std::move(j));
    }
    std::vector<double> worst(jobs.size(), 0.0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < jobs.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                std::vector<double> y = apply_eq(jobs[t].signal, jobs[t].gains);
                std::vector<double> z = jobs[t].signal;
                apply_eq_inplace(z, jobs[t].gains);
                for (std::size_t i = 0; i < y.size(); ++i) {
                    worst[t] = std::max(worst[t], std::abs(y[i] - jobs[t].expected[i]));
                    worst[t] = std::max(worst[t], std::abs(z[i] - jobs[t].expected[i]));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (std::size_t t = 0; t < jobs.size(); ++t) EXPECT_LT(worst[t], 1e-12) << "job " << t;
}

TEST(EqDetail, CurveIsLinearInHzThroughTheBreakpoints) {
    const std::vector<double> g = {1, 2, 3, 4, 5, 6};
    struct Case {
        double f, db;
    };
    const Case cases[] = {{0, 1},     {59.9, 1}, {60, 1},     {105, 1.5}, {150, 2},
                          {275, 2.5}, {1000, 4}, {8700, 5.5}, {15000, 6}, {22050, 6}};
    for (const Case& c : cases) EXPECT_NEAR(eq_detail::curve_db(c.f, g), c.db, 1e-12) << c.f;
}

}  // namespace
}  // namespace dovrel
