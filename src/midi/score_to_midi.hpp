#pragma once
// A parsed score as a MIDI song: one MIDI track per score track.

#include "common/random.hpp"
#include "midi/midi_song.hpp"
#include "score/score.hpp"

namespace dovrel::midi {

enum class MidiTiming {
    as_written,  // every step starts where the beats before it end
    humanized,   // the render's timing: swing and humanise delays of drum steps, sample lengths
};

// Each score track becomes a MIDI track named after it, with the GM program of the instrument
// its name selects (on that instrument's channel), its drum hits K and S as keys 36 and 38 on
// channel 10, and the velocity round(127 * vol) limited to 1..127 (in a DOVREL 2 score
// vol times the step's level and accent, with tied steps one note, a staccato half its step,
// SWING applied, and the tempo map as tempo changes: a gradual one in steps of a sixteenth). The notes of a step that also
// holds a drum hit are kept as written, although the render plays only the drums there.
// Throws Error(ZeroDivision) for a tempo of 0, Error(Range) for a tempo a MIDI file cannot hold
// (below 4 BPM), a note outside the MIDI keys C-1..G9, or a track longer than MAX_MIDI_TICKS;
// with `humanized` also the render's own refusals (see plan_render). `rng` draws the humanise
// delays.
MidiSong score_to_midi(const ParsedScore& score, MidiTiming timing = MidiTiming::as_written,
                       Random& rng = thread_random());

// The MIDI key nearest to a frequency (A4 = 440 Hz is 69); may lie outside 0..127.
double key_of_frequency(double freq);

}  // namespace dovrel::midi
