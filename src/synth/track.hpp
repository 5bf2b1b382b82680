#pragma once
// Per-track timing, filtering and reverb: a track's events laid end to end as one signal.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/constants.hpp"  // MAX_TRACK_SAMPLES, the longest track a render accepts
#include "common/random.hpp"
#include "score/score.hpp"
#include "synth/instruments.hpp"
#include "synth/phase_accum.hpp"

namespace dovrel {

class WorkPool;

inline constexpr double SWING = 0.04;              // swing delay, fraction of a beat
inline constexpr double HUMAN_ERROR = 0.002;       // largest timing error, fraction of a beat
inline constexpr std::size_t REVERB_DELAY = 6615;  // trunc(44100 * 0.15) samples
inline constexpr double REVERB_FEEDBACK = 0.6;
inline constexpr double LPF_MIN = 0.001;
inline constexpr double LPF_MAX = 1.0;

// The most work a render accepts on one track, in note-samples: each event costs its delay
// plus, for every voice it sounds (a pitched note, or a drum hit K or S; at least one, since a
// rest still runs through the filter and reverb), one sample of synthesis per sample of the
// event. A one-hour song of five-note chords is 5 * 3600 * 44100 = 793,800,000 note-samples a
// track; the bound is about 50 times that (4e10 >= 50 * 793,800,000 = 3.969e10). At some 10 ns
// a note-sample that is about seven minutes of one core, where a chord of 400,000 notes held for
// ten minutes at BPM 1 (1.06e13 note-samples) would take days.
inline constexpr std::uint64_t MAX_TRACK_NOTE_SAMPLES = 40'000'000'000;
static_assert(MAX_TRACK_NOTE_SAMPLES >= 50 * 5 * std::uint64_t{MAX_TRACK_SAMPLES});

// A duration as H:MM:SS for messages ("1:00:03"), whole seconds cut off.
std::string clock_text(double seconds);

// Seconds per beat, 60 / bpm. Throws Error(ZeroDivision) for a tempo of 0.
double seconds_per_beat(std::uint64_t bpm);

// True when an upper-cased track name holds BEAT or DRUM: the mix ducks under such a track.
bool is_drum_track_name(std::string_view upper_name);

// True when a drum event at this beat position is on the beat (a whole multiple of half a
// beat, tested exactly), so it gets no swing.
bool on_the_beat(double beat_pos);

// Swing part of a drum event's delay, in samples: trunc(44100 * 0.04 * spb).
std::int64_t swing_samples(double spb);
// Humanise part: trunc(44100 * u * spb) for u uniform in [-0.002, 0.002).
std::int64_t humanise_samples(double spb, Random& rng);

struct EventPlan {
    std::int64_t delay = 0;       // samples of silence before the event (sign ignored)
    std::size_t num_samples = 0;  // trunc(44100 * beats * spb)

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
// Fails before anything is rendered for a tempo of 0, a track longer than MAX_TRACK_SAMPLES,
// a track whose work passes MAX_TRACK_NOTE_SAMPLES, and a pitched note whose frequency (or
// phase) is no finite number.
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

  private:
    const TrackPlan& plan_;
    WorkPool* pool_;
    SeededRandom rng_;
    PhaseAccum phase_accum_;
    TrackFx fx_;
    std::vector<double> prev_freqs_;
    std::size_t next_ = 0;
};

// The buffer has room for `capacity` samples when that is more than its length.
std::vector<double> render_track(const TrackPlan& plan, WorkPool* pool = nullptr,
                                 std::size_t capacity = 0);

}  // namespace dovrel
