#pragma once
// The waveform of the kept mix, one vertical stroke per pixel column from the lowest to the
// highest sample under it, with a playhead line where live playback is.
//
// The column peaks are computed when the mix or the width changes, never while painting; the
// widget keeps only view state (the mix it shows, its peaks, the playhead) and draws in
// paintEvent. The mapping between samples and pixels is a set of pure functions:
//
//   column c of W covers samples [floor(c N / W), floor((c + 1) N / W)) of N; a click on it
//   asks to play from its first sample
//   sample s lies in column ceil((s + 1) W / N) - 1    (the column whose range holds s)
//   level v in [-1, 1] is drawn at y = round((1 - v) (H - 1) / 2), clamped to [0, H - 1]

#include <QWidget>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "synth/mix.hpp"

namespace dovrel {

// The lowest and highest sample under one pixel column.
struct ColumnPeak {
    float lo = 0.0f;
    float hi = 0.0f;
    bool operator==(const ColumnPeak&) const = default;
};

// First sample of column `column` of `columns` over `samples` samples.
std::size_t column_begin(int column, std::size_t samples, int columns);

// Peaks of `columns` columns. When there are fewer samples than columns, a column whose range
// is empty shows the sample at its start, so the line has no gaps. Empty for no samples or no
// columns.
std::vector<ColumnPeak> column_peaks(std::span<const float> samples, int columns);

// The column (0 to width - 1) whose range holds sample `sample`; positions past the end map to
// the last column. 0 when there are no samples or no width.
int sample_to_x(std::size_t sample, std::size_t samples, int width);

// Pixel row of a level between -1 and 1 in a view `height` pixels high; 1 is the top row.
int level_to_y(float level, int height);

class WaveformView : public QWidget {
  public:
    explicit WaveformView(QWidget* parent = nullptr);

    // Shows `mix` (null: nothing); its peaks are computed here, once for the current width.
    void set_mix(std::shared_ptr<const Mix> mix);
    const std::shared_ptr<const Mix>& mix() const { return mix_; }
    const std::vector<ColumnPeak>& peaks() const { return peaks_; }
    // How many times peaks were computed, so tests can tell that painting computes none.
    int peak_passes() const { return peak_passes_; }

    // The sample that playback has reached, or nothing to hide the playhead.
    void set_playhead(std::optional<std::size_t> sample);
    std::optional<std::size_t> playhead() const { return playhead_; }
    // The playhead's column, or nothing when it is hidden or there is no mix.
    std::optional<int> playhead_x() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Called with the first sample of the column a click lands on, when a mix is shown.
    std::function<void(std::size_t sample)> on_seek;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void recompute();

    std::shared_ptr<const Mix> mix_;
    std::vector<ColumnPeak> peaks_;
    int peak_width_ = -1;  // the width the peaks were computed for
    int peak_passes_ = 0;
    std::optional<std::size_t> playhead_;
};

}  // namespace dovrel
