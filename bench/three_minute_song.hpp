#pragma once
// The song the edit benchmarks render: three minutes of four tracks (drums, a four-note keys
// part with low-pass and reverb, a bass and a lead with reverb) at 90 BPM.

#include <string>

namespace dovrel::bench {

// 272 beats at `bpm` 90: 3:01. `lead_note` is the lead's first note of every bar group.
inline std::string song_text(const char* bpm, const char* lead_note) {
    return std::string("BPM ") + bpm +
           "\n"
           "TRACK Drums { [K:e S:e K:e K,S:e] x136 }\n"
           "TRACK Keys VOL 60 LPF 0.3 REVERB 0.4 { [C3,E3,G3,B3:w A2,C3,E3,G3:w F2,A2,C3,E3:w "
           "G2,B2,D3,F3:w] x17 }\n"
           "TRACK Bass { [C2:h C2:h A1:h A1:h F1:h F1:h G1:h G1:h] x17 }\n"
           "TRACK Lead VOL 70 REVERB 0.2 { [" +
           std::string(lead_note) + ":q G5:e A5:e C6:q B5:q A5:h G5:h E5:q D5:q C5:h R:w] x17 }\n";
}

}  // namespace dovrel::bench
