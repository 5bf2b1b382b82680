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
        for (std::size_t i = 0; i < track.events.size(); ++i) {
            const NoteEvent& ev = track.events[i];
            ParseJson freqs = ParseJson::array();
            for (double f : ev.freqs) freqs.push_back(json_number(f));
            ParseJson event{{"freqs", std::move(freqs)},
                            {"beats", json_number(ev.beats)},
                            {"names", ev.names},
                            {"vol", json_number(ev.vol)},
                            {"lpf", json_number(ev.lpf)},
                            {"rev_amt", json_number(ev.rev_amt)}};
            if (score.extended()) {
                const EventMarks& marks = track.marks_of(i);
                event["level"] = json_number(marks.level);
                event["accent"] = marks.accent;
                event["tied"] = marks.tied;
                event["staccato"] = marks.staccato;
            }
            events.push_back(std::move(event));
        }
        ParseJson t{{"name", track.name}, {"events", std::move(events)}};
        if (score.extended()) t["swing"] = track.swing;
        tracks.push_back(std::move(t));
    }
    ParseJson out{{"bpm", score.bpm}, {"tracks", std::move(tracks)}};
    // Only a score that opts in to the extended language gains these fields.
    if (score.extended()) {
        out["version"] = score.version;
        ParseJson map = ParseJson::array();
        for (const TempoChange& c : score.tempo_map)
            map.push_back(ParseJson{
                {"beat", json_number(c.beat)}, {"bpm", c.bpm}, {"over", json_number(c.over)}});
        out["tempo_map"] = std::move(map);
        out["parts"] = score.parts_used;
    }
    return out;
}

// The text the command prints, without its final line break.
inline std::string parse_json_text(const ParsedScore& score) {
    return parse_json(score).dump(-1, ' ', false, ParseJson::error_handler_t::replace);
}

}  // namespace dovrel::tool
