// Costs on the window's side of the thread contract: the equalizer setting read once per
// playback block (as a list, and as the audio thread's snapshot; alone, and while the UI thread
// publishes drag steps), a full redraw of the equalizer canvas per drag step, and the preview
// cut of a long score, and a frame of the waveform while a long song plays.
//   build-*/bench/window_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <atomic>
#include <cmath>
#include <memory>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/dovrel_app.hpp"
#include "app/eq_widget.hpp"
#include "app/playback_view.hpp"
#include "score/preview_cut.hpp"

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

// One frame of the waveform panel while a ten-minute song plays: the playhead moves on by one
// poll (33 ms of audio), the time readout changes, and the panel is painted.
void BM_WaveformFrameWhilePlaying(benchmark::State& state) {
    auto mix = std::make_shared<Mix>();
    mix->samples.resize(std::size_t{10} * 60 * 44100);
    for (std::size_t i = 0; i < mix->samples.size(); ++i)
        mix->samples[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)) * 0.5);
    PlaybackView view;
    view.resize(static_cast<int>(state.range(0)), 80);
    view.set_mix(mix);
    QImage frame(view.size(), QImage::Format_ARGB32_Premultiplied);
    std::size_t at = 0;
    for (auto _ : state) {
        at = (at + 1455) % mix->samples.size();
        view.show_position(at);
        view.render(&frame);
    }
    state.SetLabel("width " + std::to_string(state.range(0)) + " px");
}
BENCHMARK(BM_WaveformFrameWhilePlaying)->Arg(430)->Arg(1600)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
