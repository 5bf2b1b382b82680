/*
 * Holds the mixing code to a second, deliberately simple model of the master bus and to sample
 * counts worked out by hand. Most tests turn a score text into a Mix and compare it with the stems
 * put through bus_from_stems, with another run of the same score, or with a known length, rate or
 * error. Stems and the mix are rendered apart, so each render gets a random source of its own in
 * the same state. The tests of planning and streaming go one level down, to the plan, the memory
 * check and the order in which threads hand over pieces.
 */
#include "synth/mix.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "synth/master.hpp"
#include "synth/render.hpp"
#include "synth/work_pool.hpp"
#include "synth_test_util.hpp"

namespace dovrel {
namespace {

using test::ConstantRandom;

// Failures compares this whole text with the error, byte for byte. The three escapes form one
// UTF-8 character, and the space after them also ends the last escape, which would otherwise take
// in any hex digit that followed.
const std::string NO_TRACKS = "No valid TRACK blocks found \xE2\x80\x94 is this a .dovrel file?";

// Gives 0 for an empty signal. A NaN sample leaves the peak as it was, because std::max compares
// with it and gets false, so a good peak alone doesn't prove that all the samples are finite.
float peak_of(const std::vector<float>& x) {
    float p = 0;
    for (float v : x) p = std::max(p, std::fabs(v));
    return p;
}

// The master bus written out plainly: drum tracks as they are, the others ducked by 0.4 per loud
// drum sample in the last 4410, then wow and flutter with linear interpolation, then the peak
// normalised to 0.95. With a source that draws 0.5 there is no hiss and no crackle.
std::vector<float> bus_from_stems(const std::vector<Stem>& stems) {
    // The first stem sets the length, and the loops below index each stem up to it, so the stems
    // must all be equally long.
    const std::size_t n = stems.empty() ? 0 : stems[0].samples.size();
    std::vector<int> loud(n + 1, 0);  // prefix counts of loud drum samples
    // The name alone decides, in any case: "MyDrums" and "DrumsToo" are drums, "SubBASS" isn't.
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold for non-ASCII bytes.
    auto is_drum = [](const std::string& name) {
        std::string up = name;
        for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return up.find("BEAT") != std::string::npos || up.find("DRUM") != std::string::npos;
    };
    std::vector<double> sum(n, 0.0);
    for (const Stem& s : stems) {
        if (!is_drum(s.name)) continue;
        for (std::size_t i = 0; i < n; ++i) {
            sum[i] += s.samples[i];
            // Adds rather than sets, so two drum tracks that are loud at the same sample count
            // twice and duck the others by 0.4 * 0.4 there.
            loud[i + 1] += std::fabs(s.samples[i]) > 0.1;
        }
    }
    // Turns the counts into running totals in place: 0,1,0,2 becomes 0,1,1,3. After it, loud[b] -
    // loud[a] is the count for samples a to b - 1, which needs the extra leading zero.
    for (std::size_t i = 0; i < n; ++i) loud[i + 1] += loud[i];
    for (const Stem& s : stems) {
        if (is_drum(s.name)) continue;
        for (std::size_t i = 0; i < n; ++i) {
            // The window is the current sample and the 4409 before it. At i = 5000 it is
            // loud[5001] - loud[591], samples 591 to 5000; below 4409 it starts at the first
            // sample.
            const int count = loud[i + 1] - loud[i >= 4409 ? i - 4409 : 0];
            // Three loud samples in the window already leave 0.4^3 = 0.064 of the level.
            sum[i] += s.samples[i] * std::pow(0.4, count);
        }
    }
    std::vector<double> wobbled(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = i / 44100.0;
        // The swings are in seconds, so times 44100 they reach 88.2 and 22.05 samples: the read
        // position strays at most about 110 samples from i.
        double pos =
            i + (0.002 * std::sin(test::PI2 * 0.3 * t) + 0.0005 * std::sin(test::PI2 * 8.0 * t)) *
                    44100;
        // Near the end the wobble can point past the last sample, which is then held. With n = 0
        // the loop doesn't run, so n - 1 can't wrap round.
        pos = std::clamp(pos, 0.0, static_cast<double>(n - 1));
        // The position is not negative after the clamp, so the cast rounds down and pos - j is the
        // fraction: 10.25 reads three quarters of sample 10 and one quarter of sample 11.
        const auto j = static_cast<std::size_t>(pos);
        wobbled[i] = j + 1 < n ? sum[j] + (sum[j + 1] - sum[j]) * (pos - j) : sum[n - 1];
    }
    // The peak is taken after the wobble, since interpolation can miss the highest sample of the
    // sum. A silent bus has peak 0 and is passed through, not divided by it.
    double peak = 0;
    for (double x : wobbled) peak = std::max(peak, std::fabs(x));
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(peak > 0 ? wobbled[i] * (0.95 / peak) : wobbled[i]);
    return out;
}

// The tracks last 8, 6 and 3.5 beats, so the shorter stems need padding, and the mixed-case names
// test how drum tracks are recognised.
const char* BAND = R"(BPM 100
TRACK MyDrums { [K:e S:e K:e K,S:e] x4 }
TRACK KeysPAD VOL 60 LPF 0.3 REVERB 0.5 { C3,E3,G3,B3,D4:w A2,C3,E3,G3:h }
TRACK Lead VOL 70 REVERB 0.2 { E5:q G5:e A5:e R:q C6:s D6:s }
TRACK Empty { }
)";

TEST(SynthesizeMix, StemsSumAsTheMasterBusExpects) {
    ConstantRandom a, b;
    const std::vector<Stem> stems = render_stems(std::nullopt, std::string(BAND), a);
    ASSERT_EQ(stems.size(), 3u);  // the empty track has no stem
    EXPECT_EQ(stems[0].name, "MyDrums");
    EXPECT_EQ(stems[1].name, "KeysPAD");
    // bus_from_stems relies on this equal length.
    for (const Stem& s : stems) EXPECT_EQ(s.samples.size(), stems[1].samples.size());
    const Mix mix = synthesize_mix(std::nullopt, false, std::string(BAND), b);
    const std::vector<float> expected = bus_from_stems(stems);
    ASSERT_EQ(mix.samples.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(mix.samples[i], expected[i], 2e-6) << i;
    EXPECT_NEAR(peak_of(mix.samples), 0.95f, 1e-7);
}

// Stems hold every track at the length of the mix, so their memory is tracks * mix length *
// 8 bytes, shorter tracks padded; the check comes from the plan, before anything is rendered,
// so the accepted cases here are only planned.
TEST(Stems, MemoryIsBoundedBeforeRendering) {
    struct Case {
        const char* what;
        std::vector<int> minutes;  // of each track, at BPM 1 (a quarter note is a minute)
        const char* clock;         // the length of the mix as the message writes it
        bool refused;
    };
    // A track-hour is 3600 * 44100 * 8 = 1,270,080,000 bytes, so three come to 3,810,240,000 and
    // four to 5,080,320,000. Ten-minute tracks close in on the limit: twenty take 4,233,600,000
    // bytes and must pass, twenty-one take 4,445,280,000 and must not.
    const Case cases[] = {
        {"three tracks of an hour", {60, 60, 60}, "1:00:00", false},
        {"four tracks of an hour", {60, 60, 60, 60}, "1:00:00", true},
        {"twenty tracks of ten minutes", std::vector<int>(20, 10), "0:10:00", false},
        {"twenty-one tracks of ten minutes", std::vector<int>(21, 10), "0:10:00", true},
        {"short tracks count padded to the longest", {60, 1, 1, 1}, "1:00:00", true},
    };
    for (const Case& c : cases) {
        std::string text = "BPM 1\n";
        for (std::size_t i = 0; i < c.minutes.size(); ++i)
            text += "TRACK T" + std::to_string(i) + " { [R:q] x" + std::to_string(c.minutes[i]) +
                    " }\n";
        const ParsedScore score = parse_file(text);
        SeededRandom rng(1);
        const RenderPlan plan = plan_render(score, rng);
        // Worked out here from the plan so the error message can be checked for the exact figure.
        // The product is taken in 64 bits, as these sizes pass what a signed 32-bit number holds.
        const std::uint64_t bytes = plan.tracks.size() * std::uint64_t{plan.max_len} * 8;
        if (!c.refused) {
            EXPECT_NO_THROW(check_stems_memory(plan)) << c.what;
            EXPECT_LE(bytes, MAX_STEMS_BYTES) << c.what;
            continue;
        }
        // The refusal must be the same from the check itself and from render_stems, which has to
        // reach it before it renders.
        for (const bool whole_render : {false, true}) {
            try {
                if (whole_render)
                    render_stems(std::nullopt, text, rng);
                else
                    check_stems_memory(plan);
                ADD_FAILURE() << c.what << ": no failure";
            } catch (const Error& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Range) << c.what;
                const std::string message = e.what();
                // The message has to name the size, the track count, the length and the limit; for
                // the second case that includes "4 tracks" and "tracks of 1:00:00".
                for (const std::string& part :
                     {std::to_string(bytes) + " bytes",
                      std::to_string(c.minutes.size()) + " tracks",
                      "tracks of " + std::string(c.clock), std::to_string(MAX_STEMS_BYTES)})
                    EXPECT_NE(message.find(part), std::string::npos) << c.what << ": " << message;
            }
        }
    }
}

TEST(SynthesizeMix, DrumTrackDucksTheOthersWhileItIsLoud) {
    // A lone kick at the start of a drum track: the pad under it is silenced by hundreds of loud
    // samples, and comes back fully 4410 samples after the kick's last loud sample.
    const std::string text = "TRACK Beat { K:q R:w }\nTRACK Pad { C4,E4:w C4,E4:q }\n";
    ConstantRandom a;
    const auto stems = render_stems(std::nullopt, text, a);
    std::size_t last_loud = 0;
    for (std::size_t i = 0; i < stems[0].samples.size(); ++i)
        if (std::fabs(stems[0].samples[i]) > 0.1) last_loud = i;
    // Makes sure there is real ducking to compare: with a kick that is hardly ever loud, the check
    // below would pass without testing it.
    ASSERT_GT(last_loud, 1000u);
    const auto expected = bus_from_stems(stems);
    ConstantRandom b;
    const Mix mix = synthesize_mix(std::nullopt, false, text, b);
    ASSERT_EQ(mix.samples.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(mix.samples[i], expected[i], 2e-6) << i;
}

TEST(SynthesizeMix, VintageChangesOnlyTheRate) {
    ConstantRandom a(0.5), b(0.5);
    const Mix plain = synthesize_mix(std::nullopt, false, std::string(BAND), a);
    const Mix vintage = synthesize_mix(std::nullopt, true, std::string(BAND), b);
    EXPECT_EQ(plain.output_rate, 44100);
    EXPECT_EQ(vintage.output_rate, 22050);
    EXPECT_EQ(vintage.sample_rate, 44100) << "the samples themselves stay at 44100 Hz";
    // Compared exactly, with no tolerance: the flag may change the output rate but not one sample.
    EXPECT_EQ(plain.samples, vintage.samples);
}

TEST(SynthesizeMix, SameSeedSameMixWhateverTheThreads) {
    std::vector<float> first;
    for (int run = 0; run < 3; ++run) {
        SeededRandom rng(77);
        const Mix m = synthesize_mix(std::nullopt, false, std::string(BAND), rng);
        if (run == 0)
            first = m.samples;
        else
            ASSERT_EQ(m.samples, first);
    }
    // Without this, a mixer that ignored its random source would pass the loop above.
    SeededRandom other(78);
    EXPECT_NE(synthesize_mix(std::nullopt, false, std::string(BAND), other).samples, first);
}

TEST(SynthesizeMix, ThreadCountDoesNotChangeTheMix) {
    // Long enough for several hand-over pieces per track; two drum tracks of different lengths,
    // so that ducking reads counts from both while later tracks are still being rendered. The
    // pluck's wide chords and long single notes have noise over many blocks, shaped on several
    // threads at once.
    const std::string text = R"(BPM 120
TRACK Beat { [K:e S:e K:e K,S:e] x24 }
TRACK Pluck { [C4,E4,G4,B4,D5,F5,A5,C6,E6:w C5:w C5,C5:h] x3 }
TRACK PadA { [C3,E3,G3,B3,D4:w A2,C3,E3,G3,B3:w] x6 }
TRACK DrumsToo { [R:q S:s K:s K:e] x30 }
TRACK Lead { [E5:e G5:e A5:q] x40 }
TRACK SubBASS { [C2:h G1:h] x12 }
)";
    const ParsedScore score = parse_file(text);
    std::vector<float> first;
    for (unsigned workers : {0u, 1u, 3u}) {
        SeededRandom rng(5);
        const Mix m = render_mix(score, RenderOptions{false, workers, {}, &rng});
        // The run with 0 workers sets the reference, and the others must match it bit for bit.
        if (first.empty())
            first = m.samples;
        else
            ASSERT_EQ(m.samples, first) << workers << " workers";
    }
    // An empty mix would make each run the reference and compare nothing. The longest track, Lead,
    // has 80 beats, about 40 seconds at 120 BPM.
    EXPECT_GT(first.size(), 44100u * 20);
}

TEST(StreamTracks, PiecesForOnePositionArriveInTrackOrder) {
    // A slow first track (a big chord), then short tracks that end early, then long ones: no
    // track may pass on samples that an earlier, unfinished track has not passed yet.
    std::string chord;
    // Climbs the seven letters and then goes up an octave: note 0 is C2, note 7 is C3 and note 23
    // is E5.
    for (int i = 0; i < 24; ++i)
        chord += (i ? "," : "") + std::string(1, "CDEFGAB"[i % 7]) + std::to_string(i / 7 + 2);
    const std::string text = "BPM 120\nTRACK Slow { [" + chord + ":w] x6 }\n" +
                             "TRACK ShortA { K:q }\nTRACK ShortB { C4:e }\n" +
                             "TRACK LongA { [C4:q D4:q] x24 }\nTRACK LongB { [E4:e] x90 }\n";
    const ParsedScore score = parse_file(text);
    SeededRandom rng(1);
    const RenderPlan plan = plan_render(score, rng);
    std::vector<std::size_t> order(plan.tracks.size());
    // The order is the track index itself, which lets the callback below treat lower indexes as
    // earlier tracks.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::mutex mutex;
    std::vector<std::size_t> passed(order.size(), 0);
    std::vector<bool> ended(order.size(), false);
    int violations = 0, pieces = 0;
    WorkPool pool(3);
    stream_tracks(
        plan, order, pool,
        [&](std::size_t index, std::size_t offset, std::span<const double> x) {
            std::lock_guard lock(mutex);
            ++pieces;
            EXPECT_EQ(offset, passed[index]);
            // A piece that ends at offset + x.size() may arrive only when each earlier track has
            // passed that point or has ended. Short tracks stop holding others back once they are
            // marked as ended.
            for (std::size_t j = 0; j < index; ++j)
                if (passed[j] < offset + x.size() && !ended[j]) ++violations;
            passed[index] = offset + x.size();
        },
        [&](std::size_t index, std::size_t length) {
            std::lock_guard lock(mutex);
            // The end is reported at the track's own length, not at that of the longest track.
            EXPECT_EQ(length, plan.tracks[index].length);
            ended[index] = true;
        },
        MasterBus::TRACK_END_REACH);
    EXPECT_EQ(violations, 0);
    // Guards against a run of so few pieces that their order would prove little.
    EXPECT_GT(pieces, 10);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_TRUE(ended[i]);
}

TEST(SynthesizeMix, RestsOnlyGiveNormalisedHissAndCrackle) {
    SeededRandom rng(8);
    const Mix m = synthesize_mix(std::nullopt, false, std::string("TRACK A { R:w R:w }"), rng);
    // A whole note at the default 120 BPM is 2 seconds, 88200 samples.
    ASSERT_EQ(m.samples.size(), 2u * 88200u);
    EXPECT_NEAR(peak_of(m.samples), 0.95f, 1e-7);
    double mean = 0;
    for (float x : m.samples) mean += x;
    EXPECT_LT(std::fabs(mean / m.samples.size()), 0.05);
}

TEST(SynthesizeMix, EmptyMixes) {
    // Each text has a TRACK block, so an empty mix is a valid result and not the error that
    // Failures expects. The last one has notes, but its tempo rounds each of them to 0 samples.
    for (const char* text : {"TRACK A { }", "TRACK A { C4 x:q }\nTRACK B { }",
                             "BPM 99999999999999999999\nTRACK A { C4:q K:q }"}) {
        for (bool vintage : {false, true}) {
            SeededRandom rng(1);
            const Mix m = synthesize_mix(std::nullopt, vintage, std::string(text), rng);
            EXPECT_TRUE(m.samples.empty()) << text;
            EXPECT_EQ(m.output_rate, vintage ? 22050 : 44100);
        }
    }
}

TEST(SynthesizeMix, Failures) {
    const auto dir = test::fresh_temp_dir("mix");
    const auto missing = dir / "missing.dovrel";
    const auto latin1 = dir / "latin1.dovrel";
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // file is read. The lone \xE9 followed by a space is not valid UTF-8.
    std::ofstream(latin1, std::ios::binary) << "TRACK Caf\xE9 { C4:q }";
    const auto good = dir / "good.dovrel";
    std::ofstream(good) << "TRACK A { C4:w C4:w C4:w }";
    struct Case {
        const char* what;
        std::optional<std::filesystem::path> path;
        std::optional<std::string> text;
        ErrorKind kind;
        std::string message_part;
        bool exact;
    };
    // The first case gives a path to no file and still expects the missing-blocks error: a text
    // that is present, even an empty one, keeps the file from being read. C1028 lies 1024 octaves
    // above C4, a factor of 2^1024, which is more than a double can hold.
    const Case cases[] = {
        {"empty text, file ignored", missing, std::string(), ErrorKind::InvalidValue, NO_TRACKS,
         true},
        {"no blocks", std::nullopt, std::string("BPM 90\nC4:q"), ErrorKind::InvalidValue, NO_TRACKS,
         true},
        {"missing file", missing, std::nullopt, ErrorKind::Io, missing.string(), false},
        {"not UTF-8", latin1, std::nullopt, ErrorKind::Io, latin1.string(), false},
        {"tempo 0", std::nullopt, std::string("BPM 0\nTRACK A { C4:q }"), ErrorKind::ZeroDivision,
         "Tempo is 0 BPM", false},
        {"infinite note", std::nullopt, std::string("TRACK Lead { C4:q C1028:q }"),
         ErrorKind::Range, "\"C1028\"", false},
    };
    for (const Case& c : cases) {
        SeededRandom rng(1);
        try {
            synthesize_mix(c.path, false, c.text, rng);
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
            if (c.exact)
                EXPECT_EQ(std::string(e.what()), c.message_part) << c.what;
            else
                EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
                    << c.what << ": " << e.what();
        }
    }
    // The text wins over the file, and the file is read when there is no text.
    SeededRandom rng(1);
    // The length tells which source was used: the text is one quarter note, 22050 samples, and the
    // file three whole notes.
    EXPECT_EQ(synthesize_mix(good, false, std::string("TRACK A { C4:q }"), rng).samples.size(),
              22050u);
    EXPECT_EQ(synthesize_mix(good, false, std::nullopt, rng).samples.size(), 3u * 88200u);
    std::filesystem::remove_all(dir);
}

TEST(SynthesizeMix, ExtremeButValidScores) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t samples;
    };
    std::string many;
    for (int i = 0; i < 2000; ++i)
        many += "TRACK T" + std::to_string(i) + " { C" + std::to_string(i % 7 + 1) + ":s }\n";
    std::string chord;
    for (int i = 0; i < 50; ++i)
        chord += (i ? "," : "") + std::string(1, "CDEFGAB"[i % 7]) + std::to_string(i / 7 + 1);
    // A quarter note takes 60 * 44100 / BPM samples, so BPM 2646000 makes it exactly one, and the
    // sixteenth's 0.25 rounds to 0. At 120 BPM a sixteenth is 5512.5 samples and comes out as
    // 5512.
    const Case cases[] = {
        {"2000 tracks", many, 5512},
        {"50-note chord", "TRACK Pad { " + chord + ":h }", 44100},
        {"tempo 1", "BPM 1\nTRACK Lead { C4:s }", 661500},
        {"one-sample notes", "BPM 2646000\nTRACK Lead { C4:q E4:q C4:s G4:h }",
         4},  // 1 + 1 + 0 + 2
    };
    for (const Case& c : cases) {
        SeededRandom rng(3);
        const Mix m = synthesize_mix(std::nullopt, false, c.text, rng);
        EXPECT_EQ(m.samples.size(), c.samples) << c.what;
        ASSERT_FALSE(m.samples.empty()) << c.what;
        EXPECT_NEAR(peak_of(m.samples), 0.95f, 1e-6) << c.what;
        // Needed beside the peak check, because peak_of passes over NaN.
        for (float x : m.samples) ASSERT_TRUE(std::isfinite(x)) << c.what;
    }
}

}  // namespace
}  // namespace dovrel
