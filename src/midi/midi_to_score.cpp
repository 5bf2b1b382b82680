// Quantisation, in beats (ticks / ticks per quarter): a cursor advances by the lengths of the
// tokens written, and each step is written where the cursor stands when it comes. The cursor
// stays within the tolerance (half the shortest length) of where the file puts every step:
// - A rest up to a target is one token when the nearest entry of STEP_LENGTHS to (target -
//   cursor) comes within the tolerance; otherwise the longest entry no longer than that, and so
//   on until less than the tolerance is left. So the cursor ends within the tolerance of the
//   target.
// - A step's token is the entry nearest to (its end - cursor) among those that take the cursor
//   no further than the tolerance past the next step's start; rests then fill up to it. There
//   always is one: a note joins the step before it, as a chord, when it starts less than the
//   tolerance after that step (as the file has it or as it is written), so the next step
//   starts at least the tolerance after the cursor and the shortest length fits.
// So the error of each step's start is carried into the next token, never added up, however
// short the notes; timing on the grid comes back exactly.

#include "midi/midi_to_score.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/decimal_text.hpp"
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
// Slack for the sums of lengths such as 2/3 that a double holds only nearly.
constexpr double EPSILON = 1e-9;

constexpr std::array<std::string_view, 12> PITCH_NAMES{"C",  "C#", "D",  "D#", "E",  "F",
                                                      "F#", "G",  "G#", "A",  "A#", "B"};

// The drum hits the drum kit plays, from GM's percussion keys.
std::optional<std::string> drum_hit(int key) {
    if (key == 35 || key == 36) return "K";  // Acoustic Bass Drum, Bass Drum 1
    if (key == 38 || key == 40) return "S";  // Acoustic Snare, Electric Snare
    return std::nullopt;
}

// A note as a step takes it: its name, its start and end in beats, its velocity.
struct StepNote {
    std::string name;
    double onset;
    double end;
    int velocity = 100;
};

// The notes a track writes, in order of their start (equal starts in file order); drum keys
// that are no K or S are left out. `pitched` counts the notes that are no drum hit.
std::vector<StepNote> notes_of(const MidiTrack& track, double tpq, std::size_t& pitched) {
    std::vector<const MidiNote*> notes;
    notes.reserve(track.notes.size());
    for (const MidiNote& n : track.notes) notes.push_back(&n);
    std::stable_sort(notes.begin(), notes.end(),
                     [](const MidiNote* a, const MidiNote* b) { return a->start < b->start; });
    std::vector<StepNote> out;
    out.reserve(notes.size());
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
        out.push_back({std::move(name), static_cast<double>(n->start) / tpq,
                       static_cast<double>(n->end) / tpq, n->velocity});
    }
    return out;
}

[[noreturn]] void too_long() {
    throw Error(ErrorKind::Range, "The MIDI file would make a score of more than " +
                                      std::to_string(MAX_SCORE_NOTES) +
                                      " steps, or more text than a score may hold");
}

// The length of a token towards a point `left` beats away: one that reaches it when one does,
// else the longest that does not pass it.
const StepLength* towards(double left) {
    const StepLength* pick = &nearest_step(left);
    if (std::fabs(pick->beats - left) > TOLERANCE) {
        auto it = std::find_if(STEP_LENGTHS.begin(), STEP_LENGTHS.end(),
                               [&](const StepLength& len) { return len.beats <= left; });
        if (it != STEP_LENGTHS.end()) pick = &*it;
    }
    return pick;
}

// The lines of a body, one per bar.
class BodyWriter {
  public:
    // With `ties` (a DOVREL 2 score), a note no single length fits is written as tied steps.
    BodyWriter(std::size_t& tokens, bool ties = false) : tokens_(tokens), ties_(ties) {}
    // A step from the cursor towards `target_end`, taking the cursor no further than `limit`,
    // which lies at least the shortest length after it.
    void step(const std::string& names, double target_end, double limit) {
        const StepLength* best = &STEP_LENGTHS.back();
        double best_gap = std::numeric_limits<double>::infinity();
        for (const StepLength& len : STEP_LENGTHS) {
            const double gap = std::fabs(len.beats - (target_end - cursor_));
            if (cursor_ + len.beats <= limit + EPSILON && gap < best_gap) {
                best_gap = gap;
                best = &len;
            }
        }
        const bool drums = names == "K" || names == "S" || names.starts_with("K,") ||
                           names.starts_with("S,") || names.find(",K") != std::string::npos ||
                           names.find(",S") != std::string::npos;
        const double want = std::min(target_end, limit) - cursor_;
        if (!drums && best_gap > SHORTEST && want >= TOLERANCE) {
            needs_ties_ = true;
            if (ties_) {
                // The longest lengths that fit, tied, until less than the tolerance is left.
                const double target = std::min(target_end, limit);
                std::vector<const StepLength*> picks;
                double at = cursor_;
                while (target - at >= TOLERANCE) {
                    const StepLength* pick = towards(target - at);
                    picks.push_back(pick);
                    at += pick->beats;
                }
                for (std::size_t k = 0; k < picks.size(); ++k)
                    token(names + ":" + picks[k]->suffix() + (k + 1 < picks.size() ? "~" : ""),
                          picks[k]->beats);
                if (!picks.empty()) return;
            }
        }
        token(names + ":" + best->suffix(), best->beats);
    }
    // A token that is no step (a dynamic).
    void mark(const std::string& t) { token(t, 0.0); }
    bool needs_ties() const { return needs_ties_; }
    void rest_to(double target) {
        while (target - cursor_ >= TOLERANCE) {
            const StepLength* pick = towards(target - cursor_);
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
    bool ties_ = false;
    bool needs_ties_ = false;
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

// Names made unique with "_2", "_3"...: each base name remembers the next number to try, so a
// thousand tracks of one name take a thousand tries, not half a million.
class UniqueNames {
  public:
    std::string take(const std::string& base) {
        std::string name = base;
        if (taken_.count(name) > 0) {
            int& next = next_[base];
            if (next < 2) next = 2;
            do name = base + "_" + std::to_string(next++);
            while (taken_.count(name) > 0);
        }
        taken_.insert(name);
        return name;
    }

  private:
    std::unordered_set<std::string> taken_;
    std::unordered_map<std::string, int> next_;
};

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

namespace {

long long bpm_of(std::int64_t us_per_quarter) {
    const double us = us_per_quarter > 0 ? static_cast<double>(us_per_quarter) : 5e5;
    return static_cast<long long>(std::nearbyint(6e7 / us));
}

// Whether the notes of a track that a score keeps differ in velocity.
bool velocities_vary(const MidiTrack& track) {
    std::optional<int> seen;
    for (const MidiNote& n : track.notes) {
        if (n.channel == DRUM_CHANNEL && !drum_hit(n.key)) continue;
        if (seen && *seen != n.velocity) return true;
        seen = n.velocity;
    }
    return false;
}

std::string write_score(const MidiSong& song, bool extended, bool& needs_ties);

}  // namespace

std::string midi_to_score(const MidiSong& song) {
    bool needs_ties = false;
    std::string plain = write_score(song, false, needs_ties);
    bool extended = needs_ties;
    for (const MidiTempo& c : song.tempo_changes)
        extended = extended || bpm_of(c.us_per_quarter) != bpm_of(song.us_per_quarter);
    for (const MidiTrack& t : song.tracks) extended = extended || velocities_vary(t);
    if (!extended) return plain;
    return write_score(song, true, needs_ties);
}

namespace {

// The score text; `extended` writes a DOVREL 2 score that keeps tempo changes, velocities
// (as !vN levels on tracks whose velocities vary, which then have no VOL) and lengths no
// single step fits (as tied steps).
std::string write_score(const MidiSong& song, bool extended, bool& needs_ties) {
    const double tpq = song.ticks_per_quarter > 0 ? song.ticks_per_quarter : TICKS_PER_QUARTER;
    std::string out = std::string(extended ? "DOVREL 2\n" : "") + "BPM " +
                      std::to_string(bpm_of(song.us_per_quarter)) + "\n";
    if (extended) {
        long long bpm = bpm_of(song.us_per_quarter);
        for (const MidiTempo& c : song.tempo_changes) {
            const long long next = bpm_of(c.us_per_quarter);
            if (next == bpm) continue;
            bpm = next;
            out += "BPM " + std::to_string(next) + " AT " +
                   decimal_text(static_cast<double>(c.tick) / tpq) + "\n";
        }
    }
    UniqueNames names;
    std::size_t tokens = 0;
    for (std::size_t t = 0; t < song.tracks.size(); ++t) {
        const MidiTrack& track = song.tracks[t];
        if (track.name.empty() && track.notes.empty()) continue;
        std::size_t pitched = 0;
        const std::vector<StepNote> notes = notes_of(track, tpq, pitched);
        const bool drums_only = !notes.empty() && pitched == 0;
        const std::string name = names.take(track_name(track, t + 1, drums_only));

        BodyWriter body(tokens, extended);
        const bool levels = extended && velocities_vary(track);
        int level = 100, velocity = 0;
        const auto write_level = [&] {
            const auto n = static_cast<int>(std::nearbyint(velocity / 1.27));
            if (n != level) body.mark("!v" + std::to_string(n));
            level = n;
        };
        // The step being gathered: where the file and the text start it, its end, its notes.
        double onset = 0.0, written = 0.0, end = 0.0;
        std::string chord;
        for (const StepNote& n : notes) {
            if (!chord.empty() && n.onset < std::max(onset, written) + TOLERANCE - EPSILON) {
                chord += "," + n.name;
                end = std::max(end, n.end);
                velocity = std::max(velocity, n.velocity);
                continue;
            }
            if (!chord.empty() && levels) write_level();
            if (!chord.empty()) body.step(chord, std::min(end, n.onset), n.onset + TOLERANCE);
            velocity = n.velocity;
            body.rest_to(n.onset);
            onset = n.onset;
            written = body.cursor();
            end = n.end;
            chord = n.name;
        }
        if (!chord.empty() && levels) write_level();
        if (!chord.empty()) body.step(chord, end, std::numeric_limits<double>::infinity());
        body.rest_to(static_cast<double>(track.end) / tpq);
        needs_ties = needs_ties || body.needs_ties();
        out += "\nTRACK " + name + (levels ? "" : vol_option(track)) + " {\n" + body.finish() +
               "}\n";
        if (out.size() > MAX_EXPANDED_TEXT) too_long();
    }
    return out;
}

}  // namespace

}  // namespace dovrel::midi
