// Costs of the score editor on large scores: the colour spans of the whole text (read again on
// every edit up to ScoreHighlighter::SYNC_LIMIT characters, once typing pauses beyond), the
// diagnostic pass with its positions mapped to the editor's text (run off the UI thread), and a
// whole edit in a real editor: one key typed into a document of that size.
//   build-*/bench/window_editor_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <string>

#include "app/score_highlighter.hpp"
#include "common/random.hpp"
#include "generator/lofi.hpp"

namespace {

using namespace dovrel;

// Generated songs, each with its own track names, up to about `bytes` of text.
QString large_score(std::size_t bytes) {
    SeededRandom rng(7);
    std::string out = "BPM 90\n";
    for (int copy = 0; out.size() < bytes; ++copy) {
        std::string song = generate_lofi("Random", "Lush", 6.0, rng);
        std::size_t p = 0;
        while ((p = song.find("TRACK ", p)) != std::string::npos) {
            p = song.find_first_of(" \n{", p + 6);
            song.insert(p, "_" + std::to_string(copy));
        }
        out += song.substr(song.find("TRACK"));
    }
    return QString::fromStdString(out);
}

void BM_HighlightSpans(benchmark::State& state) {
    const QString score = large_score(static_cast<std::size_t>(state.range(0)));
    std::size_t spans = 0;
    for (auto _ : state) {
        spans = highlight_spans(score).size();
        benchmark::DoNotOptimize(spans);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * score.size() * 2);
    state.counters["chars"] = static_cast<double>(score.size());
    state.counters["spans"] = static_cast<double>(spans);
}

void BM_EditorDiagnostics(benchmark::State& state) {
    const QString score = large_score(static_cast<std::size_t>(state.range(0)));
    std::size_t found = 0;
    for (auto _ : state) {
        found = editor_diagnostics(score).size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["chars"] = static_cast<double>(score.size());
    state.counters["findings"] = static_cast<double>(found);
}

// One character typed into the middle of a document of that size with the highlighter
// attached (the text is read again at once only below SYNC_LIMIT).
void BM_TypeOneKey(benchmark::State& state) {
    QPlainTextEdit editor;
    editor.setPlainText(large_score(static_cast<std::size_t>(state.range(0))));
    ScoreHighlighter highlighter(editor.document());
    QTextCursor cursor(editor.document());
    cursor.setPosition(editor.document()->characterCount() / 2);
    for (auto _ : state) {
        cursor.insertText(QStringLiteral(" "));
        cursor.deletePreviousChar();
    }
    state.counters["chars"] = static_cast<double>(editor.document()->characterCount());
}

BENCHMARK(BM_HighlightSpans)->Arg(64 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditorDiagnostics)->Arg(64 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypeOneKey)->Arg(64 << 10)->Arg(200 << 10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
