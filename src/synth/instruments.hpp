#pragma once
// Instrument choice: the drum test on an event's names, then the voices' keyword rules on the
// track name.

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "score/render_check.hpp"  // is_drum_event
#include "score/upper_case.hpp"
#include "synth/voice_table.hpp"

namespace dovrel {

// What plays an event: the drum kit, or one voice of VOICES.
class Instrument {
  public:
    static constexpr Instrument drum() { return Instrument(DRUM_ROW); }
    static constexpr Instrument voice_at(std::size_t row) { return Instrument(row); }

    constexpr bool is_drum() const { return row_ == DRUM_ROW; }
    // The voice's row; throws std::logic_error for the drum kit, which has none.
    const Voice& voice() const {
        if (is_drum()) throw std::logic_error("the drum kit is no voice of the table");
        return VOICES[row_];
    }

    friend constexpr bool operator==(Instrument, Instrument) = default;

  private:
    static constexpr std::size_t DRUM_ROW = VOICES.size();
    constexpr explicit Instrument(std::size_t row) : row_(row) {}
    std::size_t row_;
};

// "drum", or the name of a voice in VOICES. A name that is neither is refused (at compile time
// where the call is a constant expression).
constexpr Instrument instrument(std::string_view name) {
    if (name == "drum") return Instrument::drum();
    for (std::size_t row = 0; row < VOICES.size(); ++row)
        if (VOICES[row].name == name) return Instrument::voice_at(row);
    throw std::invalid_argument("no such instrument");
}

std::string_view instrument_name(Instrument inst);

constexpr bool has_keywords(const Voice& voice) {
    for (std::size_t i = 0; i < voice.keywords.size(); ++i)
        if (!voice.keywords[i].empty()) return true;
    return false;
}

// The voice of a track whose name no keyword rule matches: the only one without keywords.
constexpr Instrument fallback_instrument() {
    std::size_t found = VOICES.size();
    for (std::size_t row = 0; row < VOICES.size(); ++row) {
        if (has_keywords(VOICES[row])) continue;
        if (found != VOICES.size()) throw std::logic_error("two voices without keywords");
        found = row;
    }
    if (found == VOICES.size()) throw std::logic_error("no voice without keywords");
    return Instrument::voice_at(found);
}
static_assert(!fallback_instrument().is_drum());

// The modulation row of a pitched instrument (the fallback voice's row for the drum kit, which
// has none).
const InstMod& inst_mod(Instrument inst);

// The voice for an already upper-cased track name: the first row of VOICES with a keyword in
// the name, else the fallback voice.
Instrument instrument_for_upper_name(std::string_view upper_name);

// A note for a track whose name picks its voice through a keyword that does not stand as a word
// of the name ("EP" inside "DeepPad" picks rhodes, "STR" in "Street" strings): the voice and the
// keyword that chose it. Empty when the name says what it plays (RhodesEP, SubBASS, StringsPAD)
// or holds no keyword at all (the fallback voice).
std::string surprising_voice_note(std::string_view track_name);

// The drum kit for an event with a drum letter, whatever the track is called; otherwise the
// voice that the track's name selects.
Instrument _detect_instrument(std::span<const std::string> names, std::string_view track_name);

}  // namespace dovrel
