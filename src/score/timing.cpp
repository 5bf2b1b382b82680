/*
 * Turns the tempo changes of a score into a list of pieces and places a track's events in samples
 * with it. The constructor asks the pieces already built for the tempo and seconds at each new
 * beat, so the changes must come sorted by beat. Later queries find the piece in force and work
 * from its stored start. event_bounds sends the beats of played_beats through that curve.
 */
#include "score/timing.hpp"

#include <algorithm>
#include <cmath>

#include "common/constants.hpp"
#include "common/error.hpp"
#include "score/render_check.hpp"

namespace dovrel {

TempoCurve::TempoCurve(const ParsedScore& score) {
    if (score.bpm == 0) throw Error(ErrorKind::ZeroDivision, ZERO_TEMPO_MESSAGE);
    const auto start = static_cast<double>(score.bpm);
    pieces_.push_back({0.0, start, start, 0.0, 0.0});
    for (const TempoChange& c : score.tempo_map) {
        if (c.bpm == 0) throw Error(ErrorKind::ZeroDivision, ZERO_TEMPO_MESSAGE);
        // Both values are read before the loop below removes a piece: after a jump to 90 at beat
        // 4, a ramp written at the same beat starts from 90.
        const double from = bpm_at(c.beat);
        const double seconds = seconds_at(c.beat);
        // A change at the beat of the one before replaces it.
        while (pieces_.size() > 1 && pieces_.back().beat >= c.beat) pieces_.pop_back();
        pieces_.push_back({c.beat, from, static_cast<double>(c.bpm), c.beat + c.over, seconds});
    }
}

const TempoCurve::Piece& TempoCurve::piece_at(double beat) const {
    const auto it = std::upper_bound(pieces_.begin(), pieces_.end(), beat,
                                     [](double b, const Piece& p) { return b < p.beat; });
    return it == pieces_.begin() ? pieces_.front() : *(it - 1);
}

double TempoCurve::seconds_within(const Piece& p, double beat) {
    const double ramp = p.ramp_end - p.beat;
    // A ramp over more beats than a number holds never moves from where it starts.
    if (!std::isfinite(ramp)) return 60.0 * (beat - p.beat) / p.from_bpm;
    if (ramp > 0.0 && p.to_bpm != p.from_bpm) {
        const double slope = (p.to_bpm - p.from_bpm) / ramp;
        const double x = std::min(beat, p.ramp_end) - p.beat;
        // The integral of 60 / (from_bpm + slope * x): from 60 to 120 over 4 beats the slope is
        // 15, giving 4 * ln 2, about 2.77 seconds. An unchanged tempo must not get here, as its
        // slope of 0 would divide by zero.
        const double ramp_seconds = 60.0 / slope * std::log((p.from_bpm + slope * x) / p.from_bpm);
        if (beat <= p.ramp_end) return ramp_seconds;
        return ramp_seconds + 60.0 * (beat - p.ramp_end) / p.to_bpm;
    }
    return 60.0 * (beat - p.beat) / p.to_bpm;
}

double TempoCurve::seconds_at(double beat) const {
    const Piece& p = piece_at(beat);
    return p.seconds + seconds_within(p, beat);
}

double TempoCurve::bpm_at(double beat) const {
    const Piece& p = piece_at(beat);
    // Answers for a change without a ramp too, which keeps the division below from a zero length.
    if (beat >= p.ramp_end) return p.to_bpm;
    return p.from_bpm + (p.to_bpm - p.from_bpm) * (beat - p.beat) / (p.ramp_end - p.beat);
}

double TempoCurve::seconds_per_beat_at(double beat) const {
    return 60.0 / bpm_at(beat);
}

std::vector<double> played_beats(const Track& track) {
    const std::vector<NoteEvent>& events = track.events;
    std::vector<double> beats;
    beats.reserve(events.size() + 1);
    double at = 0.0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        double start = at;
        if (track.swing != 50 && i > 0 && events[i - 1].beats == 0.5 && events[i].beats == 0.5) {
            const double pair = at - 0.5;
            if (std::floor(pair) == pair && beats.back() == pair)
                start = pair + static_cast<double>(track.swing) / 100.0;
        }
        beats.push_back(start);
        // Adds the written length, so a swung eighth delays no later event: with swing 66, eighths
        // at 2 and 2.5 start at 2 and 2.66, and the next event still starts at 3.
        at += events[i].beats;
    }
    beats.push_back(at);
    return beats;
}

std::vector<double> event_bounds(const Track& track, const TempoCurve& curve) {
    std::vector<double> bounds = played_beats(track);
    // Rounds each position from the start of the song, so rounding errors don't add up along the
    // track.
    for (double& b : bounds) b = std::round(SAMPLE_RATE * curve.seconds_at(b));
    return bounds;
}

}  // namespace dovrel
