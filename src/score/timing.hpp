#pragma once
// The timing of a DOVREL 2 score: its tempo curve (the plain tempo line, then every "BPM N AT B
// [OVER L]") and where each event of a track starts in samples. Shared by the render's plan,
// its refusals and the MIDI export, so that they agree to the sample.
//
//   tempo        constant from beat 0 at the plain tempo; a change at beat B moves it in a
//                straight line (over beats) from the tempo in force at B to N over L beats,
//                then holds N; a later change cuts a ramp short where it begins
//   seconds(b)   the integral of 60 / tempo(x) over [0, b]
//   event start  round(44100 * seconds(p)), p its start beat at the written lengths, where
//                SWING N moves the second of a pair of eighths starting on a beat to N/100
//                beats after the pair's start

#include <cstdint>
#include <vector>

#include "score/score.hpp"

namespace dovrel {

class TempoCurve {
  public:
    // Throws Error(ZeroDivision) with ZERO_TEMPO_MESSAGE when any tempo of the score is 0.
    explicit TempoCurve(const ParsedScore& score);
    double seconds_at(double beat) const;
    // Seconds per beat at a beat (for the drum swing and humanise of an event starting there).
    double seconds_per_beat_at(double beat) const;
    // The tempo at a beat.
    double bpm_at(double beat) const;

  private:
    struct Piece {
        double beat;      // where it starts
        double from_bpm;  // the tempo there
        double to_bpm;    // the tempo it reaches at `ramp_end` and holds
        double ramp_end;  // beat
        double seconds;   // seconds at `beat`
    };
    const Piece& piece_at(double beat) const;
    static double seconds_within(const Piece& p, double beat);
    std::vector<Piece> pieces_;
};

// Start beats of the events of a track as played: their written start beats, with the track's
// SWING applied (events.size() + 1 values: the last is where the track ends).
std::vector<double> played_beats(const Track& track);

// Sample positions of played_beats through the tempo curve, rounded to the nearest sample
// (doubles, since an absurd score can run past any integer; callers check the bounds).
std::vector<double> event_bounds(const Track& track, const TempoCurve& curve);

// The gain of an event on top of its track's VOL: level and accent (1 in a plain score).
inline double event_gain(const EventMarks& marks) {
    return marks.accent ? marks.level * ACCENT_GAIN : marks.level;
}

}  // namespace dovrel
