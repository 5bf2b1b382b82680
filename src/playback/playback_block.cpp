#include "playback/playback_block.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace dovrel {

std::vector<float> periodic_hann(std::size_t n) {
    std::vector<float> w(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double phase =
            2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        w[k] = static_cast<float>(0.5 * (1.0 - std::cos(phase)));
    }
    return w;
}

bool gains_active(std::span<const double> gains) {
    return std::any_of(gains.begin(), gains.end(), [](double g) { return g != 0.0; });
}

namespace {

// Equalises the windowed frame in place (float -> double -> eq -> float) with the scratch's
// planned equalizer.
void equalise_frame(std::span<float> frame, std::span<const double> gains,
                    PlaybackScratch& scratch) {
    std::span<double> work(scratch.frame_d.data(), frame.size());
    std::copy(frame.begin(), frame.end(), work.begin());
    scratch.eq.apply(work, gains);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<float>(work[i]);
}

}  // namespace

void process_playback_frame(std::span<float> frame, std::span<const float> hann,
                            std::span<const double> gains, PlaybackScratch& scratch) {
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] *= hann[i];
    if (gains_active(gains)) equalise_frame(frame, gains, scratch);
}

void overlap_add_hop(std::span<float> out, std::span<float> tail, std::span<const float> frame) {
    const std::size_t hop = out.size();
    for (std::size_t i = 0; i < hop; ++i) out[i] = tail[i] + frame[i];
    std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(hop), hop, tail.begin());
}

bool fill_playback_block(std::span<float> out, const std::vector<float>* mix, std::size_t& play_pos,
                         std::span<float> ola_tail, std::span<const float> hann,
                         std::span<const double> gains, PlaybackScratch& scratch) {
    const std::size_t hop = out.size();
    const std::size_t frame_len = 2 * hop;
    // A block size the window, tail and plans were not made for cannot be played correctly: end
    // quietly rather than read past the buffers or plan here.
    if (mix == nullptr || hop == 0 || ola_tail.size() != hop || hann.size() != frame_len ||
        scratch.frame.size() < frame_len || scratch.frame_d.size() < frame_len ||
        scratch.eq.size() != frame_len) {
        std::fill(out.begin(), out.end(), 0.0f);
        return true;
    }

    std::span<float> frame(scratch.frame.data(), frame_len);
    // A mix replaced by a shorter one can leave the position past its end: an empty last frame.
    const std::size_t start = std::min(play_pos, mix->size());
    const std::size_t avail = std::min(frame_len, mix->size() - start);
    std::copy_n(mix->data() + start, avail, frame.begin());
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(avail), frame.end(), 0.0f);
    const bool last = avail < frame_len;

    process_playback_frame(frame, hann, gains, scratch);

    overlap_add_hop(out, ola_tail, frame);
    play_pos += hop;
    return last;
}

}  // namespace dovrel
