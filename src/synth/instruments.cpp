#include "synth/instruments.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace dovrel {

std::string_view instrument_name(Instrument inst) {
    switch (inst) {
        case Instrument::drum:
            return "drum";
        case Instrument::lead:
            return "lead";
        case Instrument::pad:
            return "pad";
        case Instrument::strings:
            return "strings";
        case Instrument::rhodes:
            return "rhodes";
        case Instrument::pluck:
            return "pluck";
        case Instrument::glass:
            return "glass";
        case Instrument::bass:
            return "bass";
    }
    return "lead";
}

const InstMod& inst_mod(Instrument inst) {
    for (const InstMod& row : _INST_MOD)
        if (row.instrument == inst) return row;
    return _INST_MOD[2];  // lead
}

std::string upper_case(std::string_view utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.toUpper(icu::Locale::getRoot());  // full case mapping, locale-neutral
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool is_drum_event(std::span<const std::string> names) {
    for (const std::string& n : names)
        if (n == "K" || n == "S") return true;
    return false;
}

Instrument instrument_for_upper_name(std::string_view upper_name) {
    for (const KeywordRule& rule : KEYWORD_RULES)
        for (std::string_view kw : rule.keywords)
            if (!kw.empty() && upper_name.find(kw) != std::string_view::npos)
                return rule.instrument;
    return Instrument::lead;
}

Instrument _detect_instrument(std::span<const std::string> names, std::string_view track_name) {
    if (is_drum_event(names)) return Instrument::drum;
    return instrument_for_upper_name(upper_case(track_name));
}

}  // namespace dovrel
