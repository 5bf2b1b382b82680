#pragma once
// Random scores whose timing lies on the duration grid, written the way a MIDI file can give
// them back: note names spelt with sharps, no two rests in a row (a file cannot tell them from
// one), drum hits only on tracks whose names say BEAT or DRUM, or beside a pitched note, and
// no VOL on a track without notes.

#include <string>
#include <vector>

#include "common/random.hpp"
#include "midi/midi_to_score.hpp"

namespace dovrel::test {

inline std::string random_grid_score(Random& rng) {
    struct Name {
        const char* name;
        bool drums;
    };
    static const std::vector<Name> names{
        {"KeysPAD", false}, {"RhodesEP", false},  {"SubBASS", false}, {"Lead", false},
        {"PluckLead", false}, {"GlassLead", false}, {"StringsPAD", false},
        {"Ünï_1", false},   {"Beat", true},       {"DrumKit", true},  {"Quiet", false}};
    auto length = [&] {
        return midi::STEP_LENGTHS[rng.choice_index(midi::STEP_LENGTHS.size())].suffix();
    };
    std::string text = "BPM " + std::to_string(rng.randint(40, 300)) + "\n";
    const auto picks = rng.sample_indices(names.size(), rng.randint(1, 4));
    for (std::size_t pick : picks) {
        const Name& n = names[pick];
        const bool quiet = std::string(n.name) == "Quiet";
        std::string body;
        bool has_notes = false;
        const auto steps = quiet ? rng.randint(0, 1) : rng.randint(1, 24);
        bool rest_before = false;
        for (int s = 0; s < steps; ++s) {
            if (quiet || (!rest_before && rng.random() < 0.25)) {
                body += " R:" + length();
                rest_before = true;
                continue;
            }
            rest_before = false;
            has_notes = true;
            std::vector<std::string> chord;
            if (n.drums) {
                chord.push_back(rng.random() < 0.5 ? "K" : "S");
                if (rng.random() < 0.3) chord.push_back(rng.random() < 0.5 ? "K" : "S");
            } else {
                const auto notes = rng.randint(1, 3);
                for (int i = 0; i < notes; ++i)
                    chord.push_back(midi::key_name(static_cast<int>(rng.randint(0, 127))));
                if (rng.random() < 0.15)
                    chord.insert(chord.begin() + static_cast<long>(rng.choice_index(notes + 1)),
                                 rng.random() < 0.5 ? "K" : "S");
            }
            std::string token;
            for (const std::string& c : chord) token += (token.empty() ? "" : ",") + c;
            body += " " + token + ":" + length();
            if (s % 8 == 7) body += "\n ";
        }
        text += "TRACK " + std::string(n.name);
        // VOL travels as the velocity of notes: a track of rests has none to carry it.
        if (has_notes && rng.random() < 0.7)
            text += " VOL " + std::to_string(rng.randint(1, 100));
        text += " {\n" + body;
        text += "\n}\n";
    }
    return text;
}

}  // namespace dovrel::test
