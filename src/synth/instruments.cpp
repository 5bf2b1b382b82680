#include "synth/instruments.hpp"

#include <string>
#include <vector>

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

namespace {

// The words of a name as a person reads them: split at "_", between a lower-case letter and an
// upper-case one ("Deep|Pad", "Sub|BASS") and between letters and digits; each upper-cased.
std::vector<std::string> name_words(std::string_view name) {
    auto kind = [](char c) {
        if (c >= 'a' && c <= 'z') return 1;
        if (c >= 'A' && c <= 'Z') return 2;
        if (c >= '0' && c <= '9') return 3;
        return static_cast<unsigned char>(c) >= 0x80 ? 1 : 0;  // other letters read as lower case
    };
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        const bool end = i == name.size() || name[i] == '_';
        const bool split = !end && i > start &&
                           ((kind(name[i - 1]) == 1 && kind(name[i]) == 2) ||
                            ((kind(name[i - 1]) == 3) != (kind(name[i]) == 3)));
        if (end || split) {
            if (i > start) words.push_back(upper_case(name.substr(start, i - start)));
            start = end ? i + 1 : i;
        }
    }
    return words;
}

// A keyword stands as a word when it is one, begins or ends one (keywords of four letters or
// more: "STRINGS", "BASSLINE", "SUBBASS"), or is one with a plural "S" ("PADS").
bool stands_as_word(std::string_view kw, const std::vector<std::string>& words) {
    for (const std::string& w : words) {
        const std::string_view word = w;
        if (word == kw) return true;
        if (word.size() == kw.size() + 1 && word.starts_with(kw) && word.back() == 'S') return true;
        if (kw.size() >= 4 && (word.starts_with(kw) || word.ends_with(kw))) return true;
    }
    return false;
}

}  // namespace

std::string surprising_voice_note(std::string_view track_name) {
    const std::string upper = upper_case(track_name);
    const Instrument inst = instrument_for_upper_name(upper);
    if (inst == fallback_instrument()) return {};
    const Voice& voice = inst.voice();
    const std::vector<std::string> words = name_words(track_name);
    std::string_view chosen;
    for (std::string_view kw : voice.keywords) {
        if (kw.empty() || upper.find(kw) == std::string::npos) continue;
        if (stands_as_word(kw, words)) return {};
        if (chosen.empty()) chosen = kw;
    }
    return "track '" + std::string(track_name) + "' plays the " + std::string(voice.name) +
           " voice: the keyword '" + std::string(chosen) +
           "' stands inside its name, and the first keyword found picks the voice";
}

Instrument _detect_instrument(std::span<const std::string> names, std::string_view track_name) {
    if (is_drum_event(names)) return Instrument::drum();
    return instrument_for_upper_name(upper_case(track_name));
}

}  // namespace dovrel
