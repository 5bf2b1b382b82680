// An edit's windows handed to a live player, the test being its audio thread: at the same tempo
// a patch over the mix playing, heard inside its stretch; at another tempo a mix of the edited
// song at the same beat, the later windows patching it; and undo puts back what played. A newer
// edit abandons a render whose windows are patches, not one whose window is a mix of its own.

#include "playback/window_patch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "score/score.hpp"
#include "synth/render_cache.hpp"

namespace dovrel {
namespace {

constexpr std::size_t SECOND = SAMPLE_RATE;

std::shared_ptr<const Mix> level_mix(std::size_t n, float level) {
    auto mix = std::make_shared<Mix>();
    mix->samples.assign(n, level);
    return mix;
}

MixWindow window_at(std::size_t start, std::size_t length, float level, std::size_t song) {
    MixWindow w;
    w.start = start;
    w.samples.assign(length, level);
    w.song_length = song;
    return w;
}

// Plays on until sample `until`; the samples written, by position.
std::vector<float> play_to(LivePlayer& player, std::size_t until) {
    std::vector<float> heard(until, -9.0f);
    std::vector<float> block(256);
    while (player.position() < until) {
        const std::size_t at = player.position();
        player.fill(block);
        for (std::size_t k = 0; k < block.size() && at + k < until; ++k) heard[at + k] = block[k];
    }
    return heard;
}

TEST(WindowHandOver, AtTheSameTempoAWindowIsAPatchHeardInsideItsStretch) {
    LivePlayer player;
    const std::shared_ptr<const Mix> base = level_mix(10 * SECOND, 0.2f);
    player.swap(base);
    play_to(player, SECOND);
    WindowHandOver windows(player, 1.0);
    EXPECT_FALSE(windows.handed());
    const std::size_t start = SECOND + SECOND / 10;
    windows(window_at(start, SECOND, 0.6f, 10 * SECOND));
    EXPECT_TRUE(windows.handed());
    EXPECT_EQ(player.mix(), base) << "a patch leaves the mix playing";
    ASSERT_TRUE(player.patch());
    EXPECT_EQ(player.patch()->start, start);
    // Longer from the same start: the stretch extended forward.
    windows(window_at(start, 2 * SECOND, 0.6f, 10 * SECOND));
    EXPECT_EQ(player.patch()->samples.size(), 2 * SECOND);
    const std::vector<float> heard = play_to(player, 4 * SECOND);
    EXPECT_NEAR(heard[start - SWAP_FADE - 10], 0.2f, 1e-6f);
    for (const std::size_t at :
         {start + SWAP_FADE + 10, start + SECOND, start + 2 * SECOND - SWAP_FADE - 10})
        EXPECT_NEAR(heard[at], 0.6f, 1e-6f) << at;
    EXPECT_NEAR(heard[start + 2 * SECOND + SWAP_FADE + 10], 0.2f, 1e-6f);
    EXPECT_EQ(windows.whole_ratio(), 1.0);
    windows.undo();
    EXPECT_FALSE(player.patch());
    EXPECT_EQ(player.mix(), base);
}

TEST(WindowHandOver, AtAnotherTempoTheFirstWindowIsAMixOfTheEditedSongAtTheSameBeat) {
    LivePlayer player;
    const std::shared_ptr<const Mix> base = level_mix(20 * SECOND, 0.2f);
    player.swap(base);
    play_to(player, 8 * SECOND);
    // 90 BPM to 120: the same beat lies at 3/4 of the place.
    const double ratio = 90.0 / 120.0;
    WindowHandOver windows(player, ratio);
    const std::size_t start = 6 * SECOND + SECOND / 20;
    windows(window_at(start, SECOND, 0.6f, 15 * SECOND));
    ASSERT_NE(player.mix(), base);
    EXPECT_EQ(player.mix()->samples.size(), 15 * SECOND);
    EXPECT_FALSE(player.patch());
    EXPECT_EQ(windows.whole_ratio(), 1.0) << "the edited song plays at its own tempo already";
    std::vector<float> block(256);
    player.fill(block);
    EXPECT_NEAR(static_cast<double>(player.position()), 6.0 * SECOND + 256.0, 300.0)
        << "playback went on from the same beat";
    // The stretch after it patches the mix of the edited song.
    const std::shared_ptr<const Mix> edited = player.mix();
    windows(window_at(start, 2 * SECOND, 0.6f, 15 * SECOND));
    ASSERT_TRUE(player.patch());
    EXPECT_EQ(player.patch()->base, edited);
    const std::vector<float> heard = play_to(player, 8 * SECOND);
    EXPECT_NEAR(heard[start + SECOND + SECOND / 2], 0.6f, 1e-6f);
    windows.undo();
    EXPECT_EQ(player.mix(), base) << "the song before the edit plays again";
    player.fill(block);
    EXPECT_GT(player.position(), 8 * SECOND + 2 * SECOND) << "at its own beat";
}

// PlayheadFirst hands an edit's windows over while a newer edit arrives as the first one goes in.
// At the same tempo the render stops there: the window plays on as a patch over the mix playing,
// no stretch after it is rendered and no track is rendered whole, and the cache is as it was.
// At another tempo the first window is a mix of its own, silent but for the window: the render
// goes on to the stretch after it and to the whole mix, render_mix's bit for bit.
TEST(WindowHandOver, ANewerEditAbandonsARenderOfPatchesButNotOneOfItsOwnMix) {
    const std::string song =
        "TRACK Drums { [K:e S:e K:e K,S:e] x16 }\n"
        "TRACK Keys VOL 60 LPF 0.3 { [C3,E3,G3:w A2,C3,E3:w] x4 }\n";
    auto edit = [&](const char* bpm) {
        std::string text = std::string("BPM ") + bpm + "\n" + song;
        text.replace(text.rfind("A2,C3,E3"), 8, "A2,C3,F3");
        return parse_file(text);
    };
    constexpr std::uint64_t SEED = 4242;
    struct Case {
        const char* what;
        const char* bpm;
        double ratio;
        bool abandoned;
    };
    for (const Case& c : {Case{"the same tempo", "100", 1.0, true},
                          Case{"another tempo", "120", 100.0 / 120.0, false}}) {
        SCOPED_TRACE(c.what);
        RenderCache cache;
        PlayheadFirst first;
        SeededRandom rng(SEED);
        RenderOptions options;
        options.random = &rng;
        LivePlayer player;
        const ParsedScore before = parse_file("BPM 100\n" + song);
        player.swap(std::make_shared<const Mix>(cache.render(before, options)));
        play_to(player, 2 * SECOND);
        const std::uint64_t rendered = cache.tracks_rendered();

        WindowHandOver windows(player, c.ratio);
        std::size_t handed = 0;
        bool newer_edit = false;
        EditPlayback playback;
        playback.playhead = [&] {
            return std::optional<std::size_t>(
                static_cast<std::size_t>(static_cast<double>(player.position()) * c.ratio));
        };
        playback.ahead = [&](const MixWindow& window) {
            windows(window);
            ++handed;
            newer_edit = true;  // typed while the first window went in
        };
        playback.obsolete = [&] { return windows.may_abandon() && newer_edit; };
        const ParsedScore edited = edit(c.bpm);
        const std::optional<Mix> whole = first.render(cache, edited, SEED, {}, playback);
        ASSERT_TRUE(windows.handed());
        if (c.abandoned) {
            EXPECT_FALSE(whole.has_value());
            EXPECT_EQ(handed, 1u) << "no stretch after the first window";
            EXPECT_EQ(cache.tracks_rendered(), rendered) << "a track was rendered whole";
            ASSERT_TRUE(player.patch()) << "the window plays on";
            EXPECT_EQ(player.patch()->samples.size(), PlayheadFirst::WINDOW);
        } else {
            ASSERT_TRUE(whole.has_value());
            EXPECT_EQ(handed, 2u);
            EXPECT_FALSE(windows.may_abandon());
            SeededRandom full(SEED);
            RenderOptions full_options;
            full_options.random = &full;
            EXPECT_EQ(whole->samples, render_mix(edited, full_options).samples);
        }
    }
}

}  // namespace
}  // namespace dovrel
