/*
 * Shows a mix as a waveform beside a position and length readout. The waveform view holds both the
 * mix and the playhead, and the readout is rebuilt from it after each change. While playback is
 * followed, a timer polls a supplied function for both, until it reports no sample.
 */
#include "app/playback_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include "app/app_fonts.hpp"
#include "common/text.hpp"

namespace dovrel {

QString clock_text(std::size_t samples, int rate) {
    // Whole-number division drops the unfinished second: 95999 samples at 48000 give 1. A rate of
    // zero or less gives 0 instead of dividing by it.
    const std::size_t seconds = rate > 0 ? samples / static_cast<std::size_t>(rate) : 0;
    return QString::fromStdString(clock_text(static_cast<double>(seconds), ClockStyle::Minutes));
}

PlaybackView::PlaybackView(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    wave_ = new WaveformView(this);
    time_ = new QLabel(this);
    time_->setFont(mono_font(9));
    time_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(wave_, 1);
    row->addWidget(time_);
    timer_ = new QTimer(this);
    timer_->setInterval(PLAYHEAD_INTERVAL_MS);
    connect(timer_, &QTimer::timeout, this, [this] { poll(); });
    show_time();
}

void PlaybackView::set_mix(std::shared_ptr<const Mix> mix) {
    wave_->set_mix(std::move(mix));
    show_time();
}

// `where` must be callable, as it is called here at once. A missing sample counts as 0 here, but
// ends the following at the first tick.
void PlaybackView::follow(std::function<Position()> where) {
    where_ = std::move(where);
    const Position at = where_();
    wave_->set_mix(at.mix);
    wave_->set_playhead(at.sample.value_or(0));
    show_time();
    timer_->start();
}

void PlaybackView::stop_following() {
    timer_->stop();
    where_ = nullptr;
    wave_->set_playhead(std::nullopt);
    show_time();
}

void PlaybackView::show_position(std::size_t sample) {
    wave_->set_playhead(sample);
    show_time();
}

bool PlaybackView::is_following() const {
    return timer_->isActive();
}

// Replaces whatever `set_mix` or `show_position` set since the last tick.
void PlaybackView::poll() {
    const Position at = where_ ? where_() : Position{};
    if (!at.sample) {
        stop_following();
        return;
    }
    wave_->set_mix(at.mix);
    wave_->set_playhead(at.sample);
    show_time();
}

void PlaybackView::show_time() {
    const std::shared_ptr<const Mix>& mix = wave_->mix();
    if (!mix) {
        time_->setText(QStringLiteral("-:-- / -:--"));
        return;
    }
    const std::size_t length = mix->samples.size();
    // A playhead past the end reads as the full length.
    const std::size_t at = std::min(wave_->playhead().value_or(0), length);
    time_->setText(clock_text(at, Mix::sample_rate) + QStringLiteral(" / ") +
                   clock_text(length, Mix::sample_rate));
}

}  // namespace dovrel
