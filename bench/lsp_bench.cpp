// The language server on a 200 KB score (generated songs, one after another, as separate
// tracks): the findings after a one-character edit, from the edit's message to the published
// findings, and a hover, on the text as the last edit left it (its scan made once) and right
// after an edit (the scan made again). The server debounces findings (200 ms after the last
// edit); these figures are the work behind that delay.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "common/random.hpp"
#include "generator/lofi.hpp"
#include "tools/lsp/server.hpp"

namespace {

using dovrel::lsp::Json;

// About 200 KB of score: generated songs whose tracks are renamed apart.
std::string score_200k() {
    std::string s;
    dovrel::SeededRandom rng(7);
    for (int n = 0; s.size() < 200 * 1024; ++n) {
        std::string song = dovrel::generate_lofi("Random", "Lush", 4.0, rng);
        for (std::size_t at = song.find("TRACK "); at != std::string::npos;
             at = song.find("TRACK ", at + 6))
            song.insert(at + 6, "S" + std::to_string(n) + "_");
        s += song;
    }
    return s;
}

dovrel::lsp::Frame message(const Json& m) {
    return {dovrel::lsp::Frame::Kind::Message, m.dump(), {}};
}

const std::string URI = "file:///bench.dovrel";

// A server writing to /dev/null, with the score open and its first findings published.
struct Session {
    int sink = ::open("/dev/null", O_WRONLY);
    dovrel::lsp::MessageWriter out{sink};
    dovrel::lsp::LspServer server{out, dovrel::lsp::ServerOptions{}};
    std::string text = score_200k();
    std::int64_t version = 1;

    Session() {
        server.handle(message({{"jsonrpc", "2.0"},
                               {"id", 1},
                               {"method", "initialize"},
                               {"params", {{"capabilities", Json::object()}}}}));
        server.handle(message(
            {{"jsonrpc", "2.0"},
             {"method", "textDocument/didOpen"},
             {"params",
              {{"textDocument",
                {{"uri", URI}, {"languageId", "dovrel"}, {"version", 1}, {"text", text}}}}}}));
        server.publish_due(dovrel::lsp::Clock::time_point::max());
    }
    ~Session() { ::close(sink); }

    // One character of the first note's length, swapped between "q" and "h" (the same place on
    // every edit: line and character of the first ":q" or ":h" found).
    void edit_one_character() {
        std::size_t at = text.find(":q");
        if (at == std::string::npos ||
            (text.find(":h") != std::string::npos && text.find(":h") < at))
            at = text.find(":h");
        ++at;
        const char now = text[at] == 'q' ? 'h' : 'q';
        text[at] = now;
        std::size_t line = 0, column = 0;
        for (std::size_t i = 0; i < at; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;  // the generated text is ASCII
            }
        }
        const Json start = {{"line", line}, {"character", column}};
        const Json end = {{"line", line}, {"character", column + 1}};
        const Json change = {{"range", {{"start", start}, {"end", end}}},
                             {"text", std::string(1, now)}};
        server.handle(message({{"jsonrpc", "2.0"},
                               {"method", "textDocument/didChange"},
                               {"params",
                                {{"textDocument", {{"uri", URI}, {"version", ++version}}},
                                 {"contentChanges", Json::array({change})}}}}));
    }

    void hover() {
        server.handle(message(
            {{"jsonrpc", "2.0"},
             {"id", 2},
             {"method", "textDocument/hover"},
             {"params",
              {{"textDocument", {{"uri", URI}}}, {"position", {{"line", 3}, {"character", 8}}}}}}));
    }
};

void BM_FindingsAfterOneCharacterEdit(benchmark::State& state) {
    Session s;
    for (auto _ : state) {
        s.edit_one_character();
        s.server.publish_due(dovrel::lsp::Clock::time_point::max());
    }
    state.counters["score_bytes"] = static_cast<double>(s.text.size());
}
BENCHMARK(BM_FindingsAfterOneCharacterEdit)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_Hover(benchmark::State& state) {
    Session s;
    s.hover();  // the scan, made once
    for (auto _ : state) s.hover();
}
BENCHMARK(BM_Hover)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_HoverAfterOneCharacterEdit(benchmark::State& state) {
    Session s;
    for (auto _ : state) {
        s.edit_one_character();
        s.hover();
    }
}
BENCHMARK(BM_HoverAfterOneCharacterEdit)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
