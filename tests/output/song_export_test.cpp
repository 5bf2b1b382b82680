// Songs in every format, loudness targets and seamless loops, on real files read back with
// libsndfile, libebur128 and the tag library.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "common/constants.hpp"
#include "common/error.hpp"
#include "output/encoder.hpp"
#include "output/loudness.hpp"
#include "output/song_export.hpp"
#include "output/song_format.hpp"
#include "output/sound_file.hpp"
#include "output/tags.hpp"
#include "process_util.hpp"

namespace dovrel {
namespace {
using namespace dovrel::test;

// Saves short synthetic mixes as songs into temporary folders and reads the files back, so that
// format, tags, length, level and loop points are judged on what reached the disk. A typical test
// builds its signal, calls save_song_as with a SongOptions that differs from the default in one
// respect, then compares the decoded samples or raw bytes with what went in. Other tests call the
// arithmetic behind a save directly: finite_peak, loudness_gain, fold_loop and wav_needs_rf64. The
// score text shared here holds non-ASCII characters, so a tag that mangles UTF-8 fails the
// comparison.
const SongText TEXT{"Night Bus", "BPM 84\nTRACK Pads { C4,E4,G4:w }\n# caf\u00e9 \u266a\n"};

// A second of a chord with some noise, as a rendered mix would hold it (peak 0.95).
std::vector<float> chord_mix(std::size_t n = SAMPLE_RATE) {
    // The fixed seed makes repeated calls in one build return the same samples, so a failure can
    // be reproduced.
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 0.01);
    std::vector<double> x(n);
    double peak = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / SAMPLE_RATE;
        // The two tones can add up to about 1.5 before noise, which is past full scale; the second
        // loop scales that away.
        x[i] = std::sin(2 * std::numbers::pi * 261.6 * t) + 0.5 * std::sin(2 * std::numbers::pi * 329.6 * t) +
               noise(rng);
        peak = std::max(peak, std::abs(x[i]));
    }
    std::vector<float> mix(n);
    // Dividing by the measured peak puts the loudest sample at 0.95 whatever the noise did. With n
    // = 0 neither loop runs, so the zero peak is not divided by.
    for (std::size_t i = 0; i < n; ++i) mix[i] = static_cast<float>(0.95 * x[i] / peak);
    return mix;
}

struct FormatCase {
    const char* name;
    const char* kind;  // as song_file_kind names it
    // The output rate handed to save_song_as. The mix itself is made at SAMPLE_RATE, so the 22050
    // row asks for a conversion.
    int rate;
};

TEST(SongFormats, EachExtensionWritesItsFormatWithTheScoreAndNothingElse) {
    // "song.WAV" shows that the case of the extension does not matter, and "song.take2" that an
    // unknown extension falls back to MP3.
    const FormatCase cases[] = {{"song.wav", "a WAV file", 44100},
                                {"song.WAV", "a WAV file", 44100},
                                {"song.flac", "a FLAC file", 44100},
                                {"song.ogg", "an Ogg Vorbis file", 44100},
                                {"song.mp3", "an MP3 file", 44100},
                                {"song.take2", "an MP3 file", 44100},
                                {"vintage.flac", "a FLAC file", 22050}};
    const std::vector<float> mix = chord_mix();
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path out = dir / c.name;
        const SongReport report = save_song_as(mix, c.rate, out, TEXT, SongOptions{});
        EXPECT_TRUE(report.saved);
        // No loudness target was set, so the report must hold no gain.
        EXPECT_FALSE(report.gain);
        // Comparing the whole folder listing, not just the song's presence, also catches a pending
        // file left behind.
        EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{c.name});
        EXPECT_EQ(song_file_kind(out), std::optional<std::string>(c.kind));
        const SongTags tags = read_song_tags(out);
        EXPECT_EQ(tags.score, TEXT.score);
        EXPECT_EQ(tags.title, TEXT.title);
        EXPECT_EQ(tags.encoding_software, "Dovrel");
        const std::optional<SoundFacts> facts = sound_file_facts(out);
        // This has to be an ASSERT, because the lines below dereference the optional.
        ASSERT_TRUE(facts.has_value());
        EXPECT_EQ(facts->rate, c.rate);
        EXPECT_EQ(facts->channels, 1);
        // Halving the rate halves the frames, with an odd count rounded up: for 44100 frames,
        // (44100 + 1) / 2 is 22050 in integer division.
        const long long expected = c.rate == SAMPLE_RATE ? SAMPLE_RATE : (SAMPLE_RATE + 1) / 2;
        // MP3 is left out of the exact count because the encoder pads the audio at its ends.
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
    // The pending file has to be committed before it can be read under its own name. The
    // comparison then covers the whole file, so the tag must match as well as the audio.
    encode_mp3(MixToEncode{mix, {}}, 44100, dir / "classic.mp3", TEXT).commit();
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
        // The check below allows two steps. For 16 bits that is about 0.00006; for the other two
        // formats it is 0.000002, which still leaves room for a 24-bit step of about 0.00000012.
        const double step = f == SampleFormat::Pcm16 ? 1.0 / 32767 : 1e-6;
        // Every 97th sample is enough to show a wrong scale or a shift: 46 of the 4410 are
        // compared, the last at index 4365.
        for (std::size_t i = 0; i < mix.size(); i += 97)
            EXPECT_NEAR(back[i], mix[i], 2 * step) << i;  // peak 0.95 stays 0.95
    }
}

// A failed write leaves the destination as it was, in every format.
TEST(SongFormats, AFailedWriteKeepsTheEarlierFile) {
    TempDir dir;
    for (const char* name : {"a.wav", "a.flac", "a.ogg"}) {
        write_file(dir / name, "the earlier song");
        // An empty mix is refused, and the text standing in for an earlier song must survive that.
        // The next call fails for another reason: its folder "gone" does not exist.
        EXPECT_THROW(save_song_as({}, 44100, dir / name, TEXT, SongOptions{}), Error) << name;
        EXPECT_THROW(save_song_as(chord_mix(100), 44100, dir / "gone" / name, TEXT, SongOptions{}),
                     Error);
        EXPECT_EQ(read_file(dir / name), "the earlier song");
    }
    // The expected names are in sorted order, not the order of writing. The exact list also shows
    // that the failed saves left no pending file and did not create "gone".
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"a.flac", "a.ogg", "a.wav"}));
}

// A name of a kind of file Dovrel does not write is refused before anything is made; names
// without an extension, or of no known kind, stay MP3s.
TEST(SongFormats, NamesOfKindsNotWrittenAreRefusedOthersAreMp3s) {
    const std::vector<float> mix = chord_mix(4410);
    for (const char* name : {"s.opus", "s.OGA", "s.m4a", "s.aiff", "s.mid", "s.dovrel", "s.wma"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        // A try block is used in place of EXPECT_THROW because both the kind and the wording of
        // the error are checked.
        try {
            save_song_as(mix, 44100, dir / name, TEXT, SongOptions{});
            ADD_FAILURE() << "saved";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
            EXPECT_NE(std::string(e.what()).find("it writes WAV (.wav), FLAC (.flac), Ogg Vorbis "
                                                 "(.ogg) and MP3"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
    // "take.2" has an extension of no known kind, and "-" is an ordinary file name here, since it
    // is joined to the folder.
    for (const char* name : {"song", "song.MP3", "take.2", "-"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        save_song_as(mix, 44100, dir / name, TEXT, SongOptions{});
        EXPECT_EQ(song_file_kind(dir / name), std::optional<std::string>("an MP3 file"));
    }
}

// Every format carries its score byte for byte: a NUL, which no text field holds whole (WAV,
// FLAC and Ogg end a text there, an MP3's user text loses empty fields around it), goes in
// base64 under a name of its own; a score without one stays in the plain field
// that other programs show.
TEST(SongFormats, EveryFormatKeepsTheScoreByteForByte) {
    using namespace std::string_literals;
    // The s suffix keeps the full length of each literal. Without it the string would be built
    // from a pointer and end at its first NUL, leaving several of these scores empty.
    const std::string scores[] = {
        "TRACK A { C4:q }\n"s,
        "\0TRACK A { C4:q }\n"s,
        "TRACK A { C4:q \0 D4:q }\r\n# caf\u00e9\n"s,
        "TRACK A { C4:q }\n\0"s,
        "\0"s,
        "\0\0\0"s,
    };
    const std::vector<float> mix = chord_mix(4410);
    for (const char* name : {"s.wav", "s.flac", "s.ogg", "s.mp3"}) {
        for (const std::string& score : scores) {
            // The trace gives the length and not the score, whose NUL bytes would garble the
            // output.
            SCOPED_TRACE(std::string(name) + " with " + std::to_string(score.size()) + " bytes");
            TempDir dir;
            save_song_as(mix, 44100, dir / name, SongText{"t", score}, SongOptions{});
            EXPECT_EQ(read_score_tag(dir / name), score);
            const std::string bytes = read_file(dir / name);
            const bool has_nul = score.find('\0') != std::string::npos;
            if (std::string(name) == "s.flac" || std::string(name) == "s.ogg") {
                // The equals sign matters in both searches: "DOVREL_SCORE=" does not occur inside
                // "DOVREL_SCORE_BASE64=", so the two lines together prove that exactly one of the
                // fields was written.
                EXPECT_EQ(bytes.find("DOVREL_SCORE_BASE64=") != std::string::npos, has_nul);
                EXPECT_EQ(bytes.find("DOVREL_SCORE=") != std::string::npos, !has_nul);
            }
            if (std::string(name) == "s.mp3") {
                EXPECT_EQ(bytes.find("dovrel-score-base64") != std::string::npos, has_nul);
            }
            if (std::string(name) == "s.wav") {
                // A WAV file tells the two forms apart by a four-character name, DOVB for base64
                // and DOVR for plain text, and must hold one without the other.
                EXPECT_EQ(bytes.find("DOVB") != std::string::npos, has_nul);
                EXPECT_EQ(bytes.find("DOVR") != std::string::npos, !has_nul);
            }
        }
    }
}

// A base64 score whose text no longer decodes is refused as damaged, not read as no score.
TEST(SongFormats, ADamagedBase64ScoreIsRefused) {
    using namespace std::string_literals;
    const std::vector<float> mix = chord_mix(4410);
    // Ogg is not in this list. Its pages carry a checksum, so a changed byte would spoil the page
    // itself and not just the base64 text.
    for (const char* name : {"s.wav", "s.flac", "s.mp3"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        // The NUL is what sends the score down the base64 path; without it the text searched for
        // below would not be in the file.
        const std::string score = "TRACK A { C4:q }\0 and the rest of it\n"s;
        save_song_as(mix, 44100, dir / name, SongText{"t", score}, SongOptions{});
        std::string bytes = read_file(dir / name);
        // "TRACK " is six bytes, two whole base64 groups, so its eight characters do not depend on
        // what follows. The score has to begin with it for the groups to line up.
        const std::size_t at = bytes.find("VFJBQ0sg");  // base64 of "TRACK "
        // Going on without a match would write to the wrong place, since npos + 2 wraps round to
        // index 1.
        ASSERT_NE(at, std::string::npos);
        // The asterisk is outside the base64 alphabet. Replacing one byte by another keeps the
        // sizes stated in the file correct, so the score text is the only thing damaged.
        bytes[at + 2] = '*';
        write_file(dir / name, bytes);
        try {
            read_score_tag(dir / name);
            ADD_FAILURE() << "read";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("damaged score"), std::string::npos) << e.what();
        }
    }
}

// --- Samples that are not numbers --------------------------------------------------------------

// A NaN compares false with everything, so a running maximum passes it by: every sample counts.
TEST(NonFiniteSamples, ThePeakCheckFindsEveryOne) {
    const double nan = std::nan("");
    const double inf = HUGE_VAL;
    struct Case {
        std::vector<double> signal;
        std::optional<double> peak;  // nothing: refused
    } cases[] = {{{0.5, -0.7, 0.25}, 0.7},
                 {{}, 0.0},
                 {{0.5, nan, 0.2}, std::nullopt},
                 {{nan}, std::nullopt},
                 {{0.1, 0.2, -inf}, std::nullopt},
                 {{inf, 0.3}, std::nullopt}};
    // In the row with NaN between 0.5 and 0.2, a plain running maximum would answer 0.5 and let
    // the signal through. The infinities are tried at both ends, so stopping early or skipping the
    // first sample shows too.
    for (const Case& c : cases) {
        if (c.peak) {
            // Exact equality is right here: the peak is the magnitude of one of the samples, 0.7
            // from -0.7, and an empty signal gives 0.
            EXPECT_EQ(finite_peak(std::span<const double>(c.signal), "here"), *c.peak);
        } else {
            EXPECT_THROW(finite_peak(std::span<const double>(c.signal), "here"), Error);
            // Narrowing to float keeps NaN and infinity as they are, so the same rows also test
            // the float form of the check.
            const std::vector<float> narrow(c.signal.begin(), c.signal.end());
            EXPECT_THROW(finite_peak(std::span<const float>(narrow), "here"), Error);
        }
    }
}

// Gains or a loudness target that are not numbers never reach a file, in any format: neither
// through the save (the window's and the batch's way) nor past the checks after each gain.
TEST(NonFiniteSamples, GainsThatAreNotNumbersWriteNothing) {
    const std::vector<float> mix = chord_mix(4410);
    const double nan = std::nan("");
    for (const char* name : {"s.wav", "s.flac", "s.ogg", "s.mp3"}) {
        SCOPED_TRACE(name);
        // Each pass spoils one option and leaves the rest at their defaults: a NaN band gain, an
        // infinite band gain, then a NaN loudness target.
        for (int which = 0; which < 3; ++which) {
            TempDir dir;
            SongOptions options;
            if (which == 0) options.gains = EqGains{0, 0, nan, 0, 0, 0};
            if (which == 1) options.gains = EqGains{HUGE_VAL, 0, 0, 0, 0, 0};
            if (which == 2) options.loudness_lufs = nan;
            EXPECT_THROW(save_song_as(mix, 44100, dir / name, TEXT, options), Error) << which;
            EXPECT_TRUE(fs::is_empty(dir.path())) << which;
        }
    }
}

// --- Loudness ----------------------------------------------------------------------------------

TEST(Loudness, GainReachesTheTargetUnlessThePeakWouldPassTheCeiling) {
    // The gain is target minus measured loudness, cut back so that the true peak stays at or below
    // -1. Row one wants 6 dB and its peak lands at -8 + 6 = -2, so it gets them. Row two also
    // wants 6, but -3 + 6 would pass the ceiling, so it gets -1 - (-3) = 2 and is marked as held.
    // Silence measures minus infinity and must give 0, not an infinite gain.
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
    // The chord is louder than these targets, so the saves turn it down and the peak ceiling does
    // not come into play.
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
            // The margin has to cover the lossy MP3 as well as the measurement, as the same check
            // serves the three formats.
            EXPECT_NEAR(m.integrated_lufs, target, 0.3);
            EXPECT_LE(m.true_peak_dbtp, -1.0 + 0.3);
        }
    }
}

TEST(Loudness, ALoudTargetIsHeldAtTheTruePeakCeiling) {
    TempDir dir;
    SongOptions options;
    // The mix peaks at 0.95, about -0.45 dB, which is already above the ceiling of -1. However
    // loud the target, the gain can therefore be no more than about -0.55 dB.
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
    // The peak check alone would not notice a song that lost its loudness, so this asks that the
    // held song still be a loud one.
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
    // Sample i is added at i modulo the length: with length 2, {1, 2, 3, 4, 5} becomes 1 + 3 + 5 =
    // 9 and 2 + 4 = 6. A signal shorter than the loop is filled up with zeros, and a length of 0
    // gives an empty loop.
    for (const Case& c : cases) EXPECT_EQ(fold_loop(c.x, c.length), c.folded);
}

// Position of a chunk in a RIFF file, or npos.
std::size_t riff_chunk(const std::string& b, const char* id) {
    // The first chunk starts after twelve bytes: "RIFF", the size and the form type. Walking from
    // header to header, unlike a plain search, cannot mistake audio bytes for a chunk name.
    for (std::size_t at = 12; at + 8 <= b.size();) {
        std::uint32_t size;
        // The size is copied because it may not be aligned. It is read in the host's byte order,
        // which has to be little-endian like the file's.
        std::memcpy(&size, b.data() + at + 4, 4);
        if (b.compare(at, 4, id) == 0) return at;
        // A chunk of odd size is followed by a pad byte that its size does not count: size 5 moves
        // on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return std::string::npos;
}

// A loop file played end to end has no step at the joint larger than the largest inside it,
// and carries its loop points.
TEST(Loops, ALoopRepeatsWithoutAClickAndCarriesItsPoints) {
    // A tone whose tail (a reverb, say) runs 0.3 s past the loop's end.
    const std::size_t length = 33075;
    // The loop lasts 0.75 s, in which the tone makes 165.375 turns. Ending in mid-turn is the
    // point: simply cutting the tail off would jump from about 0.36 to 0 at the joint.
    std::vector<float> mix(length + 13230);
    for (std::size_t i = 0; i < mix.size(); ++i) {
        // The tail goes on in phase with the loop and falls to about 0.001 by its end. The
        // unsigned subtraction is reached only when i is at least length, so it cannot wrap.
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
        // The joint is the step from the last sample back to the first. Measuring it against the
        // largest step between neighbours sets the limit by the tone itself and needs no fixed
        // number.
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

namespace dovrel {
namespace {
using namespace dovrel::test;

// A float WAV holds exactly the samples it was given, louder than full scale included, and the
// same samples make the same bytes (no time stamp in a PEAK chunk).
TEST(FloatWav, HoldsTheSamplesExactlyAndTheSameSamplesMakeTheSameFile) {
    TempDir dir;
    // The values past full scale would be clipped by an integer format, and 1e-30 would be rounded
    // to zero.
    const std::vector<float> samples = {0.0f, 0.25f, -1.0f, 1.0f, 1.5f, -3.25f, 1e-30f, 0.999f};
    std::string first;
    for (const char* name : {"a.wav", "b.wav"}) {
        PendingFile file(dir / name);
        write_float_wav(file, samples, 44100);
        file.commit();
        const std::string bytes = read_file(dir / name);
        // This guards the subtraction below, which would wrap for a file shorter than the 32 bytes
        // of samples.
        ASSERT_GE(bytes.size(), samples.size() * 4);
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        EXPECT_EQ(bytes.find("PEAK"), std::string::npos);
        EXPECT_EQ(std::memcmp(bytes.data() + bytes.size() - samples.size() * 4, samples.data(),
                              samples.size() * 4),
                  0)
            << "the samples end the file, as they were given";
        // An empty string marks the first pass, which is sound because the size check above has
        // already ruled out an empty file.
        if (first.empty()) first = bytes;
        else EXPECT_EQ(bytes, first);
    }
    const Sound back = read_sound_file(dir / "a.wav");
    EXPECT_EQ(back.rate, 44100);
    ASSERT_EQ(back.samples.size(), samples.size());
    // Exact comparison works because a double holds any float value unchanged.
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(back.samples[i], samples[i]) << i;
}

TEST(FloatWav, IsRf64OnlyPastWhatARiffChunkHolds) {
    // Sizes in a RIFF file have 32 bits, and 4096 bytes of that range are kept free of samples.
    // For 4-byte samples, 4294963199 / 4 gives 1073740799 frames as the last count that fits; one
    // more needs RF64. The same count in 16 bits takes half the bytes and still fits, so the
    // choice depends on bytes, not frames. No file is written here.
    struct Case {
        std::size_t frames;
        SampleFormat samples;
        bool rf64;
    } cases[] = {{0, SampleFormat::Float32, false},
                 {60ull * 60 * 44100, SampleFormat::Float32, false},  // an hour
                 {(0xFFFFFFFFull - 4096) / 4, SampleFormat::Float32, false},
                 {(0xFFFFFFFFull - 4096) / 4 + 1, SampleFormat::Float32, true},
                 {(0xFFFFFFFFull - 4096) / 4 + 1, SampleFormat::Pcm16, false},
                 {(0xFFFFFFFFull - 4096) / 2 + 1, SampleFormat::Pcm16, true},
                 {(0xFFFFFFFFull - 4096) / 3 + 1, SampleFormat::Pcm24, true}};
    for (const Case& c : cases)
        EXPECT_EQ(wav_needs_rf64(c.frames, c.samples), c.rf64) << c.frames;
}

}  // namespace
}  // namespace dovrel
