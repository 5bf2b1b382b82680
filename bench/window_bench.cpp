// Costs on the window's side of the thread contract: the equalizer setting read once per
// playback block (as a list, and as the audio thread's snapshot; alone, and while the UI thread
// publishes drag steps), a full redraw of the equalizer canvas per drag step, and the preview
// cut of a long score.
//   build-*/bench/window_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/dovrel_app.hpp"
#include "app/eq_widget.hpp"

namespace {

using namespace dovrel;

// The setting read as a list (get_gains, for the exporting threads) or as the audio callback's
// snapshot; alone, or while the UI thread publishes new gains as fast as it can, far more often
// than any drag.
void BM_SettingRead(benchmark::State& state) {
    const bool snapshot = state.range(0) != 0;
    const bool written = state.range(1) != 0;
    EqSetting setting;
    setting.set(true, {4, 2, 0, -2, 0, 4});
    std::atomic<bool> stop{false};
    std::thread writer;
    if (written) {
        writer = std::thread([&] {
            double v = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                v = v > 99 ? -100 : v + 0.1;
                setting.set(true, {v, v, v, v, v, v});
            }
        });
    }
    for (auto _ : state) {
        if (snapshot) {
            benchmark::DoNotOptimize(setting.snapshot());
        } else {
            benchmark::DoNotOptimize(setting.get_gains());
        }
    }
    stop = true;
    if (writer.joinable()) writer.join();
    state.SetLabel(std::string(snapshot ? "snapshot" : "get_gains") +
                   (written ? ", while written" : ""));
}
BENCHMARK(BM_SettingRead)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime();

// One drag step: the gain changes, all 23 items are rebuilt and the canvas is painted.
void BM_EqDragStep(benchmark::State& state) {
    EQWidget eq;
    eq.resize(330, 200);
    eq.show();
    eq.canvas()->setFixedSize(320, 160);
    QCoreApplication::processEvents();
    eq._on_press(QPointF(eq._band_x(2), eq._db_to_y(0)));
    QImage target(320, 160, QImage::Format_ARGB32_Premultiplied);
    int y = 20;
    for (auto _ : state) {
        y = y >= 130 ? 20 : y + 1;
        eq._on_drag(QPointF(eq._band_x(2), y));
        eq.canvas()->render(&target);
    }
    eq._on_release();
}
BENCHMARK(BM_EqDragStep);

void BM_PreviewCutSixMinutes(benchmark::State& state) {
    std::ifstream in(DOVREL_SOURCE_DIR "/bench/six_minutes.dovrel");
    const std::string score((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto _ : state) benchmark::DoNotOptimize(preview_cut(score));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(score.size()));
}
BENCHMARK(BM_PreviewCutSixMinutes);

}  // namespace

int main(int argc, char** argv) {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
