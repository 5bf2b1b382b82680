// Every bundled example score lints without a finding (even under --strict) and renders to a
// song as long as its longest track.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/run_program.hpp"

namespace dovrel::test {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> examples() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(fs::path(DOVREL_SOURCE_DIR) / "examples"))
        if (e.path().extension() == ".dovrel") found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
}

// Frames of a mono 32-bit float WAV written by `dovrel-tool render`: the size of its data chunk.
std::uint64_t wav_frames(const std::string& wav) {
    for (std::size_t at = 12; at + 8 <= wav.size();) {
        std::uint32_t len = 0;
        std::memcpy(&len, wav.data() + at + 4, 4);
        if (wav.compare(at, 4, "data") == 0) return len / 4;
        at += 8 + len + (len & 1);
    }
    return 0;
}

// Seconds to a beat of a parsed score: at its tempo, or through its tempo map (changes at once
// or in a straight line over some beats), summed in small steps.
double song_seconds(const nlohmann::json& score, double beats) {
    const double start = score["bpm"].get<double>();
    if (!score.contains("tempo_map")) return beats * 60.0 / start;
    auto tempo = [&](double at) {
        double t = start;
        for (const auto& c : score["tempo_map"]) {
            const double b = c["beat"].get<double>(), over = c["over"].get<double>();
            const double to = c["bpm"].get<double>();
            if (at < b) break;
            t = over > 0 && at < b + over ? t + (to - t) * (at - b) / over : to;
        }
        return t;
    };
    const int steps = 100000;
    double seconds = 0.0;
    for (int i = 0; i < steps; ++i) seconds += 60.0 / tempo((i + 0.5) * beats / steps) * beats / steps;
    return seconds;
}

TEST(Examples, ThereAreSeveral) { EXPECT_GE(examples().size(), 12U); }

TEST(Examples, EachLintsCleanAndRendersToItsLength) {
    for (const fs::path& score : examples()) {
        SCOPED_TRACE(score.filename().string());
        TempDir dir;
        const ToolRun lint = run_tool(dir, "lint --strict " + quote(score.string()));
        EXPECT_EQ(lint.status, 0) << lint.err;
        EXPECT_EQ(lint.out + lint.err, "");

        const ToolRun parse = run_tool(dir, "parse " + quote(score.string()));
        ASSERT_EQ(parse.status, 0) << parse.err;
        const auto json = nlohmann::json::parse(parse.out);
        double longest = 0.0;
        for (const auto& track : json["tracks"]) {
            double beats = 0.0;
            for (const auto& event : track["events"]) beats += event["beats"].get<double>();
            longest = std::max(longest, beats);
        }
        ASSERT_GT(longest, 0.0);
        const double seconds = song_seconds(json, longest);

        const fs::path wav = dir / "song.wav";
        const ToolRun render =
            run_tool(dir, "render " + quote(score.string()) + " " + quote(wav.string()));
        ASSERT_EQ(render.status, 0) << render.err;
        // Each step is cut to whole samples and drum steps may lag a little behind.
        const double frames = static_cast<double>(wav_frames(read_all(wav)));
        EXPECT_NEAR(frames / 44100.0, seconds, 0.25);
    }
}

}  // namespace
}  // namespace dovrel::test
