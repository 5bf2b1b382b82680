// The built-in summary of the score language, shown read-only beside the editor. It is itself a
// valid score: tempo 86 and one track "RhodesEP" (its TRACK line above forms no block).

#include "score/score.hpp"

namespace dovrel {

const std::string_view LANGUAGE_REF =
    "DOVREL REFERENCE\n"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500\n"
    "TRACK Name [VOL 0-100] [LPF 0-1] [REVERB 0-1] { ... }\n"
    "\n"
    "NOTES: C4:q, Bb3:e, F#5:h\n"
    "DRUMS: K:q (Kick), S:q (Snare)\n"
    "CHORDS: C4,E4,G4:q\n"
    "RESTS: R:q\n"
    "\n"
    "INSTRUMENTS (name keywords):\n"
    "'PAD'     - Sine pad, slow attack\n"
    "'RHODES'  - FM electric piano\n"
    "'STRINGS' - Detuned saw ensemble\n"
    "'PLUCK'   - Plucked, fast decay\n"
    "'GLASS'   - FM bell / chime\n"
    "'BASS'    - Warm sub bass\n"
    "'BEAT'    - Sidechain & Swing\n"
    "\n"
    "EXAMPLE:\n"
    "BPM 86\n"
    "TRACK RhodesEP VOL 60 LPF 0.4 {\n"
    "  [C4,E4,G4:w] x4\n"
    "}\n";

}  // namespace dovrel
