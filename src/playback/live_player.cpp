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

// What the callback reads for one block: the pinned mix, and the patch when it belongs to it.
struct LivePlayer::Source {
    const Mix* mix = nullptr;
    const MixPatch* patch = nullptr;
};

LivePlayer::LivePlayer()
    : hann_(periodic_hann()),
      hop_(PLAYBACK_CHUNK, 0.0f),
      tail_(PLAYBACK_CHUNK, 0.0f),
      lookahead_(SWAP_FADE, 0.0f),
      fade_from_(SWAP_FADE, 0.0f),
      fade_next_(SWAP_FADE, 0.0f) {}

LivePlayer::~LivePlayer() {
    try {
        stop();
    } catch (...) {
    }
}

void LivePlayer::prepare(std::size_t from) {
    // A seek asked of a stream that ended before it took it is no longer wanted.
    seek_.store(NO_SEEK, std::memory_order_relaxed);
    // Nothing of an earlier stream's last frame may sound at the new start.
    std::fill(tail_.begin(), tail_.end(), 0.0f);
    fade_done_ = SWAP_FADE;
    running_ = false;
    last_hop_ = false;
    start_at_ = from;
    served_ = 0;
    hop_len_ = 0;
    seen_generation_ = generation_.load(std::memory_order_acquire);
    position_.store(from, std::memory_order_relaxed);
    playhead_.store(from, std::memory_order_relaxed);
}

void LivePlayer::start() {
    if (playing()) return;
    stop();
    prepare(position());
    stream_ = std::make_unique<AudioStream>([this](std::span<float> block) { return fill(block); },
                                            AudioStream::FinishedFn{});
    latency_ = stream_->output_latency();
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
    // The mix first: a block that sees the new mix with the old patch plays the mix alone, since
    // the patch belongs to the old one.
    mix_.store(std::move(mix));
    patch_.store(nullptr);
    generation_.fetch_add(1, std::memory_order_release);
}

void LivePlayer::patch(std::shared_ptr<const MixPatch> p) {
    patch_.store(std::move(p));
    generation_.fetch_add(1, std::memory_order_release);
}

void LivePlayer::seek(std::size_t sample) {
    beats_.reset();
    seek_.store(sample, std::memory_order_relaxed);
    position_.store(sample, std::memory_order_relaxed);
}

void LivePlayer::use_equalizer(std::shared_ptr<const EqSetting> setting) {
    eq_ = setting ? std::move(setting) : own_eq_;
}

void LivePlayer::read_source(const Source& src, std::ptrdiff_t from, std::span<float> out) const {
    const std::vector<float>& mix = src.mix->samples;
    const auto size = static_cast<std::ptrdiff_t>(mix.size());
    const auto len = static_cast<std::ptrdiff_t>(out.size());
    // Zero before the mix's start and past its end, the mix itself between.
    const std::ptrdiff_t first = std::clamp<std::ptrdiff_t>(-from, 0, len);
    const std::ptrdiff_t last = std::clamp<std::ptrdiff_t>(size - from, first, len);
    std::fill(out.begin(), out.begin() + first, 0.0f);
    if (last > first)
        std::copy(mix.begin() + (from + first), mix.begin() + (from + last), out.begin() + first);
    std::fill(out.begin() + last, out.end(), 0.0f);
    const MixPatch* patch = src.patch;
    if (patch == nullptr || patch->samples.empty()) return;
    const auto p_start = static_cast<std::ptrdiff_t>(patch->start);
    const std::ptrdiff_t p_end =
        std::min(size, p_start + static_cast<std::ptrdiff_t>(patch->samples.size()));
    const std::ptrdiff_t lo = std::max(from, p_start);
    const std::ptrdiff_t hi = std::min(from + static_cast<std::ptrdiff_t>(out.size()), p_end);
    constexpr double steps = static_cast<double>(SWAP_FADE + 1);
    for (std::ptrdiff_t i = lo; i < hi; ++i) {
        const double in = static_cast<double>(i - p_start + 1) / steps;
        const double away = static_cast<double>(p_end - i) / steps;
        const double c = std::min({1.0, in, away});
        float& o = out[static_cast<std::size_t>(i - from)];
        const float p = patch->samples[static_cast<std::size_t>(i - p_start)];
        o = static_cast<float>(o + c * (static_cast<double>(p) - o));
    }
}

void LivePlayer::compute_hop(const Source& src, std::size_t at, bool tail_from_source,
                             std::span<const double> gains) {
    constexpr std::size_t hop = PLAYBACK_CHUNK;
    std::span<float> frame(scratch_.frame.data(), PLAYBACK_FRAME);
    const auto signed_at = static_cast<std::ptrdiff_t>(at);
    if (tail_from_source) {
        // The frame before, from the same source: its second half overlaps this hop.
        read_source(src, signed_at - static_cast<std::ptrdiff_t>(hop), frame);
        process_playback_frame(frame, hann_, gains, scratch_);
        std::copy_n(frame.begin() + hop, hop, tail_.begin());
    }
    read_source(src, signed_at, frame);
    const std::size_t size = src.mix->samples.size();
    last_hop_ = size - std::min(at, size) < PLAYBACK_FRAME;
    process_playback_frame(frame, hann_, gains, scratch_);
    overlap_add_hop(hop_, tail_, frame);
    // Where the next hop starts: after this one, or at the start when the mix runs on into it.
    const bool loops = last_hop_ && looping_.load(std::memory_order_relaxed) && size > 0;
    read_source(src, loops ? 0 : signed_at + static_cast<std::ptrdiff_t>(hop), lookahead_);
    hop_start_ = at;
    hop_len_ = hop;
    served_ = 0;
    running_ = true;
}

// What the hop being served would play k samples from now, without a change: past its end the
// next hop's start, its tail plus the source under the window's rising edge (which the
// equalizer, were it on, would have shaped slightly: the edge stays below 3% there).
float LivePlayer::upcoming(std::size_t k) const {
    const std::size_t at = served_ + k;
    if (at < hop_len_) return hop_[at];
    const std::size_t j = at - hop_len_;
    if (last_hop_ && !looping_.load(std::memory_order_relaxed)) return 0.0f;
    return tail_[j] + hann_[j] * lookahead_[j];
}

std::size_t LivePlayer::next_hop_start(const Mix& mix) const {
    if (last_hop_ && looping_.load(std::memory_order_relaxed) && !mix.samples.empty()) return 0;
    return hop_start_ + hop_len_;
}

std::size_t LivePlayer::current_position(const Mix& mix) const {
    if (!running_) return start_at_;
    return served_ < hop_len_ ? hop_start_ + served_ : next_hop_start(mix);
}

void LivePlayer::change(const Source& src, std::span<const double> gains) {
    if (!running_) {
        // Nothing has sounded yet: the first hop starts from the new mix's own place.
        beats_.apply(src.mix, start_at_);
        return;
    }
    // What the listener would have heard next, a fade in progress included.
    for (std::size_t k = 0; k < SWAP_FADE; ++k) {
        const float next = upcoming(k);
        const std::size_t f = fade_done_ + k;
        if (f < SWAP_FADE) {
            const float c = static_cast<float>(f + 1) / static_cast<float>(SWAP_FADE + 1);
            fade_next_[k] = fade_from_[f] + c * (next - fade_from_[f]);
        } else {
            fade_next_[k] = next;
        }
    }
    // A stream in its last hop ends where it would have: changes made there do not carry it on.
    const bool ending = last_hop_ && !looping_.load(std::memory_order_relaxed);
    const std::size_t end = hop_start_ + hop_len_;
    std::size_t at = current_position(*src.mix);
    beats_.apply(src.mix, at);
    compute_hop(src, at, true, gains);
    if (ending && last_hop_) hop_len_ = end > at ? std::min(hop_len_, end - at) : 0;
    std::swap(fade_from_, fade_next_);
    fade_done_ = 0;
}

bool LivePlayer::fill(std::span<float> block) {
    // Read before the pins: a swap after this is seen by the next block at the latest.
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    // Both values are pinned for this block: a replacement meanwhile waits for the pins to end.
    const RealtimeSlot<Mix>::Pin mix(mix_);
    const RealtimeSlot<MixPatch>::Pin patch(patch_);
    if (mix.get() == nullptr) {
        std::fill(block.begin(), block.end(), 0.0f);
        return true;
    }
    const MixPatch* p = patch.get();
    const Source src{mix.get(), p != nullptr && p->base.get() == mix.get() ? p : nullptr};
    const EqSnapshot setting = eq_->snapshot();
    const std::span<const double> gains = setting.in_force();

    const std::size_t seek = seek_.exchange(NO_SEEK, std::memory_order_relaxed);
    if (seek != NO_SEEK) {
        // A jump: the next hop starts there with no tail of the frame before it, and no fade.
        prepare(seek);
    } else if (generation != seen_generation_) {
        change(src, gains);
    }
    seen_generation_ = generation;

    playhead_.store(current_position(*src.mix), std::memory_order_relaxed);
    bool ended = false;
    std::size_t i = 0;
    while (i < block.size()) {
        if (!running_) {
            compute_hop(src, start_at_, false, gains);
        } else if (served_ == hop_len_) {
            if (last_hop_ && !looping_.load(std::memory_order_relaxed)) {
                ended = true;
                break;
            }
            // The next hop; when looping, the start follows the last one, and the frame that ran
            // past the end fades out under the start's first frame.
            compute_hop(src, next_hop_start(*src.mix), false, gains);
        }
        const std::size_t n = std::min(block.size() - i, hop_len_ - served_);
        for (std::size_t k = 0; k < n; ++k, ++served_) {
            float v = hop_[served_];
            if (fade_done_ < SWAP_FADE) {
                const float c =
                    static_cast<float>(fade_done_ + 1) / static_cast<float>(SWAP_FADE + 1);
                v = fade_from_[fade_done_] + c * (v - fade_from_[fade_done_]);
                ++fade_done_;
            }
            block[i + k] = v;
        }
        i += n;
        if (served_ == hop_len_ && last_hop_ && !looping_.load(std::memory_order_relaxed))
            ended = true;
    }
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(i), block.end(), 0.0f);
    position_.store(current_position(*src.mix), std::memory_order_relaxed);
    return ended;
}

}  // namespace dovrel
