// dovrel-tool parse as a user runs it: the real program on real files and standard input.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "score/score.hpp"
#include "tests/support/run_program.hpp"

namespace dovrel {
namespace {

using namespace dovrel::test;

// Bass is written twice, so the second block has to replace the first. The drum names are in lower
// case and the comment sits inside a block, which lets one text exercise replacement, repeats,
// comments, drums and a dotted length.
const char* const SCORE =
    "BPM 86\n"
    "TRACK Bass VOL 80 { C2:h R:q }\n"
    "TRACK Keys LPF 0.4 REVERB 0.25 { [C4,E4,G4:w] x2 # chords\n k,s:e }\n"
    "TRACK Bass { F#5:q. }\n";

TEST(ParseTool, PrintsTheScoreAsJsonFromFileAndStandardInput) {
    TempDir dir;
    // The third argument of run_tool further down is this same file fed as standard input, so both
    // ways of reading see identical bytes.
    const auto path = dir.write("song.dovrel", SCORE).string();

    const ToolRun from_file = run_tool(dir, "parse " + quote(path));
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(from_file.err, "");
    EXPECT_EQ(from_file.out.back(), '\n');

    const auto json = nlohmann::json::parse(from_file.out);
    EXPECT_EQ(json.at("bpm"), 86);
    const auto& tracks = json.at("tracks");
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].at("name"), "Bass");  // replaced in place, keeps its first place
    EXPECT_EQ(tracks[1].at("name"), "Keys");

    const auto& bass = tracks[0].at("events");
    // Only F#5 is left: the C2 and the rest of the first Bass block are gone rather than joined
    // with the new event.
    ASSERT_EQ(bass.size(), 1u);
    // Exact equality of doubles is intended, because the printed digits must read back as the very
    // value note_to_freq returns.
    EXPECT_EQ(bass[0].at("freqs").get<std::vector<double>>(),
              std::vector<double>{note_to_freq("F#5")});
    // A quarter is 1 beat and the dot adds half of it, giving 1.5.
    EXPECT_EQ(bass[0].at("beats").get<double>(), 1.5);
    EXPECT_EQ(bass[0].at("names"), nlohmann::json::array({"F#5"}));
    // The replaced block had VOL 80; a value of 0.8 here would mean its header options leaked into
    // the new block.
    EXPECT_EQ(bass[0].at("vol").get<double>(), 1.0);

    const auto& keys = tracks[1].at("events");
    // The chord repeated twice gives two events and the drum hit a third.
    ASSERT_EQ(keys.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(
            keys[i].at("freqs").get<std::vector<double>>(),
            (std::vector<double>{note_to_freq("C4"), note_to_freq("E4"), note_to_freq("G4")}));
        EXPECT_EQ(keys[i].at("beats").get<double>(), 4.0);
        EXPECT_EQ(keys[i].at("lpf").get<double>(), 0.4);
        EXPECT_EQ(keys[i].at("rev_amt").get<double>(), 0.25);
    }
    // Drums carry no pitch, so the frequency list is empty, and the names come out in upper case
    // though written as k,s.
    EXPECT_EQ(keys[2].at("freqs"), nlohmann::json::array());
    EXPECT_EQ(keys[2].at("names"), nlohmann::json::array({"K", "S"}));

    // Shortest round-trip digits, whole doubles with a point, keys in the documented order.
    EXPECT_NE(from_file.out.find("261.6255653005986,"), std::string::npos) << from_file.out;
    EXPECT_NE(from_file.out.find("\"beats\":4.0"), std::string::npos) << from_file.out;
    // Key order has to be checked on the raw text, since nlohmann::json sorts object keys when it
    // parses.
    EXPECT_EQ(
        from_file.out.find("{\"bpm\":86,\"tracks\":[{\"name\":\"Bass\",\"events\":[{\"freqs\":"),
        0u)
        << from_file.out;
    // The closing brace right after rev_amt also shows that a plain event ends there, without
    // further fields.
    EXPECT_NE(from_file.out.find("\"names\":[\"F#5\"],\"vol\":1.0,\"lpf\":1.0,\"rev_amt\":0.0}"),
              std::string::npos)
        << from_file.out;

    // No argument and a lone dash both mean standard input, and each must give the same bytes as
    // reading the file.
    for (const char* args : {"parse", "parse -"}) {
        SCOPED_TRACE(args);
        const ToolRun from_stdin = run_tool(dir, args, path);
        EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
        EXPECT_EQ(from_stdin.out, from_file.out);
    }
}

TEST(ParseTool, WritesNonFiniteNumbersAsStrings) {
    TempDir dir;
    // A 1 followed by 400 zeros exceeds the largest double, about 1.8e308, so VOL reads as
    // infinity. C1028 lies 1024 octaves above C4 and overflows too, while C-2000 is so low that
    // its frequency underflows to 0, an ordinary number. JSON has no literal for infinity, hence
    // the strings.
    const auto path = dir.write("extreme.dovrel",
                                "TRACK A VOL 1" + std::string(400, '0') + " { C1028:q C-2000:q }")
                          .string();
    const ToolRun r = run_tool(dir, "parse " + quote(path));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    const auto& events = json.at("tracks").at(0).at("events");
    EXPECT_EQ(events.at(0).at("freqs"), nlohmann::json::array({"inf"}));
    EXPECT_EQ(events.at(0).at("vol"), "inf");
    EXPECT_EQ(events.at(1).at("freqs").at(0).get<double>(), 0.0);
}

TEST(ParseTool, FailuresGoToStandardErrorWithExitStatusOne) {
    TempDir dir;
    // In the first case \xC3 opens a two-byte UTF-8 sequence, but the bracket after it is no
    // continuation byte. A1028 is refused outright, unlike the C1028 of the test above, which
    // reads as infinity.
    const struct {
        const char* file;  // written into the folder, or nullptr for a missing file
        const char* bytes;
        const char* needle;  // expected in the message
    } cases[] = {
        {"bad-utf8.dovrel", "TRACK A { C4:q \xC3( }", "not valid UTF-8"},
        {"lpf.dovrel", "TRACK A LPF 1.2.3 { C4:q }", "1.2.3"},
        {"high.dovrel", "TRACK A { A1028:q }", "A1028"},
        {"huge.dovrel", "TRACK A { [C4:q] x99999999999 }", "64 MiB"},
        {nullptr, nullptr, "No such file or directory"},
    };
    for (const auto& c : cases) {
        // The null entry writes nothing, so the path points at a file that does not exist.
        const auto path = c.file ? dir.write(c.file, c.bytes) : dir.path() / "absent.dovrel";
        SCOPED_TRACE(path.string());
        const ToolRun r = run_tool(dir, "parse " + quote(path.string()));
        EXPECT_EQ(r.status, 1);
        // A failed run must leave standard output empty, so a program reading it never gets
        // partial JSON.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.needle), std::string::npos) << r.err;
        if (!c.file || std::string(c.needle) == "not valid UTF-8") {
            EXPECT_NE(r.err.find(path.string()), std::string::npos) << r.err;  // names the file
        }
    }

    // The byte 0xFF never occurs in UTF-8. Piped input has no path to name, so the message must
    // speak of standard input instead.
    const auto bad = dir.write("bad.dovrel", "BPM 90\n\xFF");
    const ToolRun piped = run_tool(dir, "parse", bad.string());
    EXPECT_EQ(piped.status, 1);
    EXPECT_NE(piped.err.find("Standard input is not valid UTF-8"), std::string::npos) << piped.err;
}

// Only a score that opts in gains the fields of the extended language.
TEST(ParseTool, PrintsTheExtendedFieldsOnlyForADovrel2Score) {
    TempDir dir;
    const auto plain = dir.write("plain.dovrel", SCORE).string();
    // The first line opts in to the extended language; the part hook is then played from the track
    // by $hook.
    const auto extended = dir.write(
        "extended.dovrel",
        "DOVREL 2\nBPM 90\nBPM 60 AT 8 OVER 2\nPART hook { C4:q~ C4:e }\n"
        "TRACK Lead SWING 60 { !p $hook E4:e'> }\n");
    const ToolRun p = run_tool(dir, "parse " + quote(plain));
    ASSERT_EQ(p.status, 0) << p.err;
    const auto pj = nlohmann::json::parse(p.out);
    for (const char* key : {"version", "tempo_map", "parts"}) EXPECT_FALSE(pj.contains(key)) << key;
    EXPECT_FALSE(pj["tracks"][0].contains("swing"));
    EXPECT_FALSE(pj["tracks"][0]["events"][0].contains("level"));

    const ToolRun e = run_tool(dir, "parse " + quote(extended));
    ASSERT_EQ(e.status, 0) << e.err;
    const auto ej = nlohmann::json::parse(e.out);
    EXPECT_EQ(ej["version"], 2);
    // Only the tempo with a position enters the map; the opening BPM 90 does not.
    EXPECT_EQ(ej["tempo_map"], nlohmann::json::parse(R"([{"beat":8.0,"bpm":60,"over":2.0}])"));
    EXPECT_EQ(ej["parts"], nlohmann::json::parse(R"(["hook"])"));
    const auto& track = ej["tracks"][0];
    EXPECT_EQ(track["swing"], 60);
    // Three notes are written, but the tie joins the two C4 of the part into one event of 1 + 0.5
    // = 1.5 beats, and tied counts the notes joined.
    ASSERT_EQ(track["events"].size(), 2U);
    EXPECT_EQ(track["events"][0]["beats"], 1.5);
    EXPECT_EQ(track["events"][0]["tied"], 2);
    // The mark !p stands for 8 dB below full level, 10^(-8/20) or about 0.398.
    EXPECT_DOUBLE_EQ(track["events"][0]["level"].get<double>(), std::pow(10.0, -8 / 20.0));
    EXPECT_EQ(track["events"][1]["accent"], true);
    EXPECT_EQ(track["events"][1]["staccato"], true);
    // In an extended score the accent field is present even when false.
    EXPECT_EQ(track["events"][0]["accent"], false);

    // An unknown part: the error names its line and column.
    const auto bad = dir.write("bad.dovrel", "DOVREL 2\nTRACK Lead { C4:q $missing }\n").string();
    const ToolRun b = run_tool(dir, "parse " + quote(bad));
    EXPECT_EQ(b.status, 1);
    // Columns count from 1: in the second line C4:q fills columns 14 to 17, so the dollar sign
    // stands at 19.
    EXPECT_NE(b.err.find("Line 2, column 19: no part is named 'missing'"), std::string::npos) << b.err;
}

}  // namespace
}  // namespace dovrel
