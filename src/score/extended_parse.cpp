// The reader of a DOVREL 2 score: the plain reader's blocks, tokens and tempo line, and on top
// the tempo map, SWING, dynamics and hairpins, accents, ties, staccato and named parts.
//
// Parts are substituted as tokens once repeat groups are expanded: a "$name" reads the tokens of
// the part's body in its place. A hairpin (!< or !>) runs from where it stands to the next level
// of the track, each event between taking the level of its start beat on the straight line
// between the two; with no level after it, it changes nothing. Ties join the events they link
// when the next one holds the same pitches (one event, the lengths added, level and accent of
// the first, staccato and further tie of the last); other ties are left alone.

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "score/reader.hpp"
#include "score/render_check.hpp"
#include "score/repeats.hpp"
#include "score/text_place.hpp"

namespace dovrel::reader {

// The index holds pointers into `layout.parts`, so the layout must outlive it and must not be
// changed while it is in use.
PartIndex index_parts(const Layout& layout) {
    PartIndex parts;
    for (const Block& p : layout.parts) parts[p.name] = &p;  // a later part of a name wins
    return parts;
}

// A block with no SWING text gets 50. A written number outside MIN_SWING to MAX_SWING is pulled to
// the nearer limit instead of being refused.
unsigned swing_percent(const Block& b) {
    if (b.swing.empty()) return 50;
    const std::uint64_t n = saturating_number(b.swing, 1000);
    return static_cast<unsigned>(std::clamp<std::uint64_t>(n, MIN_SWING, MAX_SWING));
}

namespace {

// `part` must be a view into the same buffer as `s`, since this is plain pointer subtraction.
// Tokens qualify because block bodies are views of the expanded text.
std::size_t offset_in(std::string_view s, std::string_view part) {
    return static_cast<std::size_t>(part.data() - s.data());
}

// Depth-first walk of the part uses from one part, finding a use that names no part or closes
// a cycle.
class PartCheck {
  public:
    PartCheck(std::string_view s, const PartIndex& parts) : s_(s), parts_(parts) {}

    // Parts are walked before tracks, so a fault in a part that no track uses is still reported.
    // Track bodies go straight to `uses`: a track is no part, so it needs no state and never
    // appears in a cycle. The first fault found ends the check.
    std::optional<PartFault> check_all(const Layout& layout) {
        for (const Block& b : layout.parts)
            if (auto f = visit(b)) return f;
        for (const Block& b : layout.blocks)
            if (auto f = uses(b.body)) return f;
        return std::nullopt;
    }

  private:
    std::optional<PartFault> uses(std::string_view body) {
        std::optional<PartFault> fault;
        for_each_body_token(body, [&](std::string_view token, std::size_t) {
            if (fault || token[0] != '$') return;
            const auto it = parts_.find(token.substr(1));
            if (it == parts_.end()) {
                fault = PartFault{offset_in(s_, token), token.size(),
                                  "no part is named " + single_quoted(token.substr(1)) +
                                      " (a part is written PART name { tokens } outside the "
                                      "tracks)"};
                return;
            }
            if (state_[it->second] == 1) {
                std::string chain;
                bool on = false;
                for (const Block* p : path_) {
                    on = on || p == it->second;
                    if (on) chain += std::string(p->name) + " -> ";
                }
                fault = PartFault{offset_in(s_, token), token.size(),
                                  "part " + single_quoted(it->second->name) + " uses itself (" + chain +
                                      std::string(it->second->name) + ")"};
                return;
            }
            if (path_.size() >= MAX_PART_DEPTH) {
                fault = PartFault{offset_in(s_, token), token.size(),
                                  "parts use parts more than " + std::to_string(MAX_PART_DEPTH) +
                                      " deep here"};
                return;
            }
            fault = visit(*it->second);
        });
        return fault;
    }

    // Walks a part at most once: later uses find state 2 and return at once, however often the
    // part is named. State 1 and the entry in `path_` must be set before `uses` runs, because the
    // cycle test and its message rely on both.
    std::optional<PartFault> visit(const Block& part) {
        int& st = state_[&part];
        if (st == 2) return std::nullopt;
        st = 1;
        path_.push_back(&part);
        auto f = uses(part.body);
        path_.pop_back();
        state_[&part] = 2;
        return f;
    }

    std::string_view s_;
    const PartIndex& parts_;
    std::unordered_map<const Block*, int> state_;  // 1 on the path, 2 done
    // The parts now being walked, outermost first.
    std::vector<const Block*> path_;
};

// The error of a part fault, placed in the text as written.
[[noreturn]] void throw_part_fault(std::string_view source, const PartFault& f) {
    // The fault's offset counts in the expanded text, while the user needs the place as written.
    // The expansion is therefore run again with origins, on this failing path only. If that throws
    // or has no origin for the offset, the error points at the start of the text.
    std::size_t written = 0;
    try {
        const TracedText t = expand_repeats_traced(source);
        if (f.at < t.origin.size()) written = t.origin[f.at];
    } catch (const Error&) {
    }
    const TextPlace place = place_of(source, written);
    throw Error(ErrorKind::InvalidValue, "Line " + std::to_string(place.line) + ", column " +
                                             std::to_string(place.column) + ": " + f.reason);
}

}  // namespace

// Order within a chord does not matter, because sorted copies are compared: C4 with E4 joins E4
// with C4. The frequencies must be exactly equal, and a pitch held twice does not match the same
// pitch held once. Two rests join, a rest and a note do not, and drum events never do.
bool tie_joins(const NoteEvent& a, const NoteEvent& b) {
    if (is_drum_event(a.names) || is_drum_event(b.names)) return false;
    const bool rest_a = a.freqs.empty(), rest_b = b.freqs.empty();
    if (rest_a || rest_b) return rest_a && rest_b;
    std::vector<double> x = a.freqs, y = b.freqs;
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y;
}

namespace {

// The events of one track body, parts substituted.
class TrackReader {
  public:
    TrackReader(const PartIndex& parts, std::size_t& budget, std::vector<std::string>& used)
        : parts_(parts), budget_(budget), used_(used) {}

    // The budget counts tokens, not events: marks, part uses and dropped tokens cost one each. It
    // is charged again each time a part is substituted, which bounds nested parts that multiply. A
    // part with ten uses of a ten-token part costs 110 tokens, plus one for the use that brought
    // it in.
    void body(std::string_view text, std::size_t depth = 0) {
        for_each_body_token(text, [&](std::string_view token, std::size_t) {
            if (budget_ == 0) throw Error(ErrorKind::Range, too_many_notes_message());
            --budget_;
            this->token(token, depth);
        });
    }

    // The events read and their marks, ties joined, into `track`.
    void finish(double vol, double lpf, double rev, Track& track) {
        std::vector<NoteEvent>& out = track.events;
        std::vector<EventMarks>& marks = track.marks;
        out.reserve(events_.size());
        marks.reserve(events_.size());
        bool tie_open = false;
        for (std::size_t i = 0; i < events_.size(); ++i) {
            NoteEvent& ev = events_[i];
            ev.vol = vol;
            ev.lpf = lpf;
            ev.rev_amt = rev;
            if (tie_open && tie_joins(out.back(), ev)) {
                out.back().beats += ev.beats;
                EventMarks& held = marks.back();
                held.tied += marks_[i].tied;
                held.staccato = marks_[i].staccato;
            } else {
                out.push_back(std::move(ev));
                marks.push_back(marks_[i]);
            }
            tie_open = ties_[i];
        }
    }

  private:
    void token(std::string_view token, std::size_t depth) {
        const MarkedToken m = read_marked_token(token);
        switch (m.kind) {
            case MarkKind::Level:
                if (hairpin_) {
                    const double span = beat_ - hairpin_beat_;
                    for (std::size_t i = hairpin_event_; i < events_.size(); ++i) {
                        const double x = span > 0.0 ? (starts_[i] - hairpin_beat_) / span : 1.0;
                        marks_[i].level = level_ + (m.level - level_) * x;
                    }
                    hairpin_ = false;
                }
                level_ = m.level;
                return;
            case MarkKind::Crescendo:
            case MarkKind::Diminuendo:
                if (!hairpin_) {
                    hairpin_ = true;
                    hairpin_event_ = events_.size();
                    hairpin_beat_ = beat_;
                }
                return;
            case MarkKind::PartUse: {
                const auto it = parts_.find(m.part_name);
                if (it == parts_.end() || depth >= MAX_PART_DEPTH) return;  // checked before
                if (std::find(used_.begin(), used_.end(), m.part_name) == used_.end())
                    used_.emplace_back(m.part_name);
                body(it->second->body, depth + 1);
                return;
            }
            case MarkKind::BadMark:
                return;
            case MarkKind::Step:
                break;
        }
        if (read_token(m.core, tok_) != TokenFault::None) return;
        NoteEvent& ev = events_.emplace_back();
        ev.freqs = std::move(tok_.freqs);
        ev.beats = tok_.beats;
        ev.names = std::move(tok_.names);
        marks_.push_back(EventMarks{.level = level_, .accent = m.accent, .staccato = m.staccato});
        ties_.push_back(m.tie);
        starts_.push_back(beat_);
        beat_ += ev.beats;
    }

    const PartIndex& parts_;
    std::size_t& budget_;
    std::vector<std::string>& used_;
    TokenResult tok_;
    std::vector<NoteEvent> events_;
    std::vector<EventMarks> marks_;  // one for each of events_
    std::vector<bool> ties_;
    std::vector<double> starts_;
    double beat_ = 0.0;
    double level_ = 1.0;
    bool hairpin_ = false;
    std::size_t hairpin_event_ = 0;
    double hairpin_beat_ = 0.0;
};

}  // namespace

std::optional<PartFault> part_fault(std::string_view s, const Layout& layout) {
    const PartIndex parts = index_parts(layout);
    return PartCheck(s, parts).check_all(layout);
}

ParsedScore parse_extended(std::string_view source, std::string_view s, const Layout& layout) {
    ParsedScore score;
    score.version = 2;
    score.bpm = DEFAULT_BPM;

    const OutsideText outside(s, layout.all);
    for_each_line(outside.text(), [&](std::string_view line, std::size_t) {
        const TempoMapLine t = read_tempo_map_line(line);
        if (t.line.verdict != TempoLine::Tempo) return;
        if (t.at)
            score.tempo_map.push_back({t.at_beat, t.line.bpm, t.over ? t.over_beats : 0.0});
        else
            score.bpm = t.line.bpm;
    });
    std::stable_sort(score.tempo_map.begin(), score.tempo_map.end(),
                     [](const TempoChange& a, const TempoChange& b) { return a.beat < b.beat; });

    std::vector<std::size_t> note_bounds;
    if (count_note_bounds(layout.blocks, note_bounds) < layout.blocks.size())
        throw Error(ErrorKind::Range, too_many_notes_message());
    if (const auto fault = part_fault(s, layout)) throw_part_fault(source, *fault);

    const PartIndex parts = index_parts(layout);
    std::size_t budget = MAX_SCORE_NOTES;
    std::unordered_map<std::string_view, std::size_t> index;
    for (const Block& b : layout.blocks) {
        const double vol = b.vol.empty() ? 1.0 : decimal_value(b.vol) / 100.0;
        const double lpf = b.lpf.empty() ? 1.0 : option_decimal(b.lpf, "LPF", b.name);
        const double rev = b.reverb.empty() ? 0.0 : option_decimal(b.reverb, "REVERB", b.name);
        TrackReader reader(parts, budget, score.parts_used);
        reader.body(b.body);
        Track track{std::string(b.name), {}, swing_percent(b)};
        reader.finish(vol, lpf, rev, track);
        // A later block of the same name replaces the earlier one where it stands.
        const auto [it, inserted] = index.try_emplace(b.name, score.tracks.size());
        if (inserted)
            score.tracks.push_back(std::move(track));
        else
            score.tracks[it->second] = std::move(track);
    }
    return score;
}

}  // namespace dovrel::reader
