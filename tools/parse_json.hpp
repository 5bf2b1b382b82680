#pragma once
// The JSON that `dovrel-tool parse` prints for a parsed score.

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "score/score.hpp"

namespace dovrel::tool {

using ParseJson = nlohmann::ordered_json;

// JSON has no infinities or NaN; they are written as the strings "inf", "-inf" and "nan".
inline ParseJson json_number(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return v;
}

inline ParseJson parse_json(const ParsedScore& score) {
    ParseJson tracks = ParseJson::array();
    for (const Track& track : score.tracks) {
        ParseJson events = ParseJson::array();
        for (const NoteEvent& ev : track.events) {
            ParseJson freqs = ParseJson::array();
            for (double f : ev.freqs) freqs.push_back(json_number(f));
            events.push_back(ParseJson{{"freqs", std::move(freqs)},
                                       {"beats", json_number(ev.beats)},
                                       {"names", ev.names},
                                       {"vol", json_number(ev.vol)},
                                       {"lpf", json_number(ev.lpf)},
                                       {"rev_amt", json_number(ev.rev_amt)}});
        }
        tracks.push_back(ParseJson{{"name", track.name}, {"events", std::move(events)}});
    }
    return ParseJson{{"bpm", score.bpm}, {"tracks", std::move(tracks)}};
}

// The text the command prints, without its final line break.
inline std::string parse_json_text(const ParsedScore& score) {
    return parse_json(score).dump(-1, ' ', false, ParseJson::error_handler_t::replace);
}

}  // namespace dovrel::tool
