// The live player block by block, the test being its audio thread, against fill_playback_block
// run by hand over the same mixes; then through a real PortAudio stream on ALSA's null device
// (this machine has no sound card).

#include "playback/live_player.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "tests/support/null_alsa.hpp"

namespace dovrel {
namespace {

// Before anything asks for HAS_SD.
const bool null_alsa_ready = test::use_null_alsa_device();

constexpr std::size_t HOP = PLAYBACK_CHUNK;

std::shared_ptr<const Mix> mix_of(std::size_t n, float (*at)(std::size_t)) {
    auto mix = std::make_shared<Mix>();
    mix->samples.resize(n);
    for (std::size_t i = 0; i < n; ++i) mix->samples[i] = at(i);
    return mix;
}

float ramp(std::size_t i) {
    return static_cast<float>(i % 1000) / 1000.0f - 0.5f;
}
float low(std::size_t) {
    return -0.5f;
}
float sine(std::size_t i) {
    return static_cast<float>(0.4 * std::sin(0.05 * static_cast<double>(i)));
}

// fill_playback_block by hand: the blocks a player must write for a sequence of mixes and gains.
struct HandPlayer {
    std::size_t position = 0;
    std::vector<float> tail = std::vector<float>(HOP, 0.0f);
    std::vector<float> hann = periodic_hann();
    PlaybackScratch scratch;

    std::vector<float> block(const Mix& mix, std::span<const double> gains, bool& last) {
        std::vector<float> out(HOP);
        last = fill_playback_block(out, &mix.samples, position, tail, hann, gains, scratch);
        return out;
    }
};

std::vector<float> next_block(LivePlayer& player, bool& last) {
    std::vector<float> out(HOP);
    last = player.fill(out);
    return out;
}

// Swapped at block 3, the new mix plays on from sample 3 * HOP, the old mix's last frame
// fading out under it; gains set and cleared take effect from the next block.
TEST(LivePlayer, BlocksEqualTheHandComputedOnesThroughSwapsAndGainChanges) {
    const auto first = mix_of(40 * HOP, ramp);
    const auto second = mix_of(40 * HOP, sine);
    const EqBandGains boost = {6, 4, 0, 0, 0, 0};
    struct Step {
        const Mix* mix;
        std::optional<EqBandGains> gains;
    };
    const Step steps[] = {{first.get(), {}},     {first.get(), {}},    {first.get(), boost},
                          {second.get(), boost}, {second.get(), {}},   {second.get(), {}},
                          {first.get(), {}},     {first.get(), boost}, {first.get(), boost}};
    LivePlayer player;
    HandPlayer hand;
    const Mix* current = nullptr;
    for (std::size_t k = 0; k < std::size(steps); ++k) {
        SCOPED_TRACE(k);
        const Step& s = steps[k];
        if (s.mix != current) player.swap(s.mix == first.get() ? first : second);
        current = s.mix;
        player.set_gains(s.gains);
        bool last = false, hand_last = false;
        const std::vector<float> got = next_block(player, last);
        const std::vector<float> want = hand.block(
            *s.mix, s.gains ? std::span<const double>(*s.gains) : std::span<const double>(),
            hand_last);
        EXPECT_EQ(got, want);
        EXPECT_EQ(last, hand_last);
        EXPECT_EQ(player.position(), (k + 1) * HOP);
    }
}

// Two blocks after a swap without gains, the output is the new mix itself: the halves of the
// window sum to one.
TEST(LivePlayer, ASwapPlaysTheNewMixFromTheSamePosition) {
    LivePlayer player;
    player.swap(mix_of(20 * HOP, ramp));
    bool last = false;
    for (int k = 0; k < 5; ++k) next_block(player, last);
    ASSERT_EQ(player.position(), 5 * HOP);
    player.swap(mix_of(20 * HOP, low));
    EXPECT_EQ(player.position(), 5 * HOP);
    next_block(player, last);
    const std::vector<float> settled = next_block(player, last);
    for (float x : settled) ASSERT_NEAR(x, -0.5f, 1e-6f);
    EXPECT_FALSE(last);
}

// A swap at another tempo goes on from the same beat: the block that first reads the new mix
// starts at position * bpm_old / bpm_new, with the old mix's last frame fading out under it as
// in any swap. Swaps that come before a block folds their ratios; a seek drops them.
TEST(LivePlayer, ASwapAtAnotherTempoGoesOnFromTheSameBeat) {
    struct Case {
        const char* what;
        std::vector<double> ratios;  // one swap for each, before the same block
        bool seek_after = false;     // a seek to 2 * HOP after the swaps
        std::size_t expected_start;  // where the block after the swaps starts
    };
    const std::size_t at = 10 * HOP;
    const Case cases[] = {
        {"90 to 100 BPM", {0.9}, false, static_cast<std::size_t>(std::llround(at * 0.9))},
        {"90 to 45 BPM", {2.0}, false, 2 * at},
        {"same tempo", {1.0}, false, at},
        {"90 to 100 to 120 unheard", {0.9, 100.0 / 120.0}, false,
         static_cast<std::size_t>(std::llround(at * 0.9 * (100.0 / 120.0)))},
        {"a seek after the swap", {0.5}, true, 2 * HOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LivePlayer player;
        HandPlayer hand;
        const auto first = mix_of(60 * HOP, ramp);
        player.swap(first);
        bool last = false, hand_last = false;
        for (int k = 0; k < 10; ++k) {
            EXPECT_EQ(next_block(player, last), hand.block(*first, {}, hand_last));
        }
        ASSERT_EQ(player.position(), at);
        std::shared_ptr<const Mix> next;
        for (double ratio : c.ratios) {
            next = mix_of(60 * HOP, sine);
            player.swap(next, ratio);
        }
        if (c.seek_after) player.seek(2 * HOP);
        // The player is not started: a seek moves it, as it would a stopped one.
        hand.position = c.expected_start;
        const std::vector<float> got = next_block(player, last);
        if (!c.seek_after) {
            EXPECT_EQ(got, hand.block(*next, {}, hand_last));
        }
        EXPECT_EQ(player.position(), c.expected_start + HOP);
        // Later blocks go on from there, unscaled.
        next_block(player, last);
        EXPECT_EQ(player.position(), c.expected_start + 2 * HOP);
    }
}

// At the end of the mix: without looping the stream ends, with looping the position starts over
// and the stream goes on; a mix replaced by a shorter one past the position ends or starts over
// in the same way; no mix ends at once.
TEST(LivePlayer, TheEndOfTheMixEndsTheStreamOrStartsItOverWhenLooping) {
    struct Case {
        const char* what;
        bool looping;
        std::size_t shorter_at;  // blocks after which a mix of one block replaces it (0: never)
    };
    const Case cases[] = {{"plain end", false, 0},
                          {"looping end", true, 0},
                          {"shorter mix", false, 4},
                          {"shorter mix, looping", true, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LivePlayer player;
        player.set_looping(c.looping);
        player.swap(mix_of(6 * HOP + 100, ramp));
        bool last = false;
        std::size_t blocks = 0;
        std::size_t highest = 0;
        while (!last && blocks < 20) {
            if (c.shorter_at != 0 && blocks == c.shorter_at) player.swap(mix_of(HOP, ramp));
            next_block(player, last);
            ++blocks;
            highest = std::max(highest, player.position());
            if (c.looping && player.position() == 0) break;
        }
        if (c.looping) {
            EXPECT_FALSE(last);
            EXPECT_EQ(player.position(), 0u);
        } else {
            EXPECT_TRUE(last);
        }
        EXPECT_EQ(blocks, c.shorter_at != 0 ? c.shorter_at + 1 : 6u);
        EXPECT_GT(highest, 0u);
    }
    LivePlayer silent;
    std::vector<float> block(HOP, 1.0f);
    EXPECT_TRUE(silent.fill(block));
    EXPECT_EQ(block, std::vector<float>(HOP, 0.0f));
}

TEST(LivePlayer, SeekMovesAStoppedPlayer) {
    LivePlayer player;
    player.swap(mix_of(20 * HOP, ramp));
    player.seek(7 * HOP);
    EXPECT_EQ(player.position(), 7 * HOP);
    bool last = false;
    next_block(player, last);
    EXPECT_EQ(player.position(), 8 * HOP);
}

bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A real stream: it plays (in a loop, since the null device takes blocks as fast as they come),
// goes on through a swap, holds its position when stopped, and plays out to the end and ends
// without looping; a start after the end opens a new stream.
TEST(LivePlayer, PlaysThroughARealStream) {
    EXPECT_EQ(LivePlayer::available(), test::live_playback_expected(null_alsa_ready));
    LivePlayer player;
    player.swap(mix_of(200 * HOP, ramp));
    if (!LivePlayer::available()) {
        EXPECT_THROW(player.start(), Error);
        EXPECT_FALSE(player.playing());
        return;
    }
    player.set_looping(true);
    player.start();
    EXPECT_TRUE(player.playing());
    ASSERT_TRUE(wait_for([&] { return player.position() >= 10 * HOP; }));
    player.swap(mix_of(200 * HOP, sine));
    const std::size_t after_swap = player.position();
    ASSERT_TRUE(wait_for([&] { return player.position() != after_swap; }));
    EXPECT_TRUE(player.playing());
    player.stop();
    EXPECT_FALSE(player.playing());
    // A stopped player takes a seek (one that plays ignores it), and no block moves it on.
    const std::size_t stopped_at = player.position();
    player.seek(stopped_at + HOP);
    EXPECT_EQ(player.position(), stopped_at + HOP);
    player.seek(stopped_at);

    player.set_looping(false);
    player.start();
    ASSERT_TRUE(wait_for([&] { return !player.playing(); }));
    EXPECT_EQ(player.position(), 200 * HOP);
    player.seek(0);
    player.start();
    EXPECT_TRUE(wait_for([&] { return !player.playing(); }));
    EXPECT_EQ(player.position(), 200 * HOP);
}

}  // namespace
}  // namespace dovrel
