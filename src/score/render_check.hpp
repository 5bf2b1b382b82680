#pragma once
// What a render refuses of a score, decided from the parsed score alone, and the timing rules
// the decision rests on. The renderer throws these refusals and the diagnostic pass reports them
// at their place in the text, so both come from here and say the same words.
//
// Timing (samples at 44100 Hz, spb = 60 / bpm seconds per beat):
//   event samples   n     = trunc(44100 * beats * spb)
//   drum delay      d     = swing + humanise, swing = trunc(44100 * 0.04 * spb) off the
//                           half-beat grid (else 0), humanise = trunc(44100 * u * spb),
//                           u uniform in [-0.002, 0.002); |d| <= swing + trunc(44100*0.002*spb)
//   track length    L     = sum over events of |d| + n
//   track work      W     = sum over events of |d| + max(1, voices) * n   (note-samples)
//   score work            = sum over tracks of W
// The humanise draw is random, so the bounds are checked against its largest size: a score is
// refused or accepted the same way on every render.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/constants.hpp"  // MAX_TRACK_SAMPLES, the longest track a render accepts
#include "common/error.hpp"
#include "common/random.hpp"
#include "score/score.hpp"

namespace dovrel {

inline constexpr double SWING = 0.04;         // swing delay, fraction of a beat
inline constexpr double HUMAN_ERROR = 0.002;  // largest timing error, fraction of a beat

// The most work a render accepts of a whole score, summed over all its tracks, in note-samples:
// each event costs its delay plus, for every voice it sounds (a pitched note, or a drum hit K or
// S; at least one, since a rest still runs through the filter and reverb), one sample of
// synthesis per sample of the event. A one-hour song of five-note chords is
// 5 * 3600 * 44100 = 793,800,000 note-samples a track; the bound is about 50 times that
// (4e10 >= 50 * 793,800,000 = 3.969e10), some 250 notes sounding at once for an hour. At some
// 10 ns a note-sample that is about seven minutes of one core, where a chord of 400,000 notes
// held for ten minutes at BPM 1 (1.06e13 note-samples) would take days. The sum is over the
// whole score: a bound per track would let a hundred tracks each just under it take hours.
inline constexpr std::uint64_t MAX_SCORE_NOTE_SAMPLES = 40'000'000'000;
static_assert(MAX_SCORE_NOTE_SAMPLES >= 50 * 5 * std::uint64_t{MAX_TRACK_SAMPLES});

inline constexpr char NO_TRACKS_MESSAGE[] =
    "No valid TRACK blocks found \u2014 is this a .dovrel file?";
inline constexpr char ZERO_TEMPO_MESSAGE[] =
    "Tempo is 0 BPM: a song at zero beats per minute never moves on; set BPM to 1 or more";

// A duration as H:MM:SS for messages ("1:00:03"), whole seconds cut off.
std::string clock_text(double seconds);

// Seconds per beat, 60 / bpm. Throws Error(ZeroDivision) with ZERO_TEMPO_MESSAGE for 0.
double seconds_per_beat(std::uint64_t bpm);

// True when any name is exactly "K" or "S": the drum kit plays the event.
bool is_drum_event(std::span<const std::string> names);

// True when a drum event at this beat position is on the beat (a whole multiple of half a
// beat, tested exactly), so it gets no swing.
bool on_the_beat(double beat_pos);

// Swing part of a drum event's delay, in samples: trunc(44100 * 0.04 * spb).
std::int64_t swing_samples(double spb);
// Humanise part: trunc(44100 * u * spb) for u uniform in [-0.002, 0.002).
std::int64_t humanise_samples(double spb, Random& rng);
// The largest size of a humanise part: trunc(44100 * 0.002 * spb).
std::int64_t humanise_bound(double spb);

// The voices an event sounds: its drum hits on a drum event (only those play there), else its
// pitched notes.
std::size_t sounding_voices(const NoteEvent& ev, bool drum);

// The message of a track whose signal is no finite number any more.
std::string too_loud_message(std::string_view track_name);

// A render's refusal: the message it throws and what in the score it concerns.
struct RenderRefusal {
    enum class Subject {
        Score,  // the score as a whole
        Tempo,  // the tempo in force
        Track,  // score.tracks[track]
        Event,  // score.tracks[track].events[event]
    };
    Subject subject = Subject::Score;
    std::size_t track = 0;
    std::size_t event = 0;
    ErrorKind kind = ErrorKind::InvalidValue;
    std::string message;
};

// A score with no track at all.
std::optional<RenderRefusal> missing_tracks_refusal(const ParsedScore& score);

// What planning a render refuses, whatever the number of tracks: a tempo of 0; then, track by
// track in score order, a track longer than MAX_TRACK_SAMPLES, a pitched note whose frequency
// (or phase over the event) is no finite number, the track at which the work of the score so
// far passes MAX_SCORE_NOTE_SAMPLES, and a track with a VOL or REVERB too large for a number
// (its first sample is already no finite number).
std::optional<RenderRefusal> plan_refusal(const ParsedScore& score);

// Everything a render refuses of the score alone, the first refusal a render meets: missing
// tracks, then the plan's refusals. A score that passes can still fail while it renders for
// what the score does not decide (memory, or a reverb that feeds back past any number).
std::optional<RenderRefusal> render_refusal(const ParsedScore& score);

// Throws the refusal as Error(kind, message) when there is one.
void refuse(const std::optional<RenderRefusal>& refusal);

}  // namespace dovrel
