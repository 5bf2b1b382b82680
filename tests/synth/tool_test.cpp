// dovrel-tool render and stems, run as real processes on real files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "synth/mix.hpp"
#include "synth/render.hpp"
#include "synth_test_util.hpp"
#include "tests/support/run_program.hpp"

namespace dovrel {
namespace {

namespace fs = std::filesystem;

using test::run_tool;
using test::ToolRun;

// The zeros double as the failure result: a file that is missing or is no WAVE gives format 0 and
// no samples, so the checks for format 3 (IEEE float) catch it.
struct Wav {
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::vector<float> samples;
};

// The chunks of a RIFF WAVE file, walked as a reader does: "fmt " for the format, "data" for the
// samples, whatever else lies between (a float WAV's "fact") passed over.
Wav read_wav(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    Wav w;
    // The length test comes first because compare throws when its start lies past the end of the
    // string.
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        return w;
    // The chunks begin after "RIFF", the four-byte size and "WAVE".
    std::size_t at = 12;
    // A chunk header is eight bytes, id then size, so this bound keeps both reads below inside the
    // file.
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        const std::size_t body = at + 8;
        // Bytes 8 to 13 of the body, the byte rate and block align, are skipped, which is why the
        // bit depth is read at 14.
        if (bytes.compare(at, 4, "fmt ") == 0 && body + 16 <= bytes.size()) {
            std::memcpy(&w.format, bytes.data() + body, 2);
            std::memcpy(&w.channels, bytes.data() + body + 2, 2);
            std::memcpy(&w.rate, bytes.data() + body + 4, 4);
            std::memcpy(&w.bits, bytes.data() + body + 14, 2);
        } else if (bytes.compare(at, 4, "data") == 0) {
            // A size field larger than what is left of the file is cut to the bytes present, and a
            // trailing partial sample is dropped: 10 bytes give 2 floats.
            w.samples.resize(std::min<std::size_t>(size, bytes.size() - body) / 4);
            std::memcpy(w.samples.data(), bytes.data() + body, w.samples.size() * 4);
            // The walk ends here, so a "fmt " chunk placed after the data would leave the format
            // fields at zero.
            break;
        }
        // Chunks start at even offsets: a body of 5 bytes is followed by one pad byte, which its
        // size doesn't count.
        at = body + size + (size & 1);
    }
    return w;
}

// "Lead" and "LEAD" differ only in case, which the stems test needs to make two file names
// collide.
const char* SONG = R"(BPM 110
TRACK Drums { K:q S:q K:e K:e S:q }
TRACK Lead REVERB 0.3 { C5:e D5:e E5:q G5:h }
TRACK LEAD { R:q C4:h }
TRACK Sub_Bass { C2:w }
)";

class RenderTool : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::fresh_temp_dir("tool");
        score_ = dir_ / "song.dovrel";
        // The temporary stream closes at the end of this statement, so the score is fully on disk
        // before a test starts the tool.
        std::ofstream(score_) << SONG;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_, score_;
};

TEST_F(RenderTool, RenderWritesTheExactMixAsFloatWav) {
    const fs::path out = dir_ / "mix.wav";
    const ToolRun r =
        run_tool(dir_, "render --seed 7 '" + score_.string() + "' '" + out.string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    const Wav w = read_wav(out);
    EXPECT_EQ(w.format, 3);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.rate, 44100u);
    EXPECT_EQ(w.bits, 32);
    // The same seed as on the command line: the samples must match exactly across the two
    // processes, with no tolerance.
    SeededRandom rng(7);
    const Mix mix = synthesize_mix(score_, false, std::nullopt, rng);
    EXPECT_EQ(w.samples, mix.samples);
    EXPECT_FALSE(fs::exists(dir_ / "mix.wav.part"));
}

TEST_F(RenderTool, StemsWriteOneFilePerTrackPaddedToTheMix) {
    // Neither level exists yet, so the tool has to create both.
    const fs::path out = dir_ / "stems" / "deeper";
    const ToolRun r =
        run_tool(dir_, "stems --seed 9 '" + score_.string() + "' '" + out.string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    SeededRandom rng(9);
    const std::vector<Stem> stems = render_stems(score_, std::nullopt, rng);
    // Must stop the test on failure, since the loop below indexes the four file names by stem.
    ASSERT_EQ(stems.size(), 4u);
    // "Lead" and "LEAD" get files that differ beyond case.
    const char* files[] = {"Drums.wav", "Lead.wav", "LEAD_2.wav", "Sub_Bass.wav"};
    for (std::size_t i = 0; i < stems.size(); ++i) {
        const Wav w = read_wav(out / files[i]);
        ASSERT_EQ(w.samples.size(), stems[i].samples.size()) << files[i];
        EXPECT_EQ(w.format, 3);
        EXPECT_EQ(w.rate, 44100u);
        // The file holds 32-bit floats, so the stem is narrowed the same way before the exact
        // comparison.
        for (std::size_t k = 0; k < w.samples.size(); ++k)
            ASSERT_EQ(w.samples[k], static_cast<float>(stems[i].samples[k]))
                << files[i] << " " << k;
    }
    // Counts the directory's entries, so a stray extra file fails the test too.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 4);
}

TEST(StemFileName, KeepsWordsAndReplacesTheRest) {
    struct Case {
        const char* track;
        const char* file;
    };
    // A slash, backslash, space or colon becomes one underscore each, while the UTF-8 bytes of an
    // accented letter stay. The empty name and ".." still have to give a usable file name.
    const Case cases[] = {
        {"Lead", "Lead"},   {"Sub/Bass", "Sub_Bass"},       {"..", "_.."},  {"", "_"},
        {"a b:c", "a_b_c"}, {"Caf\xC3\xA9", "Caf\xC3\xA9"}, {"x\\y", "x_y"}};
    for (const Case& c : cases) EXPECT_EQ(stem_file_stem(c.track), c.file) << c.track;
}

TEST_F(RenderTool, FailuresGoToStandardErrorWithStatusOne) {
    std::ofstream(dir_ / "zero.dovrel") << "BPM 0\nTRACK A { C4:q }";
    std::ofstream(dir_ / "none.dovrel") << "just text";
    // Four tracks of an hour: stems too large to hold, refused before any is rendered.
    std::ofstream(dir_ / "wide.dovrel")
        << "BPM 1\nTRACK A { [R:q] x60 }\nTRACK B { R:q }\nTRACK C { R:q }\nTRACK D { R:q }\n";
    // Two targets of the wrong kind: a directory where render wants a file, and a file where stems
    // wants a directory.
    fs::create_directories(dir_ / "taken");
    std::ofstream(dir_ / "a_file") << "x";
    struct Case {
        std::string args;
        std::string expected;
        // Left empty where the target exists before the run, which skips the check below.
        fs::path must_not_exist;
    };
    const std::string missing = (dir_ / "missing.dovrel").string();
    // The byte count for the wide score: 60 beats at BPM 1 are 3600 s, times 44100 samples, 8
    // bytes and 4 tracks, is 5080320000. The one-beat tracks count at full length because stems
    // are padded.
    const Case cases[] = {
        {"render '" + missing + "' '" + (dir_ / "o1.wav").string() + "'", missing, dir_ / "o1.wav"},
        {"render '" + (dir_ / "zero.dovrel").string() + "' '" + (dir_ / "o2.wav").string() + "'",
         "Tempo is 0 BPM", dir_ / "o2.wav"},
        {"stems '" + (dir_ / "none.dovrel").string() + "' '" + (dir_ / "o3").string() + "'",
         "No valid TRACK blocks found", dir_ / "o3"},
        {"stems '" + (dir_ / "wide.dovrel").string() + "' '" + (dir_ / "o4").string() + "'",
         "The stems of this score would take 5080320000 bytes", dir_ / "o4"},
        {"render '" + score_.string() + "' '" + (dir_ / "taken").string() + "'",
         (dir_ / "taken").string(),
         {}},
        {"stems '" + score_.string() + "' '" + (dir_ / "a_file").string() + "'",
         (dir_ / "a_file").string(),
         {}},
    };
    for (const Case& c : cases) {
        const ToolRun r = run_tool(dir_, c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.args << "\n" << r.err;
        if (!c.must_not_exist.empty()) {
            EXPECT_FALSE(fs::exists(c.must_not_exist)) << c.args;
        }
    }
    // The failed render must not have replaced or removed the directory in its way.
    EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
}

}  // namespace
}  // namespace dovrel
