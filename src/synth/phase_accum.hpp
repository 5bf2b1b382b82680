#pragma once
// Per-track oscillator memory: carries waveforms from one event to the next.
//
// Every phase is in radians, stored reduced modulo 2*pi into [0, 2*pi). Frequencies are keys
// compared exactly (two notes share an entry only when they are the same double, so C#4 and
// Db4 share). An entry that does not exist reads as 0.0.

#include <unordered_map>

namespace dovrel {

struct PhaseAccum {
    // Carrier phase per frequency; the mix renderer removes the entries of frequencies that
    // stop sounding, so a note that returns after a gap starts again from phase 0.
    std::unordered_map<double, double> carrier;
    // Vibrato and drift phases per frequency; kept for the whole track.
    std::unordered_map<double, double> vibrato;
    std::unordered_map<double, double> drift;
    // The one kick-drum phase of the track.
    double kick = 0.0;

    static double read(const std::unordered_map<double, double>& family, double freq) {
        const auto it = family.find(freq);
        return it == family.end() ? 0.0 : it->second;
    }
};

// The memory is named phase_accum throughout the engine.
using phase_accum = PhaseAccum;

}  // namespace dovrel
