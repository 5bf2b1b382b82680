// `dovrel SCORE OUT` in every format, `dovrel-tool export`, `info`, `extract` and
// `batch --loudness`: the real programs on real files.

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "output/loudness.hpp"
#include "output/sound_file.hpp"
#include "output/tags.hpp"
#include "process_util.hpp"

namespace dovrel {
namespace {
using namespace dovrel::test;

// Runs the two built programs as child processes in temporary folders, then judges them by exit
// status, error text, folder contents and the audio files they leave. One short score feeds the
// export tests, so its text and length are the reference for what comes back out. Written files
// are checked both through the tool's own `info` and `extract` commands and by reading samples and
// tags directly through the library.
const std::string DOVREL = std::string(DOVREL_BIN_DIR) + "/dovrel";
const std::string TOOL = std::string(DOVREL_BIN_DIR) + "/dovrel-tool";
// Two bars at 120 BPM (4 s), with a reverb tail past the end.
const std::string SCORE =
    "BPM 120\nTRACK Keys REVERB 0.6 {\n  C4,E4,G4:h A3,C4,E4:h F3,A3,C4:h G3,B3,D4:h\n}\n";
// At 120 BPM a half note lasts one second, so the four chords give 4 * 44100 = 176400 samples,
// without the reverb tail.
constexpr long long SCORE_SAMPLES = 4 * 44100;

// Returns the number after the first "key: " found anywhere in the text. A missing key gives NAN,
// which equals nothing, so an EXPECT_EQ on the result fails instead of passing by accident. The
// key goes into the pattern unescaped, so it must hold no regex metacharacters.
double info_value(const std::string& info, const std::string& key) {
    const std::regex line(key + ": (-?[0-9.]+|-inf)");
    std::smatch m;
    if (!std::regex_search(info, m, line)) return NAN;
    return m[1] == "-inf" ? -INFINITY : std::stod(m[1]);
}

TEST(ExportTool, EveryFormatByExtensionCarriesItsScoreAndReadsBack) {
    struct Case {
        std::vector<std::string> args;  // after the program; "OUT" is the output name
        const char* out;
        const char* kind;
        int rate;
    } cases[] = {{{DOVREL, "song.dovrel", "OUT"}, "a.flac", "FLAC", 44100},
                 {{DOVREL, "song.dovrel", "OUT"}, "a.ogg", "Ogg Vorbis", 44100},
                 {{DOVREL, "song.dovrel", "OUT"}, "a.wav", "WAV", 44100},
                 {{TOOL, "export", "song.dovrel", "OUT", "--vintage"}, "v.flac", "FLAC", 22050},
                 {{TOOL, "export", "song.dovrel", "OUT", "--bits", "24"}, "b.wav", "WAV", 44100},
                 {{TOOL, "export", "song.dovrel", "OUT", "--eq", "6,0,0,0,-6,-12"}, "e.mp3", "MP3",
                  44100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        // A new folder for each case keeps the exact listing below free of earlier outputs.
        TempDir dir;
        write_file(dir / "song.dovrel", SCORE);
        std::vector<std::string> args = c.args;
        for (std::string& a : args)
            if (a == "OUT") a = c.out;
        const RunResult r = run_program(args, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> expected{c.out, "song.dovrel"};
        // folder_names returns sorted names, and the output can fall on either side of the score:
        // "a.flac" comes before "song.dovrel", "v.flac" after it.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(folder_names(dir.path()), expected);

        const RunResult extract = run_program({TOOL, "extract", c.out}, dir.path());
        EXPECT_EQ(extract.exit_code, 0) << extract.err;
        // The whole text must match, including the final newline.
        EXPECT_EQ(extract.out, SCORE);

        const RunResult info = run_program({TOOL, "info", c.out}, dir.path());
        ASSERT_EQ(info.exit_code, 0) << info.err;
        EXPECT_NE(info.out.find("format: " + std::string(c.kind) + " file"), std::string::npos)
            << info.out;
        EXPECT_EQ(info_value(info.out, "rate"), c.rate) << info.out;
        EXPECT_NE(info.out.find("score: yes"), std::string::npos) << info.out;
        // The score's four seconds, at the file's rate (a lossy codec may pad a little).
        std::smatch m;
        // Must stop the test on failure, since std::stod below would throw on an empty match.
        ASSERT_TRUE(std::regex_search(info.out, m, std::regex("\\(([0-9]+) samples\\)")));
        // The vintage case expects 176400 * 22050 / 44100 = 88200 samples. The 1200 allowed either
        // way is about 27 ms at 44100 Hz, or 54 ms at 22050 Hz.
        EXPECT_NEAR(std::stod(m[1]), SCORE_SAMPLES * c.rate / 44100.0, 1200) << info.out;
    }
}

TEST(ExportTool, LoudnessAndLoopFromTheCommandLine) {
    TempDir dir;
    write_file(dir / "song.dovrel", SCORE);
    const RunResult r = run_program(
        {TOOL, "export", "song.dovrel", "loop.flac", "--loop", "--loudness", "-16"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Sound sound = read_sound_file(dir / "loop.flac");
    const std::vector<double>& x = sound.samples;
    const int rate = sound.rate;
    // Unlike the plain exports above, a loop gets no tolerance: even one extra sample of reverb
    // tail would shift the repeat.
    EXPECT_EQ(static_cast<long long>(x.size()), SCORE_SAMPLES) << "exactly the score's length";
    const Loudness m = measure_loudness(x, rate);
    EXPECT_NEAR(m.integrated_lufs, -16, 0.5);
    EXPECT_LE(m.true_peak_dbtp, -0.9);

    // An MP3 loop is written, with a warning that players add gaps.
    const RunResult mp3 = run_program({TOOL, "export", "song.dovrel", "loop.mp3", "--loop"}, dir.path());
    EXPECT_EQ(mp3.exit_code, 0) << mp3.err;
    EXPECT_NE(mp3.err.find("not seamless"), std::string::npos) << mp3.err;
}

TEST(ExportTool, BadChoicesAreRefusedAndWriteNothing) {
    TempDir dir;
    write_file(dir / "song.dovrel", SCORE);
    // Status 2 for a choice the command line refuses, 1 for a file the command cannot use.
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {{{"export", "song.dovrel", "x.wav", "--bits", "8"}, 2},
                 {{"export", "song.dovrel", "x.wav", "--eq", "1,2,3"}, 2},
                 {{"export", "song.dovrel", "x.wav", "--eq", "1,2,3,4,5,500"}, 2},
                 {{"export", "song.dovrel", "x.wav", "--loudness", "5"}, 2},
                 {{"export", "missing.dovrel", "x.wav"}, 1},
                 {{"info", "song.dovrel"}, 1},
                 {{"info", "missing.flac"}, 1}};
    // The cases share one folder, so the single listing after the loop covers them all, and a file
    // left by any of them fails it.
    for (const auto& c : cases) {
        std::vector<std::string> full{TOOL};
        full.insert(full.end(), c.args.begin(), c.args.end());
        const RunResult r = run_program(full, dir.path());
        // The last argument is printed because it is the offending value in the option cases.
        EXPECT_EQ(r.exit_code, c.status) << c.args[0] << " " << c.args[1] << " " << c.args.back();
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"song.dovrel"});
}

TEST(ExportTool, ABatchWithALoudnessTargetGivesSongsOfOneLoudness) {
    TempDir dir;
    const RunResult r = run_program({TOOL, "batch", dir.path().string(), "--count", "3",
                                     "--minutes", "0.1", "--loudness", "-14", "--seed", "3"},
                                    dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<double> loudness;
    // Numbering starts at 001 because the folder is empty when the batch runs.
    for (const char* stem : {"lofi_001.mp3", "lofi_002.mp3", "lofi_003.mp3"}) {
        const Sound sound = read_sound_file(dir / stem);
        const std::vector<double>& x = sound.samples;
        const int rate = sound.rate;
        loudness.push_back(measure_loudness(x, rate).integrated_lufs);
        EXPECT_TRUE(read_score_tag(dir / stem).has_value());
    }
    const auto [lo, hi] = std::minmax_element(loudness.begin(), loudness.end());
    // Songs are compared with each other first, then the quietest with the target. Together these
    // bound the loudest too: the quietest may be at most -13, so none can exceed -12.5.
    EXPECT_LE(*hi - *lo, 0.5);
    EXPECT_NEAR(*lo, -14, 1.0);
}

}  // namespace
}  // namespace dovrel
