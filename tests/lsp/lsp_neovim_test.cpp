// Neovim's built-in client against the real server: a headless Neovim opens a score, waits for
// the findings, asks for a hover and a completion, and writes what it received as JSON.
// (Skipped where no `nvim` is installed.)

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "score/diagnostics.hpp"
#include "synth/instruments.hpp"
#include "tests/hostile/bounded_run.hpp"
#include "tests/lsp/lsp_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace dovrel::test {
namespace {

std::string nvim_path() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::string p = std::string(dir) + "/nvim";
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

TEST(LspNeovim, TheEditorsOwnClientGetsFindingsHoverAndCompletion) {
    const std::string nvim = nvim_path();
    if (nvim.empty()) GTEST_SKIP() << "nvim is not installed (Debian package neovim)";
    TempDir dir;
    const std::string score =
        "BPM 90\n"
        "TRACK DeepPad VOL 60 { C4:q Zq E4:\n"
        "}\n";
    const auto path = dir.write("song.dovrel", score);
    const auto out = dir.path() / "received.json";
    const std::string script = std::string(DOVREL_SOURCE_DIR) + "/tests/lsp/neovim_client.lua";
    std::vector<std::string> env = {"HOME=" + dir.path().string(),
                                    "XDG_CONFIG_HOME=" + dir.path().string(),
                                    "XDG_DATA_HOME=" + dir.path().string(),
                                    "XDG_STATE_HOME=" + dir.path().string(),
                                    "DOVREL_TOOL=" + std::string(DOVREL_BIN_DIR) + "/dovrel-tool",
                                    "DOVREL_SCORE=" + path.string(),
                                    "DOVREL_RECEIVED=" + out.string(),
                                    "PATH=/usr/bin:/bin"};
    // A sanitizer build's settings reach the server that Neovim starts.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    const BoundedResult r =
        run_bounded({nvim, "--headless", "--clean", "-n", "-c", "luafile " + script}, dir.path(),
                    Limits{30, 90, 2048}, env);
    ASSERT_EQ(r.signal, 0) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::ifstream in(out);
    ASSERT_TRUE(in) << "Neovim wrote nothing: " << r.out << r.err;
    const Json got = Json::parse(in);

    // The findings are the diagnostic pass's, at its places (the score is ASCII, so Neovim's
    // 0-based columns are the pass's columns less one).
    std::vector<Diagnostic> expected = diagnose_score(score, surprising_voice_note);
    ASSERT_EQ(got["diagnostics"].size(), expected.size()) << got.dump();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Json& d = got["diagnostics"][i];
        EXPECT_EQ(d["message"], expected[i].message);
        EXPECT_EQ(d["lnum"], expected[i].line - 1);
        EXPECT_EQ(d["col"], expected[i].column - 1);
    }
    // Hover on the track name: the voice and the keyword that chose it.
    const std::string hover = got["hover"];
    EXPECT_NE(hover.find(std::string(instrument_for_upper_name("DEEPPAD").voice().name)),
              std::string::npos)
        << hover;
    EXPECT_NE(hover.find("`EP`"), std::string::npos) << hover;
    // Completion after "E4:": the length letters.
    std::set<std::string> labels;
    for (const Json& item : got["completion"]) labels.insert(item.get<std::string>());
    EXPECT_EQ(labels, (std::set<std::string>{"w", "h", "q", "e", "s", "t", "x"}));
}

}  // namespace
}  // namespace dovrel::test
