// The render's refusals, walked the way the planner times a score: track by track, event by
// event, with every drum delay taken at its largest so that the verdict does not depend on the
// humanise draws.

#include "score/render_check.hpp"

#include "score/timing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/text.hpp"

namespace dovrel {

namespace {

constexpr double RATE = SAMPLE_RATE;

RenderRefusal track_refusal(std::size_t track, ErrorKind kind, std::string message) {
    return {RenderRefusal::Subject::Track, track, 0, kind, std::move(message)};
}

std::string too_long_message(const Track& track, double length) {
    return "Track " + quoted(track.name) + " would last more than " +
           clock_text(static_cast<double>(MAX_TRACK_SAMPLES) / RATE) + " (it runs to at least " +
           clock_text(length / RATE) + "); a render holds at most one hour of audio per track";
}

// Work as hours of single notes to one decimal, rounded up or down: a score past the bound
// rounds up, the bound itself down, so the one always reads larger than the other.
std::string note_hours(std::uint64_t note_samples, bool round_up) {
    constexpr std::uint64_t TENTH_HOUR = std::uint64_t{360} * SAMPLE_RATE;
    const std::uint64_t tenths =
        note_samples / TENTH_HOUR + (round_up && note_samples % TENTH_HOUR != 0 ? 1 : 0);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string too_much_work_message(const Track& passing, std::uint64_t note_samples,
                                  std::size_t widest_chord) {
    return "The score would take too long to render: by track " + quoted(passing.name) +
           " its notes add up to " + note_hours(note_samples, true) +
           " hours of sound, every note of a chord and every track counted on its own (chords "
           "of up to " +
           std::to_string(widest_chord) + " notes), and a render takes at most " +
           note_hours(MAX_SCORE_NOTE_SAMPLES, false) +
           " hours of notes (about 250 notes sounding at once for an hour)";
}

// A note whose phase cannot stay finite over the event would fill the track with NaN. A voice's
// phase moves by at most 2 pi * 1.01 * f a sample (its vibrato and drift stay within 1%).
std::optional<std::size_t> unplayable_note(const NoteEvent& ev, double num_samples) {
    for (std::size_t i = 0; i < ev.freqs.size(); ++i) {
        const double f = ev.freqs[i];
        const double reach = TWO_PI * f * 1.01 * (num_samples + 1.0);
        if (!(std::isfinite(f) && std::isfinite(reach) && f >= 0.0)) return i;
    }
    return std::nullopt;
}

// The refusal of event `e` of a track when one of its notes cannot be played over its samples.
std::optional<RenderRefusal> note_refusal(const Track& track, std::size_t index, std::size_t e,
                                          double num_samples) {
    const NoteEvent& ev = track.events[e];
    const auto note = unplayable_note(ev, num_samples);
    if (!note) return std::nullopt;
    const std::string name =
        *note < ev.names.size() ? ev.names[*note] : std::to_string(ev.freqs[*note]);
    return RenderRefusal{RenderRefusal::Subject::Event, index, e, ErrorKind::Range,
                         "Track " + quoted(track.name) + ": note " + quoted(name) +
                             " is too high to play: its octave lies far beyond any pitch"};
}

// The work of the score up to the track being checked, and its widest chord.
struct ScoreWork {
    std::uint64_t note_samples = 0;
    std::size_t widest_chord = 0;
};

// The refusal of a track whose events are counted: the work of the score with the track's
// `note_samples` added (to `work`), then a volume too large to represent.
std::optional<RenderRefusal> counted_track_refusal(const Track& track, std::size_t index,
                                                   std::uint64_t note_samples,
                                                   bool volume_too_large, ScoreWork& work) {
    work.note_samples += note_samples;
    if (work.note_samples > MAX_SCORE_NOTE_SAMPLES)
        return track_refusal(index, ErrorKind::Range,
                             too_much_work_message(track, work.note_samples, work.widest_chord));
    if (volume_too_large)
        return track_refusal(index, ErrorKind::Range, too_loud_message(track.name));
    return std::nullopt;
}

// The refusal of one track with events, given the tempo; adds the track's work to `work`.
std::optional<RenderRefusal> refusal_of_track(const Track& track, std::size_t index, double spb,
                                              ScoreWork& work) {
    const auto drum_delay_bound = humanise_bound(spb);
    const auto swing = swing_samples(spb);
    double beat_pos = 0.0;
    double length = 0.0;  // in double, so that absurd scores cannot overflow the count
    // A track's sum is at most its length times its widest chord (3600 * 44100 samples times
    // the reader's 4,000,000 notes, about 6.4e14), and the score's sum stops at the first track
    // that takes it past the bound: neither can wrap.
    std::uint64_t note_samples = 0;
    bool volume_too_large = false;
    for (std::size_t e = 0; e < track.events.size(); ++e) {
        const NoteEvent& ev = track.events[e];
        const bool drum = is_drum_event(ev.names);
        const std::int64_t delay =
            drum ? (on_the_beat(beat_pos) ? 0 : swing) + drum_delay_bound : 0;
        const double samples = RATE * ev.beats * spb;
        length += static_cast<double>(delay) + std::trunc(samples);
        if (!(length <= static_cast<double>(MAX_TRACK_SAMPLES)))
            return track_refusal(index, ErrorKind::Range, too_long_message(track, length));
        const auto num_samples = static_cast<std::size_t>(samples);
        if (!drum)
            if (auto refusal = note_refusal(track, index, e, static_cast<double>(num_samples)))
                return refusal;
        const std::size_t voices = sounding_voices(ev, drum);
        work.widest_chord = std::max(work.widest_chord, voices);
        note_samples +=
            static_cast<std::uint64_t>(delay) + std::max<std::uint64_t>(1, voices) * num_samples;
        beat_pos += ev.beats;
        // An event of any length goes through the filter and reverb, whose first sample is
        // then 0 * infinity or infinity itself.
        if (delay > 0 || num_samples > 0)
            volume_too_large |= !std::isfinite(ev.vol) || !std::isfinite(ev.rev_amt);
    }
    return counted_track_refusal(track, index, note_samples, volume_too_large, work);
}

// The same for a track of a DOVREL 2 score, timed by the tempo curve: a drum hit's delay stays
// within its event, so the track is exactly as long as its events.
std::optional<RenderRefusal> refusal_of_extended_track(const Track& track, std::size_t index,
                                                       const TempoCurve& curve, ScoreWork& work) {
    const std::vector<double> bounds = event_bounds(track, curve);
    if (!(bounds.back() <= static_cast<double>(MAX_TRACK_SAMPLES)))
        return track_refusal(index, ErrorKind::Range, too_long_message(track, bounds.back()));
    std::uint64_t note_samples = 0;
    bool volume_too_large = false;
    for (std::size_t e = 0; e < track.events.size(); ++e) {
        const NoteEvent& ev = track.events[e];
        const bool drum = is_drum_event(ev.names);
        const double samples = bounds[e + 1] - bounds[e];
        if (!drum)
            if (auto refusal = note_refusal(track, index, e, samples)) return refusal;
        const std::size_t voices = sounding_voices(ev, drum);
        work.widest_chord = std::max(work.widest_chord, voices);
        note_samples += std::max<std::uint64_t>(1, voices) * static_cast<std::uint64_t>(samples);
        if (samples > 0)
            volume_too_large |= !std::isfinite(ev.vol * event_gain(track.marks_of(e))) ||
                                !std::isfinite(ev.rev_amt);
    }
    return counted_track_refusal(track, index, note_samples, volume_too_large, work);
}

}  // namespace

std::string clock_text(double seconds) {
    if (!(seconds < 1e12)) return "practically forever";
    return clock_text(seconds, ClockStyle::Hours);
}

double seconds_per_beat(std::uint64_t bpm) {
    if (bpm == 0) throw Error(ErrorKind::ZeroDivision, ZERO_TEMPO_MESSAGE);
    return 60.0 / static_cast<double>(bpm);
}

bool is_drum_event(std::span<const std::string> names) {
    for (const std::string& n : names)
        if (n == "K" || n == "S") return true;
    return false;
}

bool on_the_beat(double beat_pos) {
    return std::fmod(beat_pos / 0.25, 2.0) == 0.0;
}

std::int64_t swing_samples(double spb) {
    return static_cast<std::int64_t>(RATE * SWING * spb);
}

std::int64_t humanise_samples(double spb, Random& rng) {
    const double u = rng.uniform(-HUMAN_ERROR, HUMAN_ERROR);
    return static_cast<std::int64_t>(RATE * u * spb);
}

std::int64_t humanise_bound(double spb) {
    return static_cast<std::int64_t>(RATE * HUMAN_ERROR * spb);
}

std::size_t sounding_voices(const NoteEvent& ev, bool drum) {
    if (!drum) return ev.freqs.size();
    return static_cast<std::size_t>(
        std::count_if(ev.names.begin(), ev.names.end(),
                      [](const std::string& n) { return n == "K" || n == "S"; }));
}

std::string too_loud_message(std::string_view track_name) {
    return "Track " + quoted(track_name) + " is too loud to play; lower its VOL or REVERB";
}

std::optional<RenderRefusal> missing_tracks_refusal(const ParsedScore& score) {
    if (!score.tracks.empty()) return std::nullopt;
    return RenderRefusal{RenderRefusal::Subject::Score, 0, 0, ErrorKind::InvalidValue,
                         NO_TRACKS_MESSAGE};
}

std::optional<RenderRefusal> plan_refusal(const ParsedScore& score) {
    if (score.bpm == 0)
        return RenderRefusal{RenderRefusal::Subject::Tempo, 0, 0, ErrorKind::ZeroDivision,
                             ZERO_TEMPO_MESSAGE};
    if (score.extended()) {
        for (const TempoChange& c : score.tempo_map)
            if (c.bpm == 0)
                return RenderRefusal{RenderRefusal::Subject::Tempo, 0, 0, ErrorKind::ZeroDivision,
                                     ZERO_TEMPO_MESSAGE};
        const TempoCurve curve(score);
        ScoreWork work;
        for (std::size_t t = 0; t < score.tracks.size(); ++t)
            if (auto refusal = refusal_of_extended_track(score.tracks[t], t, curve, work))
                return refusal;
        return std::nullopt;
    }
    const double spb = seconds_per_beat(score.bpm);
    ScoreWork work;
    for (std::size_t t = 0; t < score.tracks.size(); ++t)
        if (auto refusal = refusal_of_track(score.tracks[t], t, spb, work)) return refusal;
    return std::nullopt;
}

std::optional<RenderRefusal> render_refusal(const ParsedScore& score) {
    if (auto refusal = missing_tracks_refusal(score)) return refusal;
    return plan_refusal(score);
}

void refuse(const std::optional<RenderRefusal>& refusal) {
    if (refusal) throw Error(refusal->kind, refusal->message);
}

}  // namespace dovrel
