// Songs in every format, loudness targets and seamless loops, on real files read back with
// libsndfile, libebur128 and the tag library.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "common/constants.hpp"
#include "common/error.hpp"
#include "output/loudness.hpp"
#include "output/song_export.hpp"
#include "output/song_format.hpp"
#include "output/sound_file.hpp"
#include "output/tags.hpp"
#include "process_util.hpp"

namespace dovrel {
namespace {
using namespace dovrel::test;

const SongText TEXT{"Night Bus", "BPM 84\nTRACK Pads { C4,E4,G4:w }\n# caf\u00e9 \u266a\n"};

// A second of a chord with some noise, as a rendered mix would hold it (peak 0.95).
std::vector<float> chord_mix(std::size_t n = SAMPLE_RATE) {
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 0.01);
    std::vector<double> x(n);
    double peak = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / SAMPLE_RATE;
        x[i] = std::sin(2 * std::numbers::pi * 261.6 * t) + 0.5 * std::sin(2 * std::numbers::pi * 329.6 * t) +
               noise(rng);
        peak = std::max(peak, std::abs(x[i]));
    }
    std::vector<float> mix(n);
    for (std::size_t i = 0; i < n; ++i) mix[i] = static_cast<float>(0.95 * x[i] / peak);
    return mix;
}

struct FormatCase {
    const char* name;
    const char* kind;  // as song_file_kind names it
    int rate;
};

TEST(SongFormats, EachExtensionWritesItsFormatWithTheScoreAndNothingElse) {
    const FormatCase cases[] = {{"song.wav", "a WAV file", 44100},
                                {"song.WAV", "a WAV file", 44100},
                                {"song.flac", "a FLAC file", 44100},
                                {"song.ogg", "an Ogg Vorbis file", 44100},
                                {"song.mp3", "an MP3 file", 44100},
                                {"song.aiff", "an MP3 file", 44100},
                                {"vintage.flac", "a FLAC file", 22050}};
    const std::vector<float> mix = chord_mix();
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path out = dir / c.name;
        const SongReport report = save_song_as(mix, c.rate, out, TEXT, SongOptions{});
        EXPECT_TRUE(report.saved);
        EXPECT_FALSE(report.gain);
        EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{c.name});
        EXPECT_EQ(song_file_kind(out), std::optional<std::string>(c.kind));
        const SongTags tags = read_song_tags(out);
        EXPECT_EQ(tags.score, TEXT.score);
        EXPECT_EQ(tags.title, TEXT.title);
        EXPECT_EQ(tags.encoding_software, "Dovrel");
        const std::optional<SoundFacts> facts = sound_file_facts(out);
        ASSERT_TRUE(facts.has_value());
        EXPECT_EQ(facts->rate, c.rate);
        EXPECT_EQ(facts->channels, 1);
        const long long expected = c.rate == SAMPLE_RATE ? SAMPLE_RATE : (SAMPLE_RATE + 1) / 2;
        if (format_for_path(out) != SongFormat::Mp3) {
            EXPECT_EQ(facts->frames, expected);
        }
    }
}

// An MP3 saved with no loudness target and no loop is the export every earlier version made.
TEST(SongFormats, APlainMp3IsExactlyTheClassicExport) {
    TempDir dir;
    const std::vector<float> mix = chord_mix();
    save_song_as(mix, 44100, dir / "new.mp3", TEXT, SongOptions{});
    save_mp3(mix, dir / "classic.mp3", 44100, std::nullopt, TEXT);
    EXPECT_EQ(read_file(dir / "new.mp3"), read_file(dir / "classic.mp3"));
}

TEST(SongFormats, WavSampleFormatsKeepTheSignal) {
    const std::vector<float> mix = chord_mix(4410);
    for (SampleFormat f : {SampleFormat::Pcm16, SampleFormat::Pcm24, SampleFormat::Float32}) {
        TempDir dir;
        SongOptions options;
        options.wav_samples = f;
        save_song_as(mix, 44100, dir / "s.wav", std::nullopt, options);
        const Sound sound = read_sound_file(dir / "s.wav");
        const std::vector<double>& back = sound.samples;
        EXPECT_EQ(sound.rate, 44100);
        ASSERT_EQ(back.size(), mix.size());
        const double step = f == SampleFormat::Pcm16 ? 1.0 / 32767 : 1e-6;
        for (std::size_t i = 0; i < mix.size(); i += 97)
            EXPECT_NEAR(back[i], mix[i], 2 * step) << i;  // peak 0.95 stays 0.95
    }
}

// A failed write leaves the destination as it was, in every format.
TEST(SongFormats, AFailedWriteKeepsTheEarlierFile) {
    TempDir dir;
    for (const char* name : {"a.wav", "a.flac", "a.ogg"}) {
        write_file(dir / name, "the earlier song");
        EXPECT_THROW(save_song_as({}, 44100, dir / name, TEXT, SongOptions{}), Error) << name;
        EXPECT_THROW(save_song_as(chord_mix(100), 44100, dir / "gone" / name, TEXT, SongOptions{}),
                     Error);
        EXPECT_EQ(read_file(dir / name), "the earlier song");
    }
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"a.flac", "a.ogg", "a.wav"}));
}

// --- Loudness ----------------------------------------------------------------------------------

TEST(Loudness, GainReachesTheTargetUnlessThePeakWouldPassTheCeiling) {
    struct Case {
        Loudness measured;
        double target;
        double gain;
        bool held;
    } cases[] = {{{-20, -8}, -14, 6, false},
                 {{-20, -3}, -14, 2, true},
                 {{-10, -0.5}, -23, -13, false},
                 {{-INFINITY, -INFINITY}, -14, 0, false}};
    for (const Case& c : cases) {
        const LoudnessGain g = loudness_gain(c.measured, c.target);
        EXPECT_DOUBLE_EQ(g.gain_db, c.gain) << c.measured.integrated_lufs;
        EXPECT_EQ(g.held_by_peak, c.held);
    }
}

TEST(Loudness, SavedSongsMeasureAtTheirTarget) {
    const std::vector<float> mix = chord_mix(3 * SAMPLE_RATE);
    for (const double target : {-14.0, -23.0, -30.0}) {
        for (const char* name : {"s.wav", "s.flac", "s.mp3"}) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(target));
            TempDir dir;
            SongOptions options;
            options.loudness_lufs = target;
            const SongReport report = save_song_as(mix, 44100, dir / name, TEXT, options);
            ASSERT_TRUE(report.gain);
            EXPECT_FALSE(report.gain->held_by_peak);
            const Sound sound = read_sound_file(dir / name);
            const std::vector<double>& back = sound.samples;
            const int rate = sound.rate;
            const Loudness m = measure_loudness(back, rate);
            EXPECT_NEAR(m.integrated_lufs, target, 0.3);
            EXPECT_LE(m.true_peak_dbtp, -1.0 + 0.3);
        }
    }
}

TEST(Loudness, ALoudTargetIsHeldAtTheTruePeakCeiling) {
    TempDir dir;
    SongOptions options;
    options.loudness_lufs = -3;
    const SongReport report = save_song_as(chord_mix(3 * SAMPLE_RATE), 44100, dir / "s.wav",
                                           std::nullopt, options);
    ASSERT_TRUE(report.gain);
    EXPECT_TRUE(report.gain->held_by_peak);
    const Sound sound = read_sound_file(dir / "s.wav");
    const std::vector<double>& back = sound.samples;
    const int rate = sound.rate;
    const Loudness m = measure_loudness(back, rate);
    EXPECT_NEAR(m.true_peak_dbtp, -1.0, 0.1);
    EXPECT_GT(m.integrated_lufs, -14.0);
}

// --- Loops -------------------------------------------------------------------------------------

TEST(Loops, TheTailIsFoldedOntoTheStart) {
    struct Case {
        std::vector<double> x;
        std::size_t length;
        std::vector<double> folded;
    } cases[] = {{{1, 2, 3, 4, 5}, 2, {9, 6}},
                 {{1, 2, 3}, 3, {1, 2, 3}},
                 {{1, 2}, 4, {1, 2, 0, 0}},
                 {{1, 2, 3}, 0, {}}};
    for (const Case& c : cases) EXPECT_EQ(fold_loop(c.x, c.length), c.folded);
}

// Position of a chunk in a RIFF file, or npos.
std::size_t riff_chunk(const std::string& b, const char* id) {
    for (std::size_t at = 12; at + 8 <= b.size();) {
        std::uint32_t size;
        std::memcpy(&size, b.data() + at + 4, 4);
        if (b.compare(at, 4, id) == 0) return at;
        at += 8 + size + (size & 1);
    }
    return std::string::npos;
}

// A loop file played end to end has no step at the joint larger than the largest inside it,
// and carries its loop points.
TEST(Loops, ALoopRepeatsWithoutAClickAndCarriesItsPoints) {
    // A tone whose tail (a reverb, say) runs 0.3 s past the loop's end.
    const std::size_t length = 33075;
    std::vector<float> mix(length + 13230);
    for (std::size_t i = 0; i < mix.size(); ++i) {
        const double fade = i < length ? 1.0 : std::exp(-double(i - length) / 2000.0);
        mix[i] = static_cast<float>(0.5 * fade * std::sin(2 * std::numbers::pi * 220.5 * i / 44100.0));
    }
    for (const char* name : {"loop.wav", "loop.flac"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        SongOptions options;
        options.loop_samples = length;
        save_song_as(mix, 44100, dir / name, TEXT, options);
        const Sound sound = read_sound_file(dir / name);
        const std::vector<double>& x = sound.samples;
        EXPECT_EQ(sound.rate, 44100);
        ASSERT_EQ(x.size(), length);
        double inside = 0;
        for (std::size_t i = 1; i < x.size(); ++i) inside = std::max(inside, std::abs(x[i] - x[i - 1]));
        EXPECT_LE(std::abs(x.front() - x.back()), inside);
        const std::string bytes = read_file(dir / name);
        if (format_for_path(name) == SongFormat::Wav) {
            EXPECT_NE(riff_chunk(bytes, "smpl"), std::string::npos) << "the WAV loop chunk";
        } else {
            EXPECT_NE(bytes.find("LOOPLENGTH=" + std::to_string(length)), std::string::npos);
            EXPECT_NE(bytes.find("LOOPSTART=0"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace dovrel
