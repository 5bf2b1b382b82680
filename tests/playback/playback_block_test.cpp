// The live-playback block computation, driven block by block without an audio device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "common/constants.hpp"
#include "dsp/eq.hpp"
#include "playback/playback_block.hpp"

namespace dovrel {
namespace {

constexpr std::size_t HOP = PLAYBACK_CHUNK;

// A playback from position 0 with an empty tail, as Play sets it up.
struct Player {
    std::vector<float> hann = periodic_hann();
    std::size_t pos = 0;
    std::vector<float> tail = std::vector<float>(HOP, 0.0f);
    PlaybackScratch scratch;

    // Runs one block; returns its samples and whether the stream ends after it.
    std::pair<std::vector<float>, bool> block(const std::vector<float>* mix,
                                              const EqGains* gains = nullptr) {
        std::vector<float> out(HOP, 123.0f);  // garbage the block must overwrite
        const std::span<const double> g =
            gains ? std::span<const double>(*gains) : std::span<const double>();
        const bool last = fill_playback_block(out, mix, pos, tail, hann, g, scratch);
        return {out, last};
    }

    // Plays to the end; returns every block concatenated and the number of blocks.
    std::pair<std::vector<float>, int> play_all(const std::vector<float>& mix,
                                                const EqGains* gains = nullptr) {
        std::vector<float> all;
        for (int n = 1; n < 10000; ++n) {
            auto [out, last] = block(&mix, gains);
            all.insert(all.end(), out.begin(), out.end());
            if (last) return {all, n};
        }
        ADD_FAILURE() << "stream never ended";
        return {all, -1};
    }
};

std::vector<float> ramp_noise(std::size_t n) {
    // Deterministic, non-periodic content so that misplaced samples show.
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<float>(0.6 * std::sin(0.001 * i * i / 97.0) + 0.3 * std::sin(0.37 * i));
    }
    return x;
}

std::vector<float> sine(std::size_t n, double hz, double amp) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * hz * i / SAMPLE_RATE));
    }
    return x;
}

double rms(const float* x, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += double(x[i]) * x[i];
    return std::sqrt(s / static_cast<double>(n));
}

TEST(PlaybackWindow, IsPeriodicHannWhoseHalvesSumToOne) {
    const std::vector<float> w = periodic_hann();
    ASSERT_EQ(w.size(), 2 * HOP);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_FLOAT_EQ(w[HOP], 1.0f);
    EXPECT_FLOAT_EQ(w[HOP / 2], 0.5f);
    EXPECT_NEAR(w[1], 0.5 * (1 - std::cos(2 * std::numbers::pi / 8192.0)), 1e-9);
    for (std::size_t k = 0; k < HOP; ++k) {
        ASSERT_NEAR(w[k] + w[k + HOP], 1.0f, 1e-6f) << "at " << k;
        // Periodic, not symmetric: w[k] == w[N - k].
        if (k > 0) {
            ASSERT_FLOAT_EQ(w[k], w[2 * HOP - k]) << "at " << k;
        }
    }
}

struct LengthCase {
    std::size_t mix_len;
    int blocks;          // blocks written before the stream ends
    std::size_t played;  // samples of the mix heard (the rest is cut off or never reached)
};

class PlaybackLength : public ::testing::TestWithParam<LengthCase> {};

// Without gains the first block rises under the window, every later block reproduces the mix,
// and the stream ends after the block in which the frame ran short.
TEST_P(PlaybackLength, ReproducesMixAfterFirstBlockAndEndsAfterShortFrame) {
    const LengthCase c = GetParam();
    const std::vector<float> mix = ramp_noise(c.mix_len);
    Player p;
    auto [out, blocks] = p.play_all(mix);
    ASSERT_EQ(blocks, c.blocks);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(blocks) * HOP);

    for (std::size_t i = 0; i < out.size(); ++i) {
        float expected = 0.0f;
        if (i < c.played) expected = i < HOP ? mix[i] * p.hann[i] : mix[i];
        ASSERT_NEAR(out[i], expected, 2e-6f) << "sample " << i;
    }
    EXPECT_EQ(p.pos, static_cast<std::size_t>(blocks) * HOP);
}

INSTANTIATE_TEST_SUITE_P(
    MixLengths, PlaybackLength,
    ::testing::Values(LengthCase{10 * HOP, 10, 10 * HOP},        // ten whole blocks
                      LengthCase{10 * HOP + 100, 10, 10 * HOP},  // the last 100 are not played
                      LengthCase{1000, 1, 1000},                 // one block: whole, rising
                      LengthCase{2 * HOP, 2, 2 * HOP},           // one full frame, then a half
                      LengthCase{2 * HOP + 1, 2, 2 * HOP},
                      LengthCase{0, 1, 0}),  // an empty mix: one silent block
    [](const ::testing::TestParamInfo<LengthCase>& info) {
        return "Samples" + std::to_string(info.param.mix_len);
    });

TEST(PlaybackBlock, NoMixHeldGivesSilenceAndEnds) {
    Player p;
    auto [out, last] = p.block(nullptr);
    EXPECT_TRUE(last);
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

// Buffers or plans made for another block size are never resized or planned on the audio
// thread: such a block is silent and ends the stream, with or without gains.
TEST(PlaybackBlock, BlockSizesTheStateWasNotMadeForAreSilentAndEnd) {
    struct Case {
        const char* what;
        std::size_t hop, tail, hann, planned;
    };
    const Case cases[] = {
        {"half-size block", HOP / 2, HOP / 2, 2 * HOP, 2 * HOP},
        {"tail of another size", HOP, HOP - 1, 2 * HOP, 2 * HOP},
        {"window of another size", HOP, HOP, HOP, 2 * HOP},
        {"equalizer planned for another frame", HOP, HOP, 2 * HOP, HOP},
        {"equalizer not planned", HOP, HOP, 2 * HOP, 0},
        {"empty block", 0, 0, 0, 2 * HOP},
    };
    const std::vector<float> mix = ramp_noise(6 * HOP);
    const EqGains gains{6, 4, 0, -3, 2, -6};
    for (const Case& c : cases) {
        for (const bool with_gains : {false, true}) {
            PlaybackScratch scratch;
            scratch.eq = c.planned > 0 ? FrameEqualizer(c.planned) : FrameEqualizer();
            std::vector<float> out(c.hop, 123.0f), tail(c.tail, 0.0f);
            const std::vector<float> hann = periodic_hann(c.hann);
            std::size_t pos = HOP;
            const bool last = fill_playback_block(
                out, &mix, pos, tail, hann,
                with_gains ? std::span<const double>(gains) : std::span<const double>(), scratch);
            EXPECT_TRUE(last) << c.what;
            for (float v : out) ASSERT_EQ(v, 0.0f) << c.what;
        }
    }
}

// All-zero gains and absent gains (no gains in force: an empty span) both play the frame as it
// is.
TEST(PlaybackBlock, ZeroOrAbsentGainsLeaveTheMixUnequalised) {
    const std::vector<float> mix = ramp_noise(6 * HOP + 300);
    const EqGains zeros{};
    Player none, zero;
    auto [a, na] = none.play_all(mix, nullptr);
    auto [b, nb] = zero.play_all(mix, &zeros);
    ASSERT_EQ(na, nb);
    EXPECT_EQ(a, b);
}

TEST(PlaybackBlock, GainsActiveOnlyWhenPresentAndNotAllZero) {
    const EqGains zeros{}, one_set{0, 0, 0, 0.1, 0, 0};
    const std::vector<double> empty;
    EXPECT_FALSE(gains_active({}));
    EXPECT_FALSE(gains_active(zeros));
    EXPECT_FALSE(gains_active(empty));
    EXPECT_TRUE(gains_active(one_set));
}

// Each frame is equalised by itself and the frames are overlap-added: the result equals windowing
// and equalising every frame with the whole-signal equalizer.
TEST(PlaybackBlock, GainsEqualiseEachWindowedFrameAndOverlapAdd) {
    const std::vector<float> mix = ramp_noise(5 * HOP + 1234);
    const EqGains gains{6, 4, 0, -3, 2, -6};
    Player p;
    auto [out, blocks] = p.play_all(mix, &gains);
    ASSERT_EQ(blocks, 5);

    const std::vector<float> w = periodic_hann();
    std::vector<double> expected((blocks + 1) * HOP, 0.0);
    for (int k = 0; k < blocks; ++k) {
        std::vector<double> frame(2 * HOP, 0.0);
        for (std::size_t i = 0; i < 2 * HOP && k * HOP + i < mix.size(); ++i) {
            frame[i] = static_cast<double>(mix[k * HOP + i] * w[i]);
        }
        const std::vector<double> eq = apply_eq(frame, gains);
        for (std::size_t i = 0; i < 2 * HOP; ++i) expected[k * HOP + i] += eq[i];
    }
    double max_err = 0.0, max_diff_from_dry = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        max_err = std::max(max_err, std::abs(out[i] - expected[i]));
        if (i >= HOP && i < 5 * HOP) {
            max_diff_from_dry = std::max(max_diff_from_dry, double(std::abs(out[i] - mix[i])));
        }
    }
    EXPECT_LT(max_err, 1e-4);
    EXPECT_GT(max_diff_from_dry, 0.05);  // the gains did change the sound
}

// A boost of the band that holds a tone raises the tone by about that much; a band far away does
// nothing to it.
TEST(PlaybackBlock, BandGainScalesAToneInThatBand) {
    const std::vector<float> mix = sine(12 * HOP, 1000.0, 0.05);
    struct Case {
        EqGains gains;
        double expected_ratio;
    };
    const Case cases[] = {
        {{0, 0, 0, 20, 0, 0}, 10.0},
        {{0, 0, 0, -20, 0, 0}, 0.1},
        {{0, 0, 0, 6, 0, 0}, std::pow(10.0, 6.0 / 20.0)},
    };
    for (const Case& c : cases) {
        Player p;
        auto [out, blocks] = p.play_all(mix, &c.gains);
        ASSERT_EQ(blocks, 12);
        // Steady-state blocks only: skip the rising first block and the cut-off last one.
        const double ratio =
            rms(out.data() + 2 * HOP, 8 * HOP) / rms(mix.data() + 2 * HOP, 8 * HOP);
        EXPECT_NEAR(ratio, c.expected_ratio, 0.1 * c.expected_ratio) << "gain " << c.gains[3];
    }
}

// Switching the gains off while playing takes effect from the next block, spread over one block.
TEST(PlaybackBlock, GainsSwitchedOffTakeEffectFromTheNextBlock) {
    const std::vector<float> mix = ramp_noise(8 * HOP);
    const EqGains gains{-20, -20, -20, -20, -20, -20};
    Player p;
    for (int k = 0; k < 3; ++k) p.block(&mix, &gains);
    auto [mixed, l1] = p.block(&mix, nullptr);  // tail still equalised, new frame dry
    auto [dry, l2] = p.block(&mix, nullptr);
    ASSERT_FALSE(l1);
    ASSERT_FALSE(l2);
    double diff_mixed = 0.0;
    for (std::size_t i = 0; i < HOP; ++i) {
        ASSERT_NEAR(dry[i], mix[4 * HOP + i], 2e-6f);
        diff_mixed = std::max(diff_mixed, double(std::abs(mixed[i] - mix[3 * HOP + i])));
    }
    EXPECT_GT(diff_mixed, 0.01);
}

// The mix is read afresh each block: a mix replaced between blocks takes over at the same
// position, and the stream ends when the new one ends.
TEST(PlaybackBlock, ReplacedMixTakesOverAtTheSamePosition) {
    const std::vector<float> a(20 * HOP, 0.5f);
    const std::vector<float> b(5 * HOP + 10, -0.25f);
    Player p;
    for (int k = 0; k < 3; ++k) ASSERT_FALSE(p.block(&a).second);
    auto [joint, l1] = p.block(&b);  // tail of a's frame plus the head of b's frame
    ASSERT_FALSE(l1);
    for (std::size_t i = 0; i < HOP; ++i) {
        ASSERT_NEAR(joint[i], 0.5f * p.hann[HOP + i] - 0.25f * p.hann[i], 1e-6f);
    }
    auto [next, l2] = p.block(&b);
    ASSERT_TRUE(l2);  // position 4 * HOP: only HOP + 10 samples of b are left
    for (float v : next) ASSERT_NEAR(v, -0.25f, 1e-6f);

    // A replacement shorter than the position reached: silence from the old tail, then the end.
    Player q;
    for (int k = 0; k < 5; ++k) q.block(&a);
    const std::vector<float> tiny(100, 0.9f);
    auto [fade, last] = q.block(&tiny);
    EXPECT_TRUE(last);
    for (std::size_t i = 0; i < HOP; ++i) ASSERT_NEAR(fade[i], 0.5f * q.hann[HOP + i], 1e-6f);
}

}  // namespace
}  // namespace dovrel

namespace dovrel {
namespace {

// Swapping the mix while it plays (a live edit, a batch song): the frame after the swap is
// windowed in while the tail of the old one is windowed out, so the two are crossfaded over a
// block. The largest step at the swap is no larger than the largest step inside either mix,
// for a new mix that equals the old one, that differs in level, or that is another tone.
TEST(PlaybackBlock, ASwappedMixIsCrossfadedWithoutAStepOfItsOwn) {
    constexpr std::size_t N = 16 * PLAYBACK_CHUNK;
    auto tone = [](double hz, float level) {
        std::vector<float> m(N);
        for (std::size_t i = 0; i < N; ++i)
            m[i] = level * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / 44100.0));
        return m;
    };
    auto max_step = [](const std::vector<float>& x, std::size_t from, std::size_t to) {
        float m = 0;
        for (std::size_t i = from + 1; i < to; ++i) m = std::max(m, std::abs(x[i] - x[i - 1]));
        return m;
    };
    const std::vector<float> old_mix = tone(220, 0.5f);
    struct Case {
        const char* name;
        std::vector<float> new_mix;
    };
    const std::vector<double> no_gains;
    for (const Case& c : {Case{"same", old_mix}, Case{"louder", tone(220, 0.9f)},
                          Case{"another tone", tone(330, 0.7f)}}) {
        SCOPED_TRACE(c.name);
        PlaybackScratch scratch;
        const std::vector<float> hann = periodic_hann();
        std::vector<float> tail(PLAYBACK_CHUNK, 0.0f), out;
        std::size_t pos = 0;
        constexpr int SWAP_AT = 6;  // blocks played from the old mix
        for (int k = 0; k < 12; ++k) {
            std::vector<float> block(PLAYBACK_CHUNK);
            fill_playback_block(block, k < SWAP_AT ? &old_mix : &c.new_mix, pos, tail, hann,
                                no_gains, scratch);
            out.insert(out.end(), block.begin(), block.end());
        }
        // Past the first block (which fades in from silence), what the listener hears moves no
        // faster than the music itself.
        const float music = std::max(max_step(old_mix, 0, N), max_step(c.new_mix, 0, N));
        const std::size_t swap = SWAP_AT * PLAYBACK_CHUNK;
        EXPECT_LE(max_step(out, swap - PLAYBACK_CHUNK, swap + 2 * PLAYBACK_CHUNK), music * 1.0001f);
        if (c.new_mix == old_mix) {
            for (std::size_t i = PLAYBACK_CHUNK; i < out.size(); ++i)
                ASSERT_NEAR(out[i], old_mix[i], 1e-6f) << i;
        }
    }
}

}  // namespace
}  // namespace dovrel
