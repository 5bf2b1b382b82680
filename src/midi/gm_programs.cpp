/*
 * Scans constant tables to map instruments to MIDI voices and program numbers back to instruments.
 */
#include "midi/gm_programs.hpp"

namespace dovrel::midi {

const GmVoice& gm_voice(Instrument inst) {
    for (const GmVoice& v : GM_VOICES)
        if (v.instrument == inst) return v;
    return GM_VOICES[0];
}

Instrument instrument_for_program(int program) {
    for (const GmRange& r : GM_RANGES)
        if (program >= r.first && program <= r.last) return r.instrument;
    // Gaps between the ranges end here, such as 80, the lead row's own program.
    return instrument("lead");
}

}  // namespace dovrel::midi
