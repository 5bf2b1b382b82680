// The live player block by block, the test being its audio thread, against fill_playback_block
// run by hand over the same mixes; then through a real PortAudio stream on ALSA's null device
// (this machine has no sound card).

#include "playback/live_player.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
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

std::vector<float> next_block(LivePlayer& player, bool& last, std::size_t size = HOP) {
    std::vector<float> out(size, 123.0f);  // garbage the block must overwrite
    last = player.fill(out);
    return out;
}

// What a player writes over `total` samples in pieces of `piece`, with `before(served)` run
// before each piece; stops at the end of the stream.
std::vector<float> play_in_pieces(LivePlayer& player, std::size_t total, std::size_t piece,
                                  const std::function<void(std::size_t)>& before = {},
                                  bool* ended = nullptr) {
    std::vector<float> all;
    bool last = false;
    while (all.size() < total && !last) {
        if (before) before(all.size());
        const std::vector<float> got =
            next_block(player, last, std::min(piece, total - all.size()));
        all.insert(all.end(), got.begin(), got.end());
    }
    if (ended != nullptr) *ended = last;
    return all;
}

// Without a change of mix, the hops are the blocks fill_playback_block computes, whatever the
// size of the pieces the device asks for: gains set and cleared take effect from the next hop.
TEST(LivePlayer, HopsEqualTheHandComputedBlocksInPiecesOfAnySize) {
    const auto mix = mix_of(9 * HOP + 300, ramp);
    const EqGains boost = {6, 4, 0, 0, 0, 0};
    const std::optional<EqGains> gains_of_hop[] = {{}, {}, boost, boost, {}, {}, boost, {}, {}, {}};
    HandPlayer hand;
    std::vector<float> want;
    bool hand_last = false;
    for (const auto& g : gains_of_hop) {
        const std::vector<float> b = hand.block(
            *mix, g ? std::span<const double>(*g) : std::span<const double>(), hand_last);
        want.insert(want.end(), b.begin(), b.end());
        if (hand_last) break;
    }
    ASSERT_TRUE(hand_last);
    for (const std::size_t piece :
         {HOP, std::size_t{256}, std::size_t{1}, std::size_t{1000}, std::size_t{3 * HOP + 5}}) {
        SCOPED_TRACE(piece);
        LivePlayer player;
        player.swap(mix);
        bool ended = false;
        // The gains of a hop are read when its first sample is needed: set before the piece
        // that holds it.
        const std::vector<float> got = play_in_pieces(
            player, 40 * HOP, piece,
            [&](std::size_t served) {
                const std::size_t h = (served + HOP - 1) / HOP;
                if (h * HOP < served + piece && h < std::size(gains_of_hop))
                    player.set_gains(gains_of_hop[h]);
            },
            &ended);
        EXPECT_TRUE(ended);
        ASSERT_GE(got.size(), want.size());
        if (piece <= HOP) {
            EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + want.size()), want);
        }
        // Past the last hop the block is silent.
        for (std::size_t i = want.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f) << i;
        EXPECT_EQ(player.position(), want.size());
    }
}

// The largest difference between neighbouring samples.
float largest_step(std::span<const float> x) {
    float step = 0.0f;
    for (std::size_t i = 1; i < x.size(); ++i) step = std::max(step, std::abs(x[i] - x[i - 1]));
    return step;
}

float old_song(std::size_t i) {
    const double t = static_cast<double>(i);
    return static_cast<float>(0.3 * std::sin(0.01 * t) + 0.2 * std::sin(1.3 * t));
}
float new_song(std::size_t i) {
    const double t = static_cast<double>(i);
    return static_cast<float>(-0.3 * std::sin(0.01 * t) + 0.2 * std::sin(1.7 * t + 1.0));
}

// A swap is heard from the next device block: the output crossfades linearly over SWAP_FADE
// samples from the old mix to the new one at the same sample, then is the new mix itself.
TEST(LivePlayer, ASwapCrossfadesWithinTheNextBlock) {
    for (const std::size_t swap_at : {5 * HOP, 5 * HOP + 1000, 6 * HOP - 100}) {
        SCOPED_TRACE(swap_at);
        LivePlayer player;
        const auto first = mix_of(40 * HOP, old_song);
        const auto second = mix_of(40 * HOP, new_song);
        player.swap(first);
        const std::vector<float> got = play_in_pieces(player, 10 * HOP, 100, [&](std::size_t at) {
            if (at == swap_at / 100 * 100) player.swap(second);
        });
        const std::size_t from = swap_at / 100 * 100;
        for (std::size_t i = HOP; i < got.size(); ++i) {
            float want = i < from ? first->samples[i] : second->samples[i];
            if (i >= from && i < from + SWAP_FADE) {
                const float c = static_cast<float>(i - from + 1) / (SWAP_FADE + 1);
                want = first->samples[i] + c * (second->samples[i] - first->samples[i]);
            }
            ASSERT_NEAR(got[i], want, 2e-6f) << i;
        }
    }
}

// A swap at another tempo goes on from the same beat: the block that first reads the new mix
// starts at position * bpm_old / bpm_new. Swaps that come before a block folds their ratios; a
// seek drops them.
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
        {"90 to 100 to 120 unheard",
         {0.9, 100.0 / 120.0},
         false,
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
        const std::vector<float> got = next_block(player, last);
        // Past the fade (or from the start of a seek's silent rise on), the new mix at its place.
        const std::size_t from = c.seek_after ? HOP : SWAP_FADE;
        for (std::size_t i = from; i < HOP; ++i)
            ASSERT_NEAR(got[i], next->samples[c.expected_start + i], 2e-6f) << i;
        EXPECT_EQ(player.position(), c.expected_start + HOP);
        // Later blocks go on from there, unscaled.
        next_block(player, last);
        EXPECT_EQ(player.position(), c.expected_start + 2 * HOP);
    }
}

// The patch a playhead-first render hands over, and the swap to the full mix behind it: played
// in its stretch, faded in and out, and every change crossfaded, so that no step between
// neighbouring samples is larger than the largest inside either mix (a cut would step by up to
// the two mixes' difference, about 1).
TEST(LivePlayer, PatchesAndSwapsStepNoFurtherThanEitherMix) {
    const auto base = mix_of(30 * HOP, old_song);
    const auto next = mix_of(30 * HOP, new_song);
    const float bound = std::max(largest_step(base->samples), largest_step(next->samples));
    auto patch_of = [&](std::size_t start, std::size_t length,
                        std::shared_ptr<const Mix> of = nullptr) {
        auto p = std::make_shared<MixPatch>();
        p->base = of ? of : base;
        p->start = start;
        p->samples.assign(next->samples.begin() + static_cast<std::ptrdiff_t>(start),
                          next->samples.begin() + static_cast<std::ptrdiff_t>(start + length));
        return std::shared_ptr<const MixPatch>(p);
    };
    struct Action {
        std::size_t at;  // output sample before whose block it happens
        enum { Patch, Clear, Swap } what;
        std::size_t start = 0, length = 0;
    };
    struct Case {
        const char* what;
        std::vector<Action> actions;
        std::size_t piece;
        // Expected source at sample i (before the output-side fades): 'b' base, 'n' next.
        std::function<char(std::size_t)> plays;
    };
    const std::size_t P = 8 * HOP;  // where the stretch starts
    const std::size_t L = 3 * HOP;  // and its length
    auto inside = [&](std::size_t i) { return i >= P && i < P + L ? 'n' : 'b'; };
    // Each action falls on a piece boundary: it is heard from that piece on.
    const Case cases[] = {
        {"patch ahead of the playhead: entered and left",
         {{2 * HOP, Action::Patch, P, L}},
         256,
         inside},
        {"patch arriving with the playhead inside it",
         {{P + HOP + 768, Action::Patch, P, L}},
         256,
         [&](std::size_t i) { return i >= P + HOP + 768 && i < P + L ? 'n' : 'b'; }},
        {"patch extended forward while it plays",
         {{2 * HOP, Action::Patch, P, L}, {P + HOP, Action::Patch, P, 2 * L}},
         128,
         [&](std::size_t i) { return i >= P && i < P + 2 * L ? 'n' : 'b'; }},
        {"patch cleared while it plays",
         {{2 * HOP, Action::Patch, P, L}, {P + HOP + 64, Action::Clear}},
         64,
         [&](std::size_t i) { return i >= P && i < P + HOP + 64 ? 'n' : 'b'; }},
        {"full mix swapped in while the patch plays",
         {{2 * HOP, Action::Patch, P, L}, {P + HOP + 512, Action::Swap}},
         512,
         [&](std::size_t i) { return i >= P ? 'n' : 'b'; }},
        {"swap mid-hop without a patch",
         {{190 * 111, Action::Swap}},
         111,
         [&](std::size_t i) { return i >= 190 * 111 ? 'n' : 'b'; }},
        {"swap at a hop boundary",
         {{5 * HOP, Action::Swap}},
         HOP,
         [&](std::size_t i) { return i >= 5 * HOP ? 'n' : 'b'; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LivePlayer player;
        player.swap(base);
        std::size_t next_action = 0;
        const std::vector<float> got =
            play_in_pieces(player, 20 * HOP, c.piece, [&](std::size_t served) {
                while (next_action < c.actions.size() && c.actions[next_action].at <= served) {
                    const Action& a = c.actions[next_action++];
                    if (a.what == Action::Patch) player.patch(patch_of(a.start, a.length));
                    if (a.what == Action::Clear) player.patch(nullptr);
                    if (a.what == Action::Swap) player.swap(next);
                }
            });
        ASSERT_EQ(next_action, c.actions.size());
        // The first hop rises from silence; from the second on the output is the source.
        const std::span<const float> heard(got.begin() + HOP, got.end());
        EXPECT_LE(largest_step(heard), bound);
        // Away from the fades, each sample is the mix the case expects there. A patch fades in
        // after its start and out before its end, a change after it: a sample is settled when
        // the expectation holds SWAP_FADE samples either side.
        std::vector<std::size_t> changes;
        for (std::size_t i = 1; i < got.size() + SWAP_FADE; ++i)
            if (c.plays(i) != c.plays(i - 1)) changes.push_back(i);
        for (std::size_t i = HOP + SWAP_FADE; i < got.size(); ++i) {
            const char now = c.plays(i);
            const bool settled = std::none_of(changes.begin(), changes.end(), [&](std::size_t at) {
                return at + SWAP_FADE >= i && at <= i + SWAP_FADE;
            });
            if (!settled) continue;
            const float want = now == 'n' ? next->samples[i] : base->samples[i];
            ASSERT_NEAR(got[i], want, 2e-6f) << i;
        }
    }
    // A patch for a mix that is not playing plays nothing.
    LivePlayer player;
    player.swap(base);
    player.patch(patch_of(0, 10 * HOP, next));
    const std::vector<float> got = play_in_pieces(player, 4 * HOP, 256);
    for (std::size_t i = HOP; i < got.size(); ++i) ASSERT_NEAR(got[i], base->samples[i], 2e-6f);
    EXPECT_TRUE(player.patch());
    player.swap(next);
    EXPECT_FALSE(player.patch()) << "a swap clears the patch";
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

// A seek moves a stopped player at once and a playing one at its next block, where the hop
// rises from silence as at a start; the playhead is the first sample of the block written last.
// Changes that keep coming while the last hop plays (a batch saving song after song) do not carry
// the stream on past where that hop ends; a shorter mix swapped in past its end makes the next
// hop the last, an empty one in which the old mix fades out.
TEST(LivePlayer, ChangesInTheLastHopEndTheStreamWhereItWouldHaveEnded) {
    for (const bool shorter : {false, true}) {
        SCOPED_TRACE(shorter ? "a shorter mix" : "the same length");
        LivePlayer player;
        player.swap(mix_of(6 * HOP + 100, ramp));
        bool ended = false;
        const std::vector<float> got = play_in_pieces(
            player, 20 * HOP, 128,
            [&](std::size_t served) {
                if (served >= 4 * HOP + 1000)
                    player.swap(mix_of(shorter ? 2 * HOP : 6 * HOP + 100, sine));
            },
            &ended);
        EXPECT_TRUE(ended);
        // The hop at 5 * HOP is the last: its frame runs past the end.
        const std::size_t first_swap = (4 * HOP + 1000 + 127) / 128 * 128;
        if (shorter) {
            EXPECT_EQ(player.position(), first_swap + HOP);
        } else {
            // The first swap moves the hops to start at its sample; the stream ends with the hop
            // that holds the mix's last HOP samples.
            EXPECT_GT(player.position() + HOP, 6 * HOP + 100);
            EXPECT_LE(player.position(), 6 * HOP + 100);
        }
        EXPECT_LE(got.size(), player.position() + 128);
    }
}

TEST(LivePlayer, SeekMovesThePlayerAndTheHopRisesFromSilence) {
    const auto mix = mix_of(20 * HOP, ramp);
    LivePlayer player;
    player.swap(mix);
    player.seek(7 * HOP);
    EXPECT_EQ(player.position(), 7 * HOP);
    bool last = false;
    next_block(player, last, 1000);
    EXPECT_EQ(player.playhead(), 7 * HOP);
    EXPECT_EQ(player.position(), 7 * HOP + 1000);
    player.seek(3 * HOP);
    const std::vector<float> got = next_block(player, last, 300);
    EXPECT_EQ(player.playhead(), 3 * HOP);
    EXPECT_EQ(player.position(), 3 * HOP + 300);
    const std::span<const float> w = player.hann();
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_FLOAT_EQ(got[i], mix->samples[3 * HOP + i] * w[i]) << i;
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
    // Stopped between two device blocks, the hops now start off the multiples of HOP: the last
    // one is the hop whose frame ran past the end.
    EXPECT_GT(player.position(), 199 * HOP);
    EXPECT_LE(player.position(), 200 * HOP);
    player.seek(0);
    player.start();
    EXPECT_TRUE(wait_for([&] { return !player.playing(); }));
    EXPECT_EQ(player.position(), 200 * HOP);
}

}  // namespace
}  // namespace dovrel
