/*
 * Turns a mix into one vertical stroke per pixel column, and turns clicks and keys into sample
 * positions. set_mix and resizeEvent both go through recompute, which fills the cached peaks that
 * paintEvent reads. Input leaves through on_seek and does not touch playhead_, so the line moves
 * only when set_playhead is called. column_begin is the one rule that splits samples into columns,
 * for strokes and clicks alike, and sample_to_x is its inverse.
 */
#include "app/waveform_view.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

#include "app/window_panels.hpp"

namespace dovrel {

namespace {

const QColor BACKGROUND("#1e1e2e");
const QColor AXIS("#45475a");
const QColor WAVE("#89b4fa");
const QColor PLAYHEAD("#f38ba8");
const QColor HINT("#6c7086");

using u64 = unsigned long long;

}  // namespace

// The end of a column is the begin of the next, so the ranges meet without gaps or overlap: 10
// samples over 4 columns begin at 0, 2, 5 and 7, and column 4 gives 10, the end.
std::size_t column_begin(int column, std::size_t samples, int columns) {
    if (columns <= 0 || column <= 0) return 0;
    if (column >= columns) return samples;
    // Multiplying before dividing keeps the fraction: 3 * 10 / 4 is 7, while 3 * (10 / 4) would be
    // 6.
    return static_cast<std::size_t>(static_cast<u64>(column) * samples / static_cast<u64>(columns));
}

std::vector<ColumnPeak> column_peaks(std::span<const float> samples, int columns) {
    std::vector<ColumnPeak> peaks;
    if (samples.empty() || columns <= 0) return peaks;
    peaks.resize(static_cast<std::size_t>(columns));
    const std::size_t n = samples.size();
    for (int c = 0; c < columns; ++c) {
        std::size_t begin = column_begin(c, n, columns);
        std::size_t end = column_begin(c + 1, n, columns);
        // With 2 samples over 4 columns, column 2 gets [1, 1) and is widened to [1, 2).
        // minmax_element needs at least one element here, because both results are dereferenced.
        if (end <= begin) end = std::min(n, begin + 1), begin = end - 1;
        const auto [lo, hi] = std::minmax_element(samples.begin() + static_cast<long>(begin),
                                                  samples.begin() + static_cast<long>(end));
        peaks[static_cast<std::size_t>(c)] = ColumnPeak{*lo, *hi};
    }
    return peaks;
}

int sample_to_x(std::size_t sample, std::size_t samples, int width) {
    if (samples == 0 || width <= 0) return 0;
    if (sample >= samples) return width - 1;
    // The column c with c N < (s + 1) W <= (c + 1) N.
    const u64 w = static_cast<u64>(width);
    // Adding samples - 1 rounds the division up. With 10 samples over 4 columns, sample 5 gives (6
    // * 4 + 9) / 10 - 1 = 2, the column that begins at 5. The quotient is at least 1, so the
    // subtraction cannot wrap.
    const u64 c = ((static_cast<u64>(sample) + 1) * w + samples - 1) / samples - 1;
    return static_cast<int>(std::min<u64>(c, w - 1));
}

// For a height of 72, level 1 lands on row 0 and level -1 on row 71.
int level_to_y(float level, int height) {
    if (height <= 1) return 0;
    // NaN would pass through clamp and has no valid conversion to int, so non-finite levels are
    // drawn as silence.
    const double v = std::isfinite(level) ? std::clamp(static_cast<double>(level), -1.0, 1.0) : 0.0;
    const double y = std::nearbyint((1.0 - v) * (height - 1) / 2.0);
    return std::clamp(static_cast<int>(y), 0, height - 1);
}

WaveformView::WaveformView(QWidget* parent) : QWidget(parent) {
    // Qt no longer clears the background with this set, so paintEvent has to cover the whole
    // widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(QStringLiteral("The last rendered song; click to play from that point (Left and "
                              "Right: 5 seconds back or on, Home: the start)"));
}

// Steps are taken from the playhead, or from the start of the song while it is hidden.
void WaveformView::keyPressEvent(QKeyEvent* event) {
    if (!mix_ || mix_->samples.empty() || !on_seek) {
        QWidget::keyPressEvent(event);
        return;
    }
    constexpr std::size_t STEP = 5 * static_cast<std::size_t>(Mix::sample_rate);
    const std::size_t at = playhead_.value_or(0);
    switch (event->key()) {
        case Qt::Key_Home: on_seek(0); break;
        // The positions are unsigned: subtracting without the comparison would wrap near the
        // start.
        case Qt::Key_Left: on_seek(at > STEP ? at - STEP : 0); break;
        case Qt::Key_Right: on_seek(std::min(at + STEP, mix_->samples.size() - 1)); break;
        // Returns before accept(), so that a key not used here can still travel on to the parent
        // widget.
        default: QWidget::keyPressEvent(event); return;
    }
    event->accept();
}

void WaveformView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !mix_ || mix_->samples.empty() || !on_seek) {
        QWidget::mousePressEvent(event);
        return;
    }
    // The inner max keeps the upper bound from falling below 0 when the widget has no width.
    const int x = std::clamp(static_cast<int>(event->position().x()), 0, std::max(width() - 1, 0));
    on_seek(column_begin(x, mix_->samples.size(), width()));
    event->accept();
}

QSize WaveformView::sizeHint() const {
    return {400, 72};
}

QSize WaveformView::minimumSizeHint() const {
    return {100, 72};
}

// Compares pointers, not samples. The playhead is kept; if it lies past the end of the new mix, it
// is drawn in the last column.
void WaveformView::set_mix(std::shared_ptr<const Mix> mix) {
    if (mix == mix_) return;
    mix_ = std::move(mix);
    recompute();
    update();
}

void WaveformView::recompute() {
    peak_width_ = width();
    peaks_ = mix_ ? column_peaks(mix_->samples, peak_width_) : std::vector<ColumnPeak>{};
    ++peak_passes_;
}

std::optional<int> WaveformView::playhead_x() const {
    if (!playhead_ || !mix_ || mix_->samples.empty()) return std::nullopt;
    return sample_to_x(*playhead_, mix_->samples.size(), width());
}

// The old column has to be read before playhead_ is overwritten.
void WaveformView::set_playhead(std::optional<std::size_t> sample) {
    const std::optional<int> before = playhead_x();
    playhead_ = sample;
    // Repaint only when the line moves to another column.
    if (playhead_x() != before) update();
}

void WaveformView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A change of height alone needs no new peaks, since levels become rows only in paintEvent.
    if (width() != peak_width_) recompute();
}

void WaveformView::paintEvent(QPaintEvent* /*event*/) {
    QPainter p(this);
    p.fillRect(rect(), BACKGROUND);
    const int h = height();
    p.setPen(AXIS);
    p.drawLine(0, level_to_y(0.0f, h), width() - 1, level_to_y(0.0f, h));
    if (peaks_.empty()) {
        p.setPen(HINT);
        p.drawText(rect(), Qt::AlignCenter,
                   mix_ ? QStringLiteral("(empty mix)") : QStringLiteral("No mix yet"));
        if (hasFocus()) draw_focus_frame(p, rect());
        return;
    }
    p.setPen(WAVE);
    for (std::size_t x = 0; x < peaks_.size(); ++x) {
        const int xi = static_cast<int>(x);
        p.drawLine(xi, level_to_y(peaks_[x].hi, h), xi, level_to_y(peaks_[x].lo, h));
    }
    // Drawn after the strokes so that the line stays visible on top of them.
    if (const std::optional<int> x = playhead_x()) {
        p.setPen(QPen(PLAYHEAD, 2));
        p.drawLine(*x, 0, *x, h - 1);
    }
    // Left, Right and Home act here: the frame shows where the keys go.
    if (hasFocus()) draw_focus_frame(p, rect());
}

}  // namespace dovrel
