#pragma once
// One block of live playback: windowed overlap-add of 8192-sample frames with a hop of 4096.
//
//   frame_k[n] = mix[pos_k + n] * w[n],  w[n] = 0.5 * (1 - cos(2*pi*n / 8192)),  n in [0, 8192)
//   y_k        = eq(frame_k)  (or frame_k itself when no gains are set)
//   out_k[n]   = tail[n] + y_k[n],  tail <- y_k[4096 + n],  pos_{k+1} = pos_k + 4096
//
// The two halves of the periodic Hann window sum to exactly 1, so without gains every block
// after the first reproduces the mix. The frame that runs past the end of the mix is padded with
// zeros and is the last one. `fill_playback_block` runs on the audio thread and only computes:
// the scratch buffers are sized and the equalizer planned when the scratch is made, so a block
// allocates, locks and plans nothing.

#include <cstddef>
#include <span>
#include <vector>

#include "common/constants.hpp"
#include "dsp/eq.hpp"

namespace dovrel {

// Samples of one processing frame: two playback blocks.
inline constexpr std::size_t PLAYBACK_FRAME = 2 * PLAYBACK_CHUNK;

// The periodic Hann window of `n` samples, w[k] = 0.5 * (1 - cos(2*pi*k / n)).
std::vector<float> periodic_hann(std::size_t n = PLAYBACK_FRAME);

// Buffers and transform plans of the block computation, made whole by the constructor (on the
// thread that sets playback up, before a stream starts) so a block allocates and plans nothing.
struct PlaybackScratch {
    std::vector<float> frame = std::vector<float>(PLAYBACK_FRAME);
    std::vector<double> frame_d = std::vector<double>(PLAYBACK_FRAME);
    FrameEqualizer eq = FrameEqualizer(PLAYBACK_FRAME);
};

// True when `gains` asks for equalisation: not empty and not all zero.
bool gains_active(std::span<const double> gains);

// Windows `frame` (2 * hop samples) by `hann` and equalises it with `gains` when they ask for it
// (gains_active); flat or switched-off gains skip the transform. Only computes.
void process_playback_frame(std::span<float> frame, std::span<const float> hann,
                            std::span<const double> gains, PlaybackScratch& scratch);

// The overlap-add of one hop of `out.size()` samples: out[n] = tail[n] + frame[n], then the tail
// becomes the frame's second half (`frame` holds 2 * hop samples, `tail` hop).
void overlap_add_hop(std::span<float> out, std::span<float> tail, std::span<const float> frame);

// Fills `out` (one block; its size is the hop) from `mix` at `play_pos`, carrying `ola_tail`
// (hop samples) from the previous block. `mix` null means no mix is held: the block is silent.
// `hann` holds 2 * hop samples. `gains` empty (switched off) or all zero plays the frame
// unequalised; otherwise it holds six gains. Advances `play_pos` by the hop. Returns true when
// the stream must end after this block. A block size the buffers and plans were not made for
// is silent and ends the stream.
bool fill_playback_block(std::span<float> out, const std::vector<float>* mix, std::size_t& play_pos,
                         std::span<float> ola_tail, std::span<const float> hann,
                         std::span<const double> gains, PlaybackScratch& scratch);

}  // namespace dovrel
