#pragma once
// A mix played live through the default output, for any front end: the blocks of
// fill_playback_block (windowed overlap-add, the equalizer applied frame by frame) from a
// position that stays where it is when the mix is replaced, so an edited song plays on from the
// sample it had reached.
//
// Threads: one controlling thread (never the audio thread) calls everything but `fill`; `fill`
// is the audio callback. Between them pass only the mix and the gains, each a value replaced
// whole in a RealtimeSlot (pinned by the callback without a lock, released by the thread that
// replaced it), and atomics. The callback allocates, locks and plans nothing: its buffers and
// transforms are made with the player.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/realtime_slot.hpp"
#include "dsp/eq.hpp"
#include "playback/playback_block.hpp"
#include "playback/audio_output.hpp"
#include "synth/mix.hpp"

namespace dovrel {

// Six gains in dB, one per entry of EQ_BANDS.
using EqBandGains = std::array<double, EQ_BANDS.size()>;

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

    // Plays from position(); nothing happens while a stream plays. A stream that has ended is
    // closed and a new one opened. Throws dovrel::Error when no stream can be opened or started.
    void start();
    // Stops and closes the stream; the position stays where playback was.
    void stop();
    // True from start until stop, or until the stream ended by itself.
    bool playing() const;

    // Replaces the mix (null for none, which ends the stream at the next block). Playback goes on
    // from the same sample, or with `beat_ratio` (bpm_old / bpm_new, see BeatKeeper) from the
    // same beat; past the end of a shorter mix it ends, or starts again when looping.
    // Returns once no block reads the old mix, which is released here when this held its last
    // reference.
    void swap(std::shared_ptr<const Mix> mix, double beat_ratio = 1.0);
    std::shared_ptr<const Mix> mix() const { return mix_.load(); }

    // The first sample of the next block.
    std::size_t position() const { return position_.load(std::memory_order_relaxed); }
    // Moves to sample `sample`, while no stream plays (ignored while one does).
    void seek(std::size_t sample);

    // When on, the end of the mix runs on into its start instead of ending the stream.
    void set_looping(bool on) { looping_.store(on, std::memory_order_relaxed); }
    // The equalizer's gains from the next block on; none (or all zero) plays the mix as it is.
    void set_gains(const std::optional<EqBandGains>& gains);

    // The audio callback: writes the next block (PLAYBACK_CHUNK samples) and returns true when
    // the stream must end after it. Public so that a test can be the audio thread.
    bool fill(std::span<float> block);

  private:
    RealtimeSlot<Mix> mix_;
    RealtimeSlot<EqBandGains> gains_;
    std::atomic<std::size_t> position_{0};
    std::atomic<bool> looping_{false};
    BeatKeeper beats_;
    // Touched by the callback while a stream runs, by start() before it does.
    std::vector<float> ola_tail_;
    const std::vector<float> hann_;
    PlaybackScratch scratch_;
    std::unique_ptr<AudioStream> stream_;
};

}  // namespace dovrel
