#include "synth/instruments.hpp"

namespace dovrel {

std::string_view instrument_name(Instrument inst) {
    return inst.is_drum() ? std::string_view("drum") : inst.voice().name;
}

const InstMod& inst_mod(Instrument inst) {
    return (inst.is_drum() ? fallback_instrument() : inst).voice().mod;
}

Instrument instrument_for_upper_name(std::string_view upper_name) {
    for (std::size_t row = 0; row < VOICES.size(); ++row)
        for (std::string_view kw : VOICES[row].keywords)
            if (!kw.empty() && upper_name.find(kw) != std::string_view::npos)
                return Instrument::voice_at(row);
    return fallback_instrument();
}

Instrument _detect_instrument(std::span<const std::string> names, std::string_view track_name) {
    if (is_drum_event(names)) return Instrument::drum();
    return instrument_for_upper_name(upper_case(track_name));
}

}  // namespace dovrel
