// Quantisation, in beats (ticks / ticks per quarter): a cursor advances by the lengths of the
// tokens written. A step's length is the STEP_LENGTHS entry nearest to (its end - cursor). A
// rest up to a target is one token when the nearest entry to (target - cursor) comes within the
// tolerance; otherwise the longest entry no longer than that, and so on until less than the
// tolerance is left. The tolerance is half the shortest length, so the cursor never strays more
// than that from where the file puts a step, and timing on the grid comes back exactly.

#include "midi/midi_to_score.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "common/error.hpp"
#include "midi/gm_programs.hpp"
#include "score/repeats.hpp"
#include "score/unicode.hpp"
#include "synth/instruments.hpp"
#include "synth/track.hpp"

namespace dovrel::midi {

namespace {

constexpr double SHORTEST = STEP_LENGTHS.back().beats;
constexpr double TOLERANCE = SHORTEST / 2.0;
constexpr double BEATS_PER_BAR = 4.0;  // a line of the body per bar of 4/4

constexpr std::array<std::string_view, 12> PITCH_NAMES{"C",  "C#", "D",  "D#", "E",  "F",
                                                      "F#", "G",  "G#", "A",  "A#", "B"};

// The drum hits the drum kit plays, from GM's percussion keys.
std::optional<std::string> drum_hit(int key) {
    if (key == 35 || key == 36) return "K";  // Acoustic Bass Drum, Bass Drum 1
    if (key == 38 || key == 40) return "S";  // Acoustic Snare, Electric Snare
    return std::nullopt;
}

struct Step {
    double onset;  // beats
    double end;    // beats: the end of its longest note
    std::vector<std::string> names;
};

// The steps of a track: notes that start together (within the tolerance) are one chord.
std::vector<Step> steps_of(const MidiTrack& track, double tpq, std::size_t& pitched) {
    std::vector<const MidiNote*> notes;
    notes.reserve(track.notes.size());
    for (const MidiNote& n : track.notes) notes.push_back(&n);
    std::stable_sort(notes.begin(), notes.end(),
                     [](const MidiNote* a, const MidiNote* b) { return a->start < b->start; });
    std::vector<Step> steps;
    for (const MidiNote* n : notes) {
        std::string name;
        if (n->channel == DRUM_CHANNEL) {
            const std::optional<std::string> hit = drum_hit(n->key);
            if (!hit) continue;
            name = *hit;
        } else {
            name = key_name(n->key);
            ++pitched;
        }
        const double onset = static_cast<double>(n->start) / tpq;
        const double end = static_cast<double>(n->end) / tpq;
        if (steps.empty() || onset - steps.back().onset >= TOLERANCE)
            steps.push_back({onset, end, {}});
        steps.back().end = std::max(steps.back().end, end);
        steps.back().names.push_back(std::move(name));
    }
    return steps;
}

[[noreturn]] void too_long() {
    throw Error(ErrorKind::Range, "The MIDI file would make a score of more than " +
                                      std::to_string(MAX_SCORE_NOTES) +
                                      " steps, or more text than a score may hold");
}

// The lines of a body, one per bar.
class BodyWriter {
  public:
    explicit BodyWriter(std::size_t& tokens) : tokens_(tokens) {}
    void step(const std::string& names, double target_end) {
        const StepLength& len = nearest_step(target_end - cursor_);
        token(names + ":" + len.suffix(), len.beats);
    }
    void rest_to(double target) {
        while (target - cursor_ >= TOLERANCE) {
            const double left = target - cursor_;
            // One token when one reaches the target; else the longest that does not pass it.
            const StepLength* pick = &nearest_step(left);
            if (std::fabs(pick->beats - left) > TOLERANCE) {
                auto it = std::find_if(STEP_LENGTHS.begin(), STEP_LENGTHS.end(),
                                       [&](const StepLength& len) { return len.beats <= left; });
                if (it != STEP_LENGTHS.end()) pick = &*it;
            }
            token("R:" + pick->suffix(), pick->beats);
        }
    }
    double cursor() const { return cursor_; }
    std::string finish() {
        if (!line_.empty()) text_ += "  " + line_ + "\n";
        return text_;
    }

  private:
    void token(const std::string& t, double beats) {
        // A few bytes of file can ask for hours of rests at one tick per quarter note.
        if (++tokens_ > MAX_SCORE_NOTES || text_.size() > MAX_EXPANDED_TEXT) too_long();
        line_ += line_.empty() ? t : " " + t;
        cursor_ += beats;
        const double bar = std::floor(cursor_ / BEATS_PER_BAR + 1e-9);
        if (bar > bar_) {
            bar_ = bar;
            text_ += "  " + line_ + "\n";
            line_.clear();
        }
    }
    std::size_t& tokens_;  // of the whole song
    std::string text_, line_;
    double cursor_ = 0.0;
    double bar_ = 0.0;
};

// Letters, digits and underscores of a name; every other character becomes "_".
std::string safe_name(std::string_view raw, std::size_t number) {
    std::string out;
    bool alnum = false;
    for (std::size_t i = 0; i < raw.size();) {
        const text::Char c = text::decode_at(raw, i);
        if (c.valid && text::is_name_char(c.cp)) {
            out.append(raw.substr(i, c.len));
            alnum = alnum || c.cp != U'_';
        } else {
            out += '_';
        }
        i += c.len;
    }
    return alnum ? out : "Track" + std::to_string(number);
}

// The name a track gets: safe, with the keyword its program or its drums call for.
std::string track_name(const MidiTrack& track, std::size_t number, bool drums_only) {
    std::string name = safe_name(track.name, number);
    const std::string upper = upper_case(name);
    if (drums_only) {
        if (!is_drum_track_name(upper)) name += "_Drums";
    } else if (track.program && instrument_for_upper_name(upper) == instrument("lead")) {
        const GmVoice& voice = gm_voice(instrument_for_program(*track.program));
        if (!voice.keyword.empty()) name += "_" + std::string(voice.keyword);
    }
    return name;
}

std::string vol_option(const MidiTrack& track) {
    double sum = 0.0;
    std::size_t count = 0;
    for (const MidiNote& n : track.notes) {
        if (n.channel == DRUM_CHANNEL && !drum_hit(n.key)) continue;
        sum += n.velocity;
        ++count;
    }
    if (count == 0) return "";
    const auto vol = static_cast<long>(std::nearbyint(sum / static_cast<double>(count) / 1.27));
    return vol == 100 ? "" : " VOL " + std::to_string(vol);
}

}  // namespace

const StepLength& nearest_step(double beats) {
    const StepLength* best = &STEP_LENGTHS.back();
    double best_gap = std::numeric_limits<double>::infinity();
    for (const StepLength& len : STEP_LENGTHS) {
        const double gap = std::fabs(len.beats - beats);
        if (gap < best_gap) {
            best_gap = gap;
            best = &len;
        }
    }
    return *best;
}

std::string key_name(int key) {
    return std::string(PITCH_NAMES[static_cast<std::size_t>(key % 12)]) +
           std::to_string(key / 12 - 1);
}

std::string midi_to_score(const MidiSong& song) {
    const double tpq = song.ticks_per_quarter > 0 ? song.ticks_per_quarter : TICKS_PER_QUARTER;
    const double us = song.us_per_quarter > 0 ? static_cast<double>(song.us_per_quarter) : 5e5;
    std::string out = "BPM " + std::to_string(static_cast<long long>(std::nearbyint(6e7 / us))) +
                      "\n";
    std::set<std::string> taken;
    std::size_t tokens = 0;
    for (std::size_t t = 0; t < song.tracks.size(); ++t) {
        const MidiTrack& track = song.tracks[t];
        if (track.name.empty() && track.notes.empty()) continue;
        std::size_t pitched = 0;
        const std::vector<Step> steps = steps_of(track, tpq, pitched);
        const bool drums_only = !steps.empty() && pitched == 0;
        const std::string base = track_name(track, t + 1, drums_only);
        std::string name = base;
        for (int n = 2; taken.count(name) > 0; ++n) name = base + "_" + std::to_string(n);
        taken.insert(name);

        BodyWriter body(tokens);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& s = steps[i];
            body.rest_to(s.onset);
            const double next = i + 1 < steps.size() ? steps[i + 1].onset
                                                     : std::numeric_limits<double>::infinity();
            std::string chord;
            for (const std::string& n : s.names) chord += chord.empty() ? n : "," + n;
            body.step(chord, std::min(s.end, next));
        }
        body.rest_to(static_cast<double>(track.end) / tpq);
        out += "\nTRACK " + name + vol_option(track) + " {\n" + body.finish() + "}\n";
        if (out.size() > MAX_EXPANDED_TEXT) too_long();
    }
    return out;
}

}  // namespace dovrel::midi
