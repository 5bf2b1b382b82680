#pragma once
// A mix played live, for every front end (the window, `dovrel-tool watch --play`, the language
// server): the hops of windowed overlap-add (8192-sample Hann frames, hop 4096, the equalizer
// applied frame by frame with the gains read once per hop) served to the device in whatever
// pieces it asks for, from a position that stays where it is when the mix is replaced.
//
//   hop at H:  out[H + n] = tail[n] + y_H[n],  tail <- y_H[4096 + n],  n in [0, 4096)
//              y_H = eq(w * src[H, H + 8192))   (no transform while the equalizer is flat or off;
//                                                the window's halves then sum to 1)
//   change:    a new mix or patch at playhead p is heard from p on: the hop is computed again
//              from the new source at p (its tail from the frame at p - 4096), and the output
//              crossfades from what the old source would have played to it, linearly over
//              SWAP_FADE samples
//   patch:     src[i] = mix[i] + c(i) * (patch[i] - mix[i]) inside the patch's stretch, c rising
//              from 0 to 1 over its first SWAP_FADE samples and falling over its last
//
// Threads: one controlling thread (never the audio thread) calls everything but `fill`; `fill`
// is the audio callback. Between them pass only the mix and the patch, each a value replaced
// whole in a RealtimeSlot (pinned by the callback without a lock, released by the thread that
// replaced it), the equalizer setting (EqSetting, read lock-free) and atomics. The callback
// allocates, locks and plans nothing: its buffers and transforms are made with the player.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/realtime_slot.hpp"
#include "dsp/eq.hpp"
#include "dsp/eq_setting.hpp"
#include "playback/audio_output.hpp"
#include "playback/playback_block.hpp"
#include "synth/mix.hpp"

namespace dovrel {

// Samples over which a change of what plays (a swap, a patch coming or going) crossfades: 10 ms.
inline constexpr std::size_t SWAP_FADE = 441;

// A stretch of the next mix rendered ahead of it: samples [start, start + samples.size()) of the
// mix that will replace `base`. While `base` is the playing mix and the playhead is inside the
// stretch, the player plays the stretch instead of base, crossfading in over its first SWAP_FADE
// samples and out over its last. A patch whose base is not the playing mix plays nothing, and
// the samples of a stretch past the end of base are not played (the stream ends with base).
struct MixPatch {
    std::shared_ptr<const Mix> base;
    std::size_t start = 0;
    std::vector<float> samples;
};

// Keeps playback on the same beat when a mix at another tempo replaces the playing one: the
// position in samples is scaled by bpm_old / bpm_new (beat b lies at b * 60 / bpm seconds), so
// 18.57 s at 90 BPM (beat 27.9) goes on at 16.71 s at 100 BPM, not at beat 31.0.
//
// The replacing thread asks before it stores the new mix; the audio callback scales its position
// at the first block that reads that mix, so no block plays the new mix at the old place. A
// request the callback has not taken when the next one comes (a mix replaced before it was
// heard) is folded into the next one. Lock-free on both sides; one replacing thread at a time.
class BeatKeeper {
  public:
    // Replacing thread: `next` (not yet stored) plays on at `ratio` (bpm_old / bpm_new) times
    // the position the playing mix has reached.
    void request(const Mix* next, double ratio);
    // Audio callback: scales `position` when `playing` is the mix of a pending request.
    void apply(const Mix* playing, std::size_t& position);
    // Drops a pending request (the position is set anew).
    void reset() { for_.store(nullptr, std::memory_order_release); }

  private:
    std::atomic<const Mix*> for_{nullptr};
    std::atomic<double> ratio_{1.0};
};

class LivePlayer {
  public:
    LivePlayer();
    // Stops and closes the stream, ignoring any failure.
    ~LivePlayer();
    LivePlayer(const LivePlayer&) = delete;
    LivePlayer& operator=(const LivePlayer&) = delete;

    // Whether live playback can be used here (PortAudio and a default output device).
    static bool available() { return HAS_SD(); }

    // Plays from position() through a stream of its own; nothing happens while it plays. A
    // stream that has ended is closed and a new one opened. Throws dovrel::Error when no stream
    // can be opened or started.
    void start();
    // Stops and closes the stream; the position stays where playback was.
    void stop();
    // True from start until stop, or until the stream ended by itself.
    bool playing() const;
    // The output latency of the stream started last, in seconds (0 before the first).
    double output_latency() const { return latency_; }

    // For a front end that opens its own stream around `fill`: while no callback runs, the next
    // block starts at `from`, rising from silence, with nothing of an earlier playback in it (a
    // seek not yet taken included).
    void prepare(std::size_t from);

    // Replaces the mix (null for none, which ends the stream at the next block) and clears the
    // patch. Playback goes on from the same sample, or with `beat_ratio` (bpm_old / bpm_new, see
    // BeatKeeper) from the same beat, crossfading over SWAP_FADE; past the end of a shorter mix
    // it ends, or starts again when looping. Returns once no block reads the old mix, which is
    // released here when this held its last reference.
    void swap(std::shared_ptr<const Mix> mix, double beat_ratio = 1.0);
    std::shared_ptr<const Mix> mix() const { return mix_.load(); }

    // Replaces the patch (null clears it), heard from the next block the device asks for. A later
    // patch for the same base may start at the same place and be longer (the stretch extended
    // forward): where the two agree the replacement is inaudible. swap() clears the patch.
    // Returns once no block reads the old patch.
    void patch(std::shared_ptr<const MixPatch> p);
    std::shared_ptr<const MixPatch> patch() const { return patch_.load(); }

    // The next sample to be played (the first sample of the next block).
    std::size_t position() const { return position_.load(std::memory_order_relaxed); }
    // The first sample of the block written last: where the listener is, for a playhead.
    std::size_t playhead() const { return playhead_.load(std::memory_order_relaxed); }
    // Moves to sample `sample`: at once while stopped, at the next block while playing. The hop
    // there rises from silence, as a start does.
    void seek(std::size_t sample);

    // When on, the end of the mix runs on into its start instead of ending the stream.
    void set_looping(bool on) { looping_.store(on, std::memory_order_relaxed); }
    // The equalizer setting the callback reads once per hop: the player's own (which set_gains
    // writes) unless another is given here, while no callback runs.
    void use_equalizer(std::shared_ptr<const EqSetting> setting);
    // Writes the player's own setting: none (or all zero) plays the mix as it is.
    void set_gains(const std::optional<EqGains>& gains) { own_eq_->set(gains); }

    // The audio callback: writes the next `block.size()` samples (any size, from one sample to
    // many hops) and returns true when the stream must end after it. Public so that a front end
    // with a stream of its own, and a test, can be the audio thread.
    bool fill(std::span<float> block);

    // The buffers of the block computation, for a view of them (read them only while no
    // callback runs): the tail of the last frame waiting to be added, and the window.
    std::span<const float> ola_tail() const { return tail_; }
    std::span<const float> hann() const { return hann_; }

  private:
    struct Source;
    void compute_hop(const Source& src, std::size_t at, bool tail_from_source,
                     std::span<const double> gains);
    void read_source(const Source& src, std::ptrdiff_t from, std::span<float> out) const;
    float upcoming(std::size_t k) const;
    std::size_t next_hop_start(const Mix& mix) const;
    std::size_t current_position(const Mix& mix) const;
    void change(const Source& src, std::span<const double> gains);

    RealtimeSlot<Mix> mix_;
    RealtimeSlot<MixPatch> patch_;
    // Raised after every swap and patch, so the callback knows what it plays has changed.
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::size_t> position_{0};
    std::atomic<std::size_t> playhead_{0};
    static constexpr std::size_t NO_SEEK = static_cast<std::size_t>(-1);
    std::atomic<std::size_t> seek_{NO_SEEK};
    std::atomic<bool> looping_{false};
    BeatKeeper beats_;
    std::shared_ptr<EqSetting> own_eq_ = std::make_shared<EqSetting>();
    std::shared_ptr<const EqSetting> eq_ = own_eq_;

    // The block computation: touched by the callback while a stream runs, by prepare() before.
    const std::vector<float> hann_;
    std::vector<float> hop_;        // the hop being served
    std::vector<float> tail_;       // the second half of its frame, for the next hop
    std::vector<float> lookahead_;  // the source's first SWAP_FADE samples after the hop
    std::vector<float> fade_from_;  // what the old source would have played, during a fade
    std::vector<float> fade_next_;  // the same, being gathered for a new change
    PlaybackScratch scratch_;
    std::size_t hop_start_ = 0;          // the mix sample of hop_[0]
    std::size_t hop_len_ = 0;            // samples of hop_ to play (less only when a change came in
                                         // the last hop, which ends where it would have)
    std::size_t served_ = 0;             // samples of hop_ written out
    std::size_t fade_done_ = SWAP_FADE;  // samples of the fade played (SWAP_FADE: none runs)
    std::size_t start_at_ = 0;           // where the first hop starts, until it is computed
    bool running_ = false;               // a hop has been computed since prepare
    bool last_hop_ = false;              // the hop's frame ran past the end of the mix
    std::uint64_t seen_generation_ = 0;

    std::unique_ptr<AudioStream> stream_;
    double latency_ = 0.0;
};

}  // namespace dovrel
