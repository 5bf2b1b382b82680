// The `dovrel` program on the command line, with the real renderer, encoder and decoder, and
// with stand-in encoders placed beside a copy of the program (it looks there first).

#include <gtest/gtest.h>

#include "output/export.hpp"
#include "output/pending_file.hpp"
#include "pipeline/song.hpp"
#include "process_util.hpp"

namespace dovrel {
namespace {
using namespace dovrel::test;

const fs::path DOVREL = fs::path(DOVREL_BIN_DIR) / "dovrel";

// 120 BPM: a quarter note is 22050 samples, so this score is 88200 samples (2 s) long.
const char* const SCORE = "BPM 120\nTRACK Lead {\n  C4:q E4:q G4:h\n}\n";
// Two quarters and a half make 22050 + 22050 + 44100 samples. The tests below derive the decoded
// length and the sizes in the WAV header from this number, so it has to change together with
// SCORE.
constexpr std::size_t SCORE_SAMPLES = 88200;
const char* const NO_TRACKS_MESSAGE = "No valid TRACK blocks found \u2014 is this a .dovrel file?";

// A folder with a score, and optionally a copy of the program with a stand-in `lame` beside it.
struct Workspace {
    // dir has to stay the first member: score is built from it, and the constructor then writes
    // the file there. Members are destroyed in reverse order, so dir also goes last.
    TempDir dir;
    fs::path score = dir / "song.dovrel";
    fs::path program = DOVREL;
    explicit Workspace(const std::string& score_text = SCORE) { write_file(score, score_text); }

    // Copies the program into a folder of its own, with `lame` holding `script` beside it.
    void lame_beside(const std::string& script, bool executable = true) {
        // Works once per Workspace: fs::copy_file throws when its target exists, so a test that
        // loops needs a new Workspace each time round. From here on run() starts the copy, because
        // program now names it.
        const fs::path bin = dir / "bin";
        fs::create_directory(bin);
        program = bin / "dovrel";
        fs::copy_file(DOVREL, program);
        if (executable) {
            write_script(bin / "lame", script);
        } else {
            write_file(bin / "lame", script);
        }
    }
    // Runs in the workspace folder, so relative names such as "song.dovrel" are looked up there.
    // args is taken by value because the program's path is put in front of it.
    RunResult run(std::vector<std::string> args,
                  const std::optional<std::vector<std::string>>& env = std::nullopt) const {
        args.insert(args.begin(), program.string());
        RunOptions options;
        options.env = env;
        return run_program(args, dir.path(), options);
    }
};

TEST(CommandLine, RendersTheScoreToARealMp3) {
    Workspace ws;
    const RunResult r = ws.run({ws.score.string(), "song.mp3"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "") << "nothing is printed on success";
    const auto wav = decode_mp3(ws.dir / "song.mp3");
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->rate, 44100u);
    EXPECT_EQ(wav->channels, 1);
    // The encoder pads its input to whole frames, so an exact match shows that delay and padding
    // were trimmed again on decoding.
    EXPECT_EQ(wav->samples.size(), SCORE_SAMPLES);
}

TEST(CommandLine, OneArgumentWritesOutMp3AndAThirdIsIgnored) {
    Workspace ws;
    EXPECT_EQ(ws.run({"song.dovrel"}).exit_code, 0);
    EXPECT_TRUE(fs::exists(ws.dir / "out.mp3"));

    const RunResult r = ws.run({"song.dovrel", "second.mp3", "third.mp3"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::exists(ws.dir / "second.mp3"));
    EXPECT_FALSE(fs::exists(ws.dir / "third.mp3"));
}

TEST(CommandLine, VintageRenderDecodesAtHalfTheRate) {
    Workspace ws;
    // Calls the library directly instead of starting the program, with true for the vintage
    // setting. Half the samples at half the rate, 44100 at 22050, still last the 2 s of the score.
    synthesize(ws.score, ws.dir / "vintage.mp3", true);
    const auto wav = decode_mp3(ws.dir / "vintage.mp3");
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->rate, 22050u);
    EXPECT_EQ(wav->samples.size(), SCORE_SAMPLES / 2);
}

// The encoder writes a hidden pending file in the output's folder (its last argument); the song
// takes its name only once that file is checked.
TEST(CommandLine, EncoderBesideTheProgramGetsTheArgumentsAndTheWavImage) {
    for (const std::string out : {"song.mp3", "-song.mp3"}) {
        Workspace ws;
        // The script writes its own path and arguments one a line, saves standard input, then
        // replaces itself with the real encoder reading the saved copy, so the program still gets
        // a true MP3 and exit status. The plain name `lame` is looked up on the search path, to
        // which the script's own folder is not added here, so it does not call itself.
        ws.lame_beside("printf '%s\\n' \"$0\" \"$@\" > '" + (ws.dir / "args").string() +
                       "'\ncat > '" + (ws.dir / "stdin").string() + "'\nexec lame \"$@\" < '" +
                       (ws.dir / "stdin").string() + "'");
        const RunResult r = ws.run({"song.dovrel", out});
        ASSERT_EQ(r.exit_code, 0) << r.err;

        std::vector<std::string> args;
        std::istringstream in(read_file(ws.dir / "args"));
        for (std::string line; std::getline(in, line);) args.push_back(line);
        // The script's path plus seven arguments. The first seven entries are fixed and compared
        // whole; the last is a generated name, so only its form is checked.
        ASSERT_EQ(args.size(), 8u);
        const std::vector<std::string> expected = {(ws.dir / "bin" / "lame").string(),
                                                   "--quiet",
                                                   "-V",
                                                   "5",
                                                   "--resample",
                                                   "44",
                                                   "-"};
        EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 7), expected);
        EXPECT_TRUE(is_pending_file_name(args[7])) << args[7];
        EXPECT_TRUE(decode_mp3(ws.dir / out).has_value());
        EXPECT_FALSE(fs::exists(ws.dir / args[7]));

        const std::string image = read_file(ws.dir / "stdin");
        ASSERT_EQ(image.size(), 44 + 2 * SCORE_SAMPLES);
        const auto wav = parse_wav(image);
        ASSERT_TRUE(wav.has_value());
        EXPECT_EQ(wav->data_offset, 44u) << "the canonical 44-byte header";
        // RIFF counts what follows its own 8 bytes of id and size: 44 + 176400 - 8 = 176436.
        EXPECT_EQ(wav->riff_size, 36 + 2 * SCORE_SAMPLES);
        EXPECT_EQ(wav->format, 1);
        EXPECT_EQ(wav->channels, 1);
        EXPECT_EQ(wav->rate, 44100u);
        EXPECT_EQ(wav->byte_rate, 88200u);
        EXPECT_EQ(wav->block_align, 2);
        EXPECT_EQ(wav->bits, 16);
        EXPECT_EQ(wav->data_size, 2 * SCORE_SAMPLES);
        int peak = 0;
        for (auto s : wav->samples) peak = std::max(peak, std::abs(int(s)));
        // 0.95 of full scale, cut off toward zero: 0.95 * 32767 = 31128.65 gives 31128.
        EXPECT_EQ(peak, 31128);
    }
}

struct CliFailure {
    const char* what;
    std::string score;                // score text; empty means no score file at all
    std::string out;                  // output argument
    std::optional<std::string> lame;  // stand-in encoder beside the program
    bool lame_executable;
    bool empty_path;  // run with an empty program search path
    std::string message_part;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const CliFailure& c, std::ostream* os) {
    *os << c.what;
}

class CommandLineFailure : public ::testing::TestWithParam<CliFailure> {};

TEST_P(CommandLineFailure, ExitsWithStatusOneAndAMessageAndNoMp3) {
    const CliFailure& c = GetParam();
    Workspace ws(c.score);
    // The constructor has already written an empty file, which is not the same case as a missing
    // one, so it is removed.
    if (c.score.empty()) fs::remove(ws.score);
    if (c.lame) ws.lame_beside(*c.lame, c.lame_executable);
    std::optional<std::vector<std::string>> env;
    // Names a folder that this test does not create, so no encoder can be found there. The program
    // itself is started by its path and needs no search.
    if (c.empty_path) env = std::vector<std::string>{"PATH=" + (ws.dir / "nothing").string()};
    const RunResult r = ws.run({"song.dovrel", c.out}, env);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_NE(r.err.find(c.message_part), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    for (const auto& entry : fs::recursive_directory_iterator(ws.dir.path())) {
        EXPECT_NE(entry.path().extension(), ".mp3") << c.what << ": " << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineFailure,
    ::testing::Values(CliFailure{"score without TRACK blocks", "BPM 90\njust words\n", "song.mp3",
                                 std::nullopt, true, false, NO_TRACKS_MESSAGE},
                      CliFailure{"missing score file", "", "song.mp3", std::nullopt, true, false,
                                 "song.dovrel"},
                      CliFailure{"output folder missing", SCORE, "gone/song.mp3", std::nullopt,
                                 true, false, "does not exist"},
                      CliFailure{"no encoder on the search path", SCORE, "song.mp3", std::nullopt,
                                 true, true, "No such file or directory"},
                      CliFailure{"encoder beside the program cannot be executed", SCORE, "song.mp3",
                                 std::string("cat > /dev/null"), false, false, "Permission denied"},
                      CliFailure{"encoder fails", SCORE, "song.mp3",
                                 std::string("cat > /dev/null; printf half > \"$7\"; exit 2"), true,
                                 false, "exit status 2"},
                      CliFailure{"every token dropped: no audio", "TRACK Lead { C4 D4 E4 }\n",
                                 "song.mp3", std::nullopt, true, false, "no audio"},
                      CliFailure{"a tempo so fast that no step lasts a sample",
                                 "BPM 100000000\nTRACK Lead { C4:q D4:q }\n", "song.mp3",
                                 std::nullopt, true, false, "no audio"},
                      CliFailure{"an empty output path", SCORE, "", std::nullopt, true, false,
                                 "No output file was named"},
                      CliFailure{"encoder dies", SCORE, "song.mp3",
                                 std::string("head -c 1000 > \"$7\"; kill -SEGV $$"), true, false,
                                 "killed by signal 11"}));

}  // namespace
}  // namespace dovrel
