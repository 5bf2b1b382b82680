#include "playback/live_player.hpp"

#include <algorithm>
#include <cmath>

namespace dovrel {

void BeatKeeper::request(const Mix* next, double ratio) {
    // Taken back unheard: the position is still in the beats of the mix before it.
    if (for_.exchange(nullptr, std::memory_order_acq_rel) != nullptr)
        ratio *= ratio_.load(std::memory_order_relaxed);
    ratio_.store(ratio, std::memory_order_relaxed);
    for_.store(next, std::memory_order_release);
}

void BeatKeeper::apply(const Mix* playing, std::size_t& position) {
    const Mix* wanted = for_.load(std::memory_order_acquire);
    if (wanted == nullptr || wanted != playing) return;
    // Read before the request is taken: once taken, the next request may store its own ratio.
    const double ratio = ratio_.load(std::memory_order_relaxed);
    if (!for_.compare_exchange_strong(wanted, nullptr, std::memory_order_acq_rel)) return;
    position = static_cast<std::size_t>(std::llround(static_cast<double>(position) * ratio));
}

LivePlayer::LivePlayer() : ola_tail_(PLAYBACK_CHUNK, 0.0f), hann_(periodic_hann()) {}

LivePlayer::~LivePlayer() {
    try {
        stop();
    } catch (...) {
    }
}

void LivePlayer::start() {
    if (playing()) return;
    stop();
    // Nothing of an earlier stream's last frame may sound at the new start.
    std::fill(ola_tail_.begin(), ola_tail_.end(), 0.0f);
    stream_ = std::make_unique<AudioStream>([this](std::span<float> block) { return fill(block); },
                                            AudioStream::FinishedFn{});
    stream_->start();
}

void LivePlayer::stop() {
    if (!stream_) return;
    // Forgotten even when it will not stop or close: the next start opens a new one.
    const std::unique_ptr<AudioStream> stream = std::move(stream_);
    stream->stop();
    stream->close();
}

bool LivePlayer::playing() const {
    return stream_ && !stream_->has_finished();
}

void LivePlayer::swap(std::shared_ptr<const Mix> mix, double beat_ratio) {
    beats_.request(mix.get(), beat_ratio);
    mix_.store(std::move(mix));
}

void LivePlayer::seek(std::size_t sample) {
    if (playing()) return;
    beats_.reset();
    position_.store(sample, std::memory_order_relaxed);
}

void LivePlayer::set_gains(const std::optional<EqBandGains>& gains) {
    gains_.store(gains ? std::make_shared<const EqBandGains>(*gains) : nullptr);
}

bool LivePlayer::fill(std::span<float> block) {
    // Both values are pinned for this block: a replacement meanwhile waits for the pins to end.
    const RealtimeSlot<Mix>::Pin mix(mix_);
    const RealtimeSlot<EqBandGains>::Pin gains(gains_);
    const std::vector<float>* samples = mix.get() ? &mix.get()->samples : nullptr;
    std::size_t position = position_.load(std::memory_order_relaxed);
    beats_.apply(mix.get(), position);
    bool last = fill_playback_block(
        block, samples, position, ola_tail_, hann_,
        gains.get() ? std::span<const double>(*gains.get()) : std::span<const double>(), scratch_);
    // The frame that ran past the end fades out under the start's first frame.
    if (last && samples != nullptr && !samples->empty() &&
        looping_.load(std::memory_order_relaxed)) {
        position = 0;
        last = false;
    }
    position_.store(position, std::memory_order_relaxed);
    return last;
}

}  // namespace dovrel
