#pragma once
// Per-track timing, filtering and reverb: a track's events laid end to end as one signal.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/random.hpp"
#include "score/render_check.hpp"  // the timing rules, the limits and the refusals
#include "score/score.hpp"
#include "synth/instruments.hpp"
#include "synth/phase_accum.hpp"
#include "synth/voice.hpp"

namespace dovrel {

class WorkPool;

inline constexpr std::size_t REVERB_DELAY = 6615;  // trunc(44100 * 0.15) samples
inline constexpr double REVERB_FEEDBACK = 0.6;
inline constexpr double LPF_MIN = 0.001;
inline constexpr double LPF_MAX = 1.0;

// True when an upper-cased track name holds BEAT or DRUM: the mix ducks under such a track.
bool is_drum_track_name(std::string_view upper_name);

struct EventPlan {
    std::int64_t delay = 0;       // samples of silence before the event (sign ignored)
    std::size_t num_samples = 0;  // trunc(44100 * beats * spb): the samples the voice plays
    std::size_t silent = 0;       // samples of silence after the voice (a staccato's second half)

    bool operator==(const EventPlan&) const = default;
};

struct TrackPlan {
    const Track* track = nullptr;
    std::string upper_name;
    Instrument instrument = fallback_instrument();  // for its pitched events
    bool drum_track = false;                        // name holds BEAT or DRUM: keys the ducking
    std::vector<EventPlan> events;
    std::size_t length = 0;  // samples, delays included
    // The synthesis work of the track: the sum over events of |delay| + voices * samples.
    std::uint64_t note_samples = 0;
    std::size_t widest_chord = 0;  // the most voices of one event
    std::uint64_t seed = 0;  // the track's own random source
};

struct RenderPlan {
    double spb = 0.5;
    std::vector<TrackPlan> tracks;  // tracks with events, in score order
    std::size_t max_len = 0;
};

// Times every event of every track and draws the humanise delays and the per-track seeds.
// Fails before anything is rendered, with Error(kind, message) of the score's plan_refusal
// (a tempo of 0, a track too long, too much work for the whole score, a note too high to play,
// a VOL or REVERB too large); a planned track is then at most MAX_TRACK_SAMPLES long and the
// work of all tracks together at most MAX_SCORE_NOTE_SAMPLES, whatever the humanise draws.
// The plan points into `score`, which must outlive it.
RenderPlan plan_render(const ParsedScore& score, Random& rng);
RenderPlan plan_render(ParsedScore&& score, Random& rng) = delete;

// Low-pass and feedback-delay reverb, carried from event to event of one track:
//   lp   <- lp + alpha * (x - lp)             alpha = lpf clamped to [0.001, 1]
//   dry   = lp * vol
//   y     = dry + buf[p] * rev                buf[p] <- dry + buf[p] * rev * 0.6
// with p stepping round a 6615-sample (0.15 s) delay line.
struct TrackFx {
    double lp_out = 0.0;
    std::vector<double> rev_buf = std::vector<double>(REVERB_DELAY, 0.0);
    std::size_t rev_ptr = 0;

    void process(std::span<double> chunk, double lpf, double vol, double rev_amt);
};

// The track's signal after filter, volume and reverb (plan.length samples). Throws
// Error(Range) when the signal is not finite (a feedback or volume too large to represent).
// Renders a track event by event, for callers that pass the signal on in pieces.
class TrackRenderer {
  public:
    TrackRenderer(const TrackPlan& plan, WorkPool* pool);
    bool done() const;
    // Appends the next event's chunk (its delay, then its voice, through filter, volume and
    // reverb) to `out`. Throws Error(Range) when the chunk is not finite (a feedback or volume
    // too large to represent).
    void render_next(std::vector<double>& out);
    // Passes the next event without rendering it: the phases and the source move on as
    // render_next moves them, and the filter and reverb start again silent after it, at the
    // reverb's position there. A renderer that skipped to an event and then renders on renders
    // the signal up to the filter's and reverb's memory, which fades within their warm-up.
    void skip_next(SkipPhases how = SkipPhases::exact);
    // Skips events up to `event` as skip_next(SkipPhases::closed_form) does, except that the
    // draws are counted, not made: the source stays where it was. Returns the draws skipped;
    // set_source then gives the renderer the source as it stands after them.
    std::uint64_t skip_counting(std::size_t event);
    void set_source(const SeededRandom& source) { rng_ = source; }
    // Events rendered or skipped, and the track's samples up to the next event.
    std::size_t next_event() const { return next_; }
    std::size_t position() const { return position_; }
    const PhaseAccum& phases() const { return phase_accum_; }
    const SeededRandom& source() const { return rng_; }

  private:
    // The notes sounding after `ev` that the next event may carry on.
    void carry_notes(const NoteEvent& ev, bool staccato);
    void skip_with(Random& rng, SkipPhases how);

    const TrackPlan& plan_;
    WorkPool* pool_;
    SeededRandom rng_;
    PhaseAccum phase_accum_;
    TrackFx fx_;
    std::vector<double> prev_freqs_;
    std::size_t next_ = 0;
    std::size_t position_ = 0;
};

// The buffer has room for `capacity` samples when that is more than its length.
std::vector<double> render_track(const TrackPlan& plan, WorkPool* pool = nullptr,
                                 std::size_t capacity = 0);

}  // namespace dovrel
