/*
 * Checks the export from a float mix to a finished MP3, step by step. mix_to_pcm is compared with
 * worked sample values; the encoder's arguments and input are read back from RecordingEncoder, a
 * shell script that takes the encoder's place; and the last tests run the real encoder and decode
 * the result. The script is handed over by path or, where the export looks for the encoder itself,
 * through EncoderOnPath, which has to be alive during the call. Each recording overwrites the one
 * before, so it is read before the next run.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <numbers>
#include <vector>

#include "common/error.hpp"
#include "output/encoder.hpp"
#include "output/export.hpp"
#include "output/wav.hpp"
#include "process_util.hpp"

namespace dovrel {
namespace {
using namespace dovrel::test;

// Sampled at 44100 whatever rate the export is given: a mix comes in at that rate, and the export
// to 22050 drops every second sample itself.
std::vector<float> sine(std::size_t n, double freq, float amp) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * i / 44100.0));
    return v;
}

// --- PCM conversion --------------------------------------------------------------------------

struct PcmCase {
    const char* what;
    std::vector<float> mix;
    int rate;
    // No value, all-zero gains and an empty list must give the same samples; the table has a row
    // for each.
    std::optional<EqGains> gains;
    std::vector<std::int16_t> expected;
};
void PrintTo(const PcmCase& c, std::ostream* os) {
    *os << c.what;
}

class MixToPcm : public ::testing::TestWithParam<PcmCase> {};

// The scale comes from the mix's own peak, so its level does not matter: with a peak of 0.002 the
// scale is 31128.65 / 0.002, about 15564325, and 0.001 becomes 15564. Scaling comes before the cut
// to whole numbers, so 1e-6 beside a peak of 1 becomes 0.03 and then 0.
TEST_P(MixToPcm, ScalesClampsTruncatesAndHalves) {
    const PcmCase& c = GetParam();
    const std::vector<float> before = c.mix;
    EXPECT_EQ(mix_to_pcm(c.mix, c.rate, c.gains), c.expected) << c.what;
    EXPECT_EQ(c.mix, before) << "the caller's samples must stay as they were";
}

// With a peak of exactly 1.0 the scale is 31128.649999999998: 1.0 -> 31128, 0.5 -> 15564.325,
// 0.9f -> 28015.78 (rounding would give 28016), -0.9f -> -28015 (toward zero, not down).
INSTANTIATE_TEST_SUITE_P(
    Table, MixToPcm,
    ::testing::Values(
        PcmCase{"peak 1",
                {1.0f, 0.5f, -0.9f, 0.9f, 0.0f, 1e-6f, -1.0f},
                44100,
                std::nullopt,
                {31128, 15564, -28015, 28015, 0, 0, -31128}},
        PcmCase{"peak 0.95 as the renderer leaves it",
                {0.95f, -0.475f, 0.0f},
                44100,
                std::nullopt,
                {31128, -15564, 0}},
        PcmCase{"quiet mix is raised to the same peak",
                {0.001f, -0.002f},
                44100,
                std::nullopt,
                {15564, -31128}},
        PcmCase{"all zeros keep scale 1", {0.0f, 0.0f, 0.0f}, 44100, std::nullopt, {0, 0, 0}},
        PcmCase{"no samples", {}, 44100, std::nullopt, {}},
        PcmCase{"vintage keeps samples 0, 2, 4",
                {1.0f, 0.5f, -1.0f, 0.25f, 0.9f},
                22050,
                std::nullopt,
                {31128, -31128, 28015}},
        PcmCase{"any rate but 44100 halves",
                {1.0f, 0.5f, -0.9f, 0.25f},
                48000,
                std::nullopt,
                {31128, -28015}},
        PcmCase{"all-zero gains change nothing",
                {1.0f, 0.5f, -0.9f},
                44100,
                EqGains{0, 0, 0, 0, 0, 0},
                {31128, 15564, -28015}},
        PcmCase{"an empty gain list is no equalisation",
                {1.0f, 0.5f, -0.9f},
                44100,
                EqGains{},
                {31128, 15564, -28015}}));

TEST(MixToPcmSizes, HalvingKeepsTheFirstOfEveryPair) {
    for (std::size_t n : {0u, 1u, 2u, 44100u, 44101u}) {
        // Sample 0 is kept, so an odd length rounds up: 44101 gives 22051, 1 gives 1 and 0 stays
        // 0.
        EXPECT_EQ(mix_to_pcm(std::vector<float>(n, 0.1f), 22050, std::nullopt).size(), (n + 1) / 2);
        EXPECT_EQ(mix_to_pcm(std::vector<float>(n, 0.1f), 44100, std::nullopt).size(), n);
    }
}

TEST(MixToPcmEq, EqualisingChangesTheToneButNotThePeak) {
    // 100 Hz plus 16 kHz, equally loud; cutting the top band by 20 dB leaves the high tone at
    // a tenth of the low one, and the result is still scaled to the full export peak.
    std::vector<float> mix(44100);
    // Both tones fit a whole number of cycles into the 44100 samples, so neither leaks into the
    // other's measurement below.
    for (std::size_t i = 0; i < mix.size(); ++i)
        mix[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 100 * i / 44100.0) +
                                    0.4 * std::sin(2 * std::numbers::pi * 16000 * i / 44100.0));
    const auto plain = mix_to_pcm(mix, 44100, std::nullopt);
    const auto cut = mix_to_pcm(mix, 44100, EqGains{0, 0, 0, 0, 0, -20});
    ASSERT_EQ(cut.size(), plain.size());
    auto peak = [](const std::vector<std::int16_t>& v) {
        int p = 0;
        for (auto s : v) p = std::max(p, std::abs(int(s)));
        return p;
    };
    EXPECT_EQ(peak(plain), 31128);
    // The peak is taken after the equaliser, so the low tone grows from about 15564 to about 28300
    // as the high one shrinks. The checks below therefore compare ratios, not levels.
    EXPECT_EQ(peak(cut), 31128);
    // Correlates the samples with a cosine and a sine of the frequency. A tone of amplitude A sums
    // to A * N / 2, hence the factor 2 / N, and hypot makes the result independent of phase, which
    // an equaliser may shift.
    auto amplitude = [](const std::vector<std::int16_t>& v, double freq) {
        double c = 0, s = 0;
        for (std::size_t i = 0; i < v.size(); ++i) {
            c += v[i] * std::cos(2 * std::numbers::pi * freq * i / 44100.0);
            s += v[i] * std::sin(2 * std::numbers::pi * freq * i / 44100.0);
        }
        return 2 * std::hypot(c, s) / v.size();
    };
    EXPECT_NEAR(amplitude(plain, 16000) / amplitude(plain, 100), 1.0, 1e-3);
    EXPECT_NEAR(amplitude(cut, 16000) / amplitude(cut, 100), 0.1, 1e-3);
}

TEST(MixToPcmErrors, NonFiniteSamplesAreRejected) {
    for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
        std::vector<float> mix = {0.1f, bad, 0.2f};
        try {
            mix_to_pcm(mix, 44100, std::nullopt);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
            EXPECT_NE(std::string(e.what()).find("not finite"), std::string::npos) << e.what();
        }
    }
}

// --- The encoder's arguments and input ---------------------------------------------------------

TEST(EncoderOutputArg, PathsThatLookLikeOptionsGetDotSlash) {
    // Only a leading dash matters: after a folder name it cannot be taken for an option. A lone
    // "-" would otherwise mean standard output to the encoder.
    struct Case {
        const char* path;
        const char* arg;
    } cases[] = {
        {"out.mp3", "out.mp3"}, {"-out.mp3", "./-out.mp3"},       {"-", "./-"},
        {"--help", "./--help"}, {"songs/-a.mp3", "songs/-a.mp3"}, {"/tmp/-a.mp3", "/tmp/-a.mp3"}};
    for (const Case& c : cases) EXPECT_EQ(encoder_output_arg(c.path), c.arg);
}

// A stand-in encoder that records its arguments (one a line) and its standard input.
struct RecordingEncoder {
    TempDir dir;
    fs::path script = dir / "lame";
    // The script reads its input to the end before it touches the output. The empty for loop
    // leaves the last argument in `last`, and `: >` makes an empty file there, which is a file at
    // the right path but no MP3.
    RecordingEncoder() {
        // Like the real encoder it leaves a file at the output path, its last argument.
        write_script(script, "printf '%s\\n' \"$0\" \"$@\" > '" + (dir / "args").string() +
                                 "'\ncat > '" + (dir / "stdin").string() +
                                 "'\nfor last; do :; done; : > \"$last\"");
    }
    // The first entry is the script's own path, from $0, so the encoder's arguments start at index
    // 1.
    std::vector<std::string> args() const {
        std::vector<std::string> v;
        std::istringstream in(read_file(dir / "args"));
        for (std::string line; std::getline(in, line);) v.push_back(line);
        return v;
    }
    std::string input() const { return read_file(dir / "stdin"); }
};

TEST(RunEncoder, GetsExactlyTheArgumentsAndTheWholeImage) {
    struct Case {
        int rate;
        std::string out;  // relative to the temp dir unless it starts with "-"
        const char* resample;
        const char* out_arg;
    } cases[] = {{44100, "song.mp3", "44", nullptr},
                 {22050, "song.mp3", "22", nullptr},
                 {48000, "song.mp3", "48", nullptr},
                 {44100, "-song.mp3", "44", "./-song.mp3"}};
    for (const Case& c : cases) {
        RecordingEncoder enc;
        TempDir out_dir;
        // Joined to a folder, the path would no longer start with a dash, so that case stays
        // relative.
        const fs::path out = c.out_arg ? fs::path(c.out) : out_dir / c.out;
        std::vector<std::int16_t> pcm(100000);
        // 100000 samples make a 200044-byte image, more than a pipe usually holds, so it cannot
        // all be handed over before the encoder starts reading. i * 7 wraps into the signed range
        // (i = 4682 gives 32774, stored as -32762), so misplaced bytes show.
        for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(i * 7);
        const std::string image = wav_image_pcm16(pcm, c.rate);
        run_encoder(enc.script.string(), image, c.rate, out);
        const std::vector<std::string> expected = {
            enc.script.string(), "--quiet",  "-V", "5",
            "--resample",        c.resample, "-",  c.out_arg ? c.out_arg : out.string()};
        EXPECT_EQ(enc.args(), expected);
        EXPECT_EQ(enc.input(), image) << "stdin must carry the whole image";
    }
}

// The encoder first on the program search path while this lives.
class EncoderOnPath {
  public:
    explicit EncoderOnPath(const fs::path& dir) {
        const char* path = std::getenv("PATH");
        // Copied before setenv, which may invalidate the pointer. old_ stays empty when PATH was
        // not set, so the destructor can unset it again instead of leaving an empty one.
        if (path != nullptr) old_ = path;
        setenv("PATH", (dir.string() + ":" + old_.value_or("/usr/bin:/bin")).c_str(), 1);
    }
    ~EncoderOnPath() {
        if (old_)
            setenv("PATH", old_->c_str(), 1);
        else
            unsetenv("PATH");
    }

  private:
    std::optional<std::string> old_;
};

// A song is converted for the encoder a stretch at a time while it encodes; what the encoder
// reads is still the image of the whole PCM, for any length, rate and equaliser setting.
TEST(ExportMp3, TheEncoderReadsTheImageOfTheWholePcm) {
    // The longer lengths are chosen around 32768 samples. The halved case turns 131075 samples
    // into 65538, two stretches and 2 samples, so the choice of every second sample has to carry
    // on correctly across a boundary.
    struct Case {
        const char* what;
        std::size_t samples;
        int rate;
        std::optional<EqGains> gains;
    } cases[] = {{"shorter than a stretch", 1000, 44100, std::nullopt},
                 {"three stretches and a part", 3 * 32768 + 77, 44100, std::nullopt},
                 {"halved, odd length", 2 * 2 * 32768 + 3, 22050, std::nullopt},
                 {"equalised", 50001, 44100, EqGains{6, 0, 0, 0, -6, -12}}};
    RecordingEncoder enc;
    const EncoderOnPath on_path(enc.dir.path());
    TempDir dir;
    for (const Case& c : cases) {
        std::vector<float> mix = sine(c.samples, 440, 0.8f);
        for (std::size_t i = 0; i < mix.size(); i += 997) mix[i] = -0.9f;  // a peak to scale to
        // The script has read all its input by the time it leaves an empty file, so the recording
        // is complete even though the export fails.
        EXPECT_THROW(encode_mp3(MixToEncode{mix, c.gains}, c.rate, dir / "song.mp3", std::nullopt), Error)
            << "the stand-in encoder writes no MP3";
        const std::string expected = wav_image_pcm16(mix_to_pcm(mix, c.rate, c.gains), c.rate);
        const std::string input = enc.input();
        ASSERT_EQ(input.size(), expected.size()) << c.what;
        // EXPECT_TRUE rather than EXPECT_EQ keeps a mismatch from printing the binary images.
        EXPECT_TRUE(input == expected) << c.what;
    }
}

// --- Encoder failures ---------------------------------------------------------------------------
// (What each failure leaves at the destination is checked in whole_or_absent_test.cpp.)

TEST(ExportMp3, MissingOutputFolderIsAnErrorAndNothingIsMade) {
    RecordingEncoder enc;
    TempDir dir;
    const fs::path out = dir / "no-such-folder" / "song.mp3";
    try {
        const std::vector<std::int16_t> pcm(100, 1);
        encode_mp3(pcm, 44100, out, std::nullopt, EncoderChoice{enc.script.string(), {}});
        ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
    // The script's first command creates this file, so its absence shows that the script never
    // ran.
    EXPECT_FALSE(fs::exists(enc.dir / "args")) << "the encoder must not have been started";

    // Through the whole export as well, with the real encoder.
    EXPECT_THROW(encode_mp3(MixToEncode{sine(4410, 440, 0.5f), {}}, 44100, out, std::nullopt), Error);
    EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
}

// --- The real encoder and decoder --------------------------------------------------------------

TEST(ExportMp3, FindsTheEncoderOnThePathWhenNoneIsBesideTheProgram) {
    EXPECT_EQ(_find_lame(), "lame");  // the test program's folder holds no `lame`
    EXPECT_EQ(LAME_BIN(), "lame");
}

TEST(ExportMp3, RealMp3DecodesToTheInputLengthAndRate) {
    struct Case {
        std::size_t samples;
        int rate;
        std::optional<EqGains> gains;
        std::size_t decoded;
    } cases[] = {{44100, 44100, std::nullopt, 44100},
                 {88200, 22050, std::nullopt, 44100},
                 {44101, 22050, std::nullopt, 22051},
                 {30000, 44100, EqGains{6, 0, 0, 0, -6, -12}, 30000}};
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path out = dir / "song.mp3";
        const std::vector<float> mix = sine(c.samples, 440, 0.95f);
        encode_mp3(MixToEncode{mix, c.gains}, c.rate, out, std::nullopt).commit();
        ASSERT_TRUE(fs::exists(out));
        const std::string mp3 = read_file(out);
        ASSERT_GT(mp3.size(), 200u);
        // The cast matters where char is signed: 0xFF would read as -1. An ID3v2 tag in front
        // would begin with "ID3" instead.
        EXPECT_EQ(static_cast<unsigned char>(mp3[0]), 0xFF) << "starts with an MPEG frame";
        // This tag records the encoder's delay and padding, which is what lets the decoder return
        // exactly c.decoded samples below.
        EXPECT_NE(mp3.substr(0, 400).find("LAME"), std::string::npos) << "carries the LAME tag";
        const auto wav = decode_mp3(out);
        ASSERT_TRUE(wav.has_value());
        EXPECT_EQ(wav->rate, static_cast<std::uint32_t>(c.rate));
        EXPECT_EQ(wav->channels, 1);
        EXPECT_EQ(wav->samples.size(), c.decoded) << c.samples << " samples at " << c.rate;
        int peak = 0;
        for (auto s : wav->samples) peak = std::max(peak, std::abs(int(s)));
        if (c.samples > 0) {
            EXPECT_NEAR(peak, 31128, 2500) << "as loud as exported, give or take the codec";
        }
    }
}

TEST(ExportMp3, OutputPathStartingWithDashNamesAFile) {
    TempDir dir;
    const std::vector<float> mix = sine(22050, 440, 0.5f);
    // A relative name is written in the working folder: the export runs in a child whose working
    // folder is the temporary one, so this program's own never changes.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit: returning would run the rest of the tests a second time
    // and destroy its copy of dir. code starts at 1, so a throw is reported as a failure.
    if (child == 0) {
        int code = 1;
        try {
            fs::current_path(dir.path());
            encode_mp3(MixToEncode{mix, {}}, 44100, "-song.mp3", std::nullopt).commit();
            code = 0;
        } catch (const std::exception& e) {
            // stderr is not buffered, so the message gets out although _exit flushes nothing.
            std::fprintf(stderr, "%s\n", e.what());
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the export failed";
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"-song.mp3"});
    const auto wav = decode_mp3(dir / "-song.mp3");
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->samples.size(), 22050u);
}

}  // namespace
}  // namespace dovrel
