#pragma once
// The pieces generate_lofi is made of, open to tests: token builders, rounding and number
// writing. Not meant for other subsystems; they call generate_lofi.

#include <string>
#include <string_view>

#include "common/random.hpp"
#include "generator/lofi_tables.hpp"

namespace dovrel {

// One chord token for one progression step, e.g. "Bb3,D4,F4,A4,C5:w" for root Bb, maj9,
// octave 3. Notes above B climb into the next octave. Throws Error(InvalidValue) for a
// quality that is not in CHORD_QUALITIES.
std::string _build_chord(int root_semi, std::string_view quality, int base_oct, int key_semi);

// One bass token for one progression step: the root in octave max(2, base_oct - 1), a whole
// note ("Eb2:w").
std::string _build_bass_note(int root_semi, int base_oct, int key_semi);

// The lead tokens for the four steps of one progression, joined by single spaces. Draws, per
// step in order: choice_index(note count) for the note; random() for the split; when that is
// below 0.25, a second choice_index(note count) for the second half note.
std::string _build_lead_notes(const Progression& chord_roots, int key_semi,
                              Random& rng = thread_random());

// `value` rounded to the nearest multiple of 0.01, an exact half going to the even neighbour
// (decided on the exact value of the double, not on value * 100).
double _round_two_decimals(double value);

// A value with at most two decimals written as briefly as identifies it: "0.3", "0.15",
// "0.5". Always one digit after the point at least. Independent of the C locale.
std::string _format_decimal(double value);

// The repeat count for a target length: max(3, round(target_minutes * bpm / (sections * 16))),
// halves to even. A whole number, kept as a double because any finite target is allowed.
// Throws Error(InvalidValue) when the target is not a finite number.
double _repeat_count(double target_minutes, int bpm, int num_sections);

// The most repeats whose song still fits the renderer's longest track, MAX_TRACK_SAMPLES: every
// track of a song is sections * 4 steps of a whole note (or two half notes, no longer) per
// repeat, each trunc(44100 * 4 * (60 / bpm)) samples as the renderer times it. At least
// MIN_REPEATS for every tempo and section count of the tables.
double _longest_repeat_count(int bpm, int num_sections);

// A whole-valued double written as its whole number, without exponent ("7", "300000").
std::string _format_whole(double value);

}  // namespace dovrel
