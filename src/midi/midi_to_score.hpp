#pragma once
// A MIDI song as score text.

#include <algorithm>
#include <array>
#include <string>

#include "midi/midi_song.hpp"
#include "score/tables.hpp"

namespace dovrel::midi {

// A length a single token can give: a duration letter, dotted or as a triplet, with the beats
// the reader computes for it.
struct StepLength {
    char letter;  // the duration letter
    char mark;    // '\0', '.' (dotted) or '3' (triplet)
    double beats;

    // The duration part of a token: "q", "q." or "q3".
    std::string suffix() const { return mark ? std::string{letter, mark} : std::string{letter}; }
};

// Every plain, dotted and triplet length of DURATION_MAP, longest first.
constexpr std::array<StepLength, 3 * DURATION_MAP.size()> make_step_lengths() {
    std::array<StepLength, 3 * DURATION_MAP.size()> out{};
    std::size_t i = 0;
    for (const DurationEntry& d : DURATION_MAP) {
        out[i++] = {d.letter, '\0', d.beats};
        out[i++] = {d.letter, '.', d.beats * DOTTED_FACTOR};
        out[i++] = {d.letter, '3', d.beats * TRIPLET_FACTOR};
    }
    std::sort(out.begin(), out.end(),
              [](const StepLength& a, const StepLength& b) { return a.beats > b.beats; });
    return out;
}
inline constexpr auto STEP_LENGTHS = make_step_lengths();

// The step length nearest to `beats` (the shortest one for anything shorter).
const StepLength& nearest_step(double beats);

// Writes the song as score text: "BPM n" from the starting tempo, then one TRACK block per MIDI
// track (a track without a name and without notes, such as a tempo track, is left out).
// - Notes that start within half the shortest length of each other form one step, a chord in
//   the order the file holds them; so does a note that starts less than that after where the
//   step before it is written (in a run of notes shorter than the shortest length). A step
//   lasts as long as its longest note, cut at the next step, quantised to the nearest length
//   of STEP_LENGTHS that does not take it more than half the shortest length past the next
//   step's start; rests fill the time up to the next step and up to the end of the track.
//   Every step is written within half the shortest length of where the file starts it: the
//   rounding of one step is made up by the next, never added up.
// - Keys become note names with sharps ("C#4"); on channel 10 keys 35 and 36 become K, 38 and
//   40 S, and every other drum key is left out.
// - The name keeps its letters, digits and underscores, every other character becoming "_";
//   without any letter or digit it is "Track" and the track's number. Names repeat with "_2",
//   "_3"... When the name selects no instrument, the instrument of the track's GM program adds
//   its keyword ("Piano" with Electric Piano 1 becomes "Piano_Rhodes"); a track of drum hits
//   only whose name has neither BEAT nor DRUM gets "_Drums", so that the mix ducks under it.
// - VOL is the mean velocity as a share of 127, left out when it is 100.
// - A song that a plain score cannot keep becomes a DOVREL 2 score: when the velocities of a
//   track vary (that track then has no VOL and a level "!vN", N = round(velocity / 1.27), before
//   each step whose level differs from the one before: a chord takes its loudest note), when the
//   tempo changes ("BPM N AT B" at each change, B in beats to four decimals), or when a note's
//   length is more than the shortest length away from every single length (it is written as
//   tied steps of the longest lengths that fit). Otherwise the score is plain, as above.
// Throws Error(Range) when the text would hold more steps than MAX_SCORE_NOTES or more bytes
// than MAX_EXPANDED_TEXT, which no score may.
std::string midi_to_score(const MidiSong& song);

// The note name of a MIDI key with sharps: 60 is "C4", 61 "C#4", 0 "C-1".
std::string key_name(int key);

}  // namespace dovrel::midi
