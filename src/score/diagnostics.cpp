// The diagnostic pass. It follows the located scan's walk (scan_walk.hpp), which reads the score
// by the reader's own rules, reports what the scan finds dropped, ignored or refused, and adds
// the findings that are its own. The expansion is traced, so every finding in the expanded text
// maps back to the byte it was copied from; a thing inside a repeat group is then reported once,
// where it is written.

#include "score/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <span>

#include "common/decimal_text.hpp"
#include "common/error.hpp"
#include "score/reader.hpp"
#include "score/render_check.hpp"
#include "score/repeats.hpp"
#include "score/scan_walk.hpp"
#include "score/tables.hpp"
#include "score/text_file.hpp"
#include "score/text_place.hpp"
#include "score/unicode.hpp"

namespace dovrel {

namespace {

using namespace reader;

// A finding in the expanded text, before it is mapped back.
struct Finding {
    std::size_t pos;  // bytes in the expanded text
    std::size_t len;
    DiagnosticKind kind;
    std::string message;
    bool whole_text = false;  // about the score as a whole: stands at its start
};

// The ranges the language reference gives the track options ("TRACK Name [VOL 0-100]
// [LPF 0-1] [REVERB 0-1]"). A value beyond them still renders, so it draws a warning that says
// what it does.
struct OptionRange {
    std::string_view Block::*value;
    std::string_view keyword;
    std::string_view range;
    double high;
    std::string_view beyond;
};

constexpr OptionRange OPTION_RANGES[] = {
    {&Block::vol, "VOL", "0-100", 100.0, "the track plays louder than full volume"},
    {&Block::lpf, "LPF", "0-1", 1.0, "the filter opens no further than 1, so it plays as LPF 1"},
    {&Block::reverb, "REVERB", "0-1", 1.0, "its echoes come back louder than the sound itself"},
};

// What the scan made of a line outside the blocks (a tempo line, the version line or ignored
// text), by where it starts in the text as read.
struct OutsideRead {
    std::size_t at;
    ScanKind kind;
    Verdict verdict;
    std::string reason;  // why a tempo line is ignored
};

// ---- the pass ----

// The pass is a sink of the located scan's walk: it takes the scan's verdicts (dropped tokens,
// ignored headers and tempo lines, replaced blocks, stray brackets, the faults that end a parse)
// as they come and adds what only it looks for: surprises in tokens the reader takes in, option
// ranges, text behind a block, overridden tempos, track lengths, the checks of a DOVREL 2 score
// and what a render refuses.
class Pass : public ScanSink {
  public:
    Pass(std::string_view source, const TrackNameNote& name_note)
        : source_(source), name_note_(name_note) {}

    std::vector<Diagnostic> run() {
        try {
            traced_ = expand_repeats_traced(source_);
        } catch (const Error& e) {
            findings_.push_back({0, 0, DiagnosticKind::ParseFailure, e.what()});
            return finish(true);
        }
        s_ = traced_.text;
        layout_ = read_layout(s_, &failed_);
        blocks_ = layout_.blocks;
        tracks_ = read_tracks(blocks_);
        block_beats_.assign(blocks_.size(), 0.0);
        if (layout_.extended) part_fault_ = part_fault(s_, layout_);
        walk_scan(traced_, layout_, failed_, *this);
        outside();
        for (const Block& b : blocks_) option_ranges(b);
        if (layout_.extended) extended();
        tracks();
        refusal();
        return finish(false);
    }

    // ---- what the scan tells ----

    bool wants_regions() const override { return true; }

    void item(ScanKind kind, Verdict verdict, std::size_t at, std::size_t length,
              std::string reason) override {
        switch (kind) {
            case ScanKind::Score:
                // More notes than the reader holds: the count passes the limit at this block.
                add(at, length, DiagnosticKind::ParseFailure,
                    reason + " (the count passes it in track " + single_quoted(s_.substr(at, length)) +
                        "); the score cannot be read");
                return;
            case ScanKind::Block: {
                const Block& b = blocks_[next_block_++];
                option_refused_ = false;
                if (verdict == Verdict::Dropped)
                    add(name_pos(b), b.name.size(), DiagnosticKind::ReplacedTrack,
                        std::move(reason), false);
                return;
            }
            case ScanKind::Number:
                // An LPF or REVERB that is no number ends the parse; the first of a block says so.
                if (verdict == Verdict::Refused && !option_refused_) {
                    option_refused_ = true;
                    add(at, length, DiagnosticKind::ParseFailure,
                        reason + "; the score cannot be read", false);
                }
                return;
            case ScanKind::TempoLine:
            case ScanKind::VersionLine:
            case ScanKind::IgnoredText:
                outside_read_.push_back({at, kind, verdict, std::move(reason)});
                return;
            case ScanKind::Header:
                header(failed_[next_header_++], at + length, reason);
                return;
            case ScanKind::Bracket:
                add(at, 1, DiagnosticKind::StrayBracket, std::move(reason), false);
                return;
            default:
                return;
        }
    }

    void token(const ScannedToken& t) override {
        const bool in_track = !t.block->part;
        // The tokens of parts that do not resolve are not looked at: the parts are the fault.
        if (!in_track && part_fault_) return;
        if (t.marks) {
            const MarkedToken& m = *t.marks;
            if (m.kind == MarkKind::BadMark)
                add(t.at, t.written.size(), DiagnosticKind::BadDynamic, std::string(t.reason),
                    false);
            if (m.kind != MarkKind::Step) return;
            if (m.repeated_mark)
                add(t.at + m.marks_at, t.written.size() - m.marks_at,
                    DiagnosticKind::RepeatedArticulation,
                    "a mark is written more than once in " + single_quoted(t.written.substr(m.marks_at)) +
                        "; it counts once",
                    false);
        }
        if (t.verdict == Verdict::Refused) {
            add(t.at, t.step.size(), DiagnosticKind::ParseFailure,
                std::string(t.reason) + "; the score cannot be read", false);
            return;
        }
        if (t.verdict == Verdict::Dropped) {
            add(t.at, t.step.size(), DiagnosticKind::DroppedToken, std::string(t.reason), false);
            return;
        }
        token_surprises(t.step, t.at, t.duration_at);
        const std::string_view dur = t.step.substr(t.duration_at);
        const std::string_view key = duration_key(dur, key_storage_);
        if (!duration_beats(key)) {
            add(dur.empty() ? t.at : t.at + t.duration_at, dur.empty() ? t.step.size() : dur.size(),
                DiagnosticKind::UnknownDuration,
                key.empty() ? "token " + single_quoted(t.step) +
                                  " has no length letter (w, h, q, e, s, t, x); it "
                                  "counts as one beat"
                            : "unknown duration " + single_quoted(key) + " in token " + single_quoted(t.step) +
                                  "; it counts as one beat",
                false);
        }
        if (in_track)
            block_beats_[static_cast<std::size_t>(t.block - blocks_.data())] += duration_of(dur);
    }

  private:
    // `covers`: whether the finding's text counts as reported when the text outside the blocks
    // is checked, so that no second finding is made there: an ignored header's does, a stray
    // bracket's does not (its line is reported as ignored text as well).
    void add(std::size_t pos, std::size_t len, DiagnosticKind kind, std::string message,
             bool covers = true) {
        findings_.push_back({pos, std::max<std::size_t>(len, 1), kind, std::move(message)});
        if (covers) covered_.emplace_back(pos, pos + std::max<std::size_t>(len, 1));
    }

    std::size_t name_pos(const Block& b) const {
        return static_cast<std::size_t>(b.name.data() - s_.data());
    }

    // Freezes the covered ranges found so far into a sorted index with running maxima of their
    // ends, so that each query is a binary search even when a text holds thousands of them.
    void index_covered() {
        std::sort(covered_.begin(), covered_.end());
        cover_max_end_.resize(covered_.size());
        std::size_t m = 0;
        for (std::size_t i = 0; i < covered_.size(); ++i)
            cover_max_end_[i] = m = std::max(m, covered_[i].second);
        indexed_ = covered_.size();
    }

    // Whether an indexed range overlaps [begin, end).
    bool is_covered(std::size_t begin, std::size_t end) const {
        const auto it = std::lower_bound(covered_.begin(),
                                         covered_.begin() + static_cast<std::ptrdiff_t>(indexed_),
                                         std::make_pair(end, std::size_t{0}));
        const auto n = static_cast<std::size_t>(it - covered_.begin());
        return n > 0 && cover_max_end_[n - 1] > begin;
    }

    // A "TRACK" (or "PART") that starts no block; the scan's reason ends at `fault_end`.
    void header(const FailedHeader& h, std::size_t fault_end, const std::string& reason) {
        // "soundtracks" in a line of prose is no attempt at a header; "SOUNDTRACK X {" that
        // fits is a block, and a misfit there is reported only when the word starts there.
        if (h.at > 0 && text::name_char_at(s_, text::previous_start(s_, h.at))) return;
        if (!closes_) {
            closes_.emplace(s_);
            next_open_ = s_.find('{');
        }
        const bool part = (s_[h.at] | 0x20) == 'p';
        // The finding stops before a later TRACK that does start a block ("TRACK TRACK A {").
        std::size_t end = fault_end;
        const auto next =
            std::upper_bound(blocks_.begin(), blocks_.end(), h.at,
                             [](std::size_t at, const Block& b) { return at < b.begin; });
        if (next != blocks_.end()) end = std::min(end, next->begin);
        // A header may run over lines, but only its first line is marked: later lines may
        // hold a tempo statement that the reader does use.
        for (std::size_t i = h.at; i < end;) {
            if (text::line_break_len_at(s_, i)) {
                end = i;
                break;
            }
            i += text::decode_at(s_, i).len;
        }
        while (end > h.at + h.len && text::is_space_at(s_, text::previous_start(s_, end)))
            end = text::previous_start(s_, end);
        add(h.at, end - h.at, DiagnosticKind::IgnoredHeader,
            std::string(part ? "PART header forms no part: " : "TRACK header forms no block: ") +
                reason + "; the text is ignored");
        // What stands up to the closing brace belongs to the ignored header.
        if (next_open_ != std::string_view::npos && next_open_ < h.at)
            next_open_ = s_.find('{', h.at);
        const std::size_t open = next_open_;
        const std::size_t close = open == std::string_view::npos ? open : closes_->find(open);
        if (close != NO_CLOSE && close != std::string_view::npos)
            covered_.emplace_back(h.at, close + 1);
    }

    // What the scan made of the line outside the blocks that starts (after its leading
    // whitespace) at `at`: null for a comment line, which the scan only colours.
    const OutsideRead* outside_read(std::size_t at) const {
        const auto it =
            std::lower_bound(outside_read_.begin(), outside_read_.end(), at,
                             [](const OutsideRead& r, std::size_t v) { return r.at < v; });
        return it != outside_read_.end() && it->at == at ? &*it : nullptr;
    }

    // Tempo lines, text behind a block's brace and other text outside the blocks.
    void outside() {
        const OutsideText outside(s_, layout_.extended ? layout_.all : blocks_);
        const std::string_view rest = outside.text();

        struct Line {
            std::size_t begin, end;
            const OutsideRead* read;  // null for a blank or comment line
            TempoLine::Verdict tempo = TempoLine::NoTempo;
            bool change = false;    // a tempo change "BPM N AT B" of a DOVREL 2 score
            std::uint64_t bpm = 0;  // of a change
        };
        std::vector<Line> lines;
        for_each_line(rest, [&](std::string_view line, std::size_t off) {
            const std::size_t lead = text::skip_space(line, 0);
            Line l{off, off + line.size(),
                   lead < line.size() ? outside_read(outside.position_of(off + lead)) : nullptr};
            if (l.read && l.read->kind == ScanKind::VersionLine) return;  // the line that opts in
            if (l.read && l.read->kind == ScanKind::TempoLine) {
                l.tempo = l.read->verdict == Verdict::Read ? TempoLine::Tempo : TempoLine::Spoilt;
                if (layout_.extended && l.tempo == TempoLine::Tempo) {
                    const TempoMapLine m = read_tempo_map_line(line);
                    l.change = m.at;
                    l.bpm = m.line.bpm;
                }
            }
            lines.push_back(l);
        });
        index_covered();
        auto pos_of = [&](std::size_t r) { return outside.position_of(r); };

        // Text behind a block's "}" on the same line, unless the line is a tempo line or the
        // text is another TRACK (reported on its own when it forms no block). It runs up to the
        // next block cut out of the line: what stands behind that block is reported with it.
        const std::vector<std::size_t>& cuts = outside.cuts();
        for (std::size_t c = 0; c < cuts.size(); ++c) {
            const std::size_t r = cuts[c];
            const auto it =
                std::upper_bound(lines.begin(), lines.end(), r,
                                 [](std::size_t v, const Line& l) { return v < l.begin; });
            if (it == lines.begin()) continue;
            const Line& line = *(it - 1);
            // A tempo line spoilt by that text is reported as a tempo line instead.
            if (line.tempo != TempoLine::NoTempo || r > line.end) continue;
            const std::size_t stop =
                c + 1 < cuts.size() ? std::min(line.end, cuts[c + 1]) : line.end;
            const std::string_view tail = rest.substr(r, stop - r);
            const std::size_t lead = text::skip_space(tail, 0);
            if (lead >= tail.size()) continue;
            if (text::match_keyword_at(tail, lead, "track") != 0) continue;
            if (layout_.extended && text::match_keyword_at(tail, lead, "part") != 0) continue;
            std::size_t e = tail.size();
            while (e > lead && text::is_space_at(tail, text::previous_start(tail, e)))
                e = text::previous_start(tail, e);
            const std::size_t p = pos_of(r + lead), q = pos_of(r + e - 1) + 1;
            if (is_covered(p, q)) continue;
            add(p, q > p ? q - p : 1, DiagnosticKind::TextAfterBlock,
                "text " + single_quoted(tail.substr(lead, e - lead)) +
                    " after the block's closing '}' is ignored");
        }

        index_covered();
        for (const Line& line : lines) {
            const std::string_view text_line = rest.substr(line.begin, line.end - line.begin);
            const std::size_t lead = text::skip_space(text_line, 0);
            if (lead >= text_line.size()) continue;
            const std::string_view trimmed = text::trim(text_line);
            const std::size_t p = pos_of(line.begin + lead);
            // Marked up to the first block cut out of the line, so the mark never covers a block.
            std::size_t q = pos_of(line.begin + lead + trimmed.size() - 1) + 1;
            const std::size_t run_end = outside.run_end(line.begin + lead);
            if (run_end != std::string_view::npos) {
                q = std::min(q, run_end);
                while (q > p + 1 && text::is_space_at(s_, text::previous_start(s_, q)))
                    q = text::previous_start(s_, q);
            }
            if (line.tempo == TempoLine::Tempo && line.change) {
                // A change to a tempo of 0 is where a render refuses the score.
                if (!zero_change_ && line.bpm == 0)
                    zero_change_ = std::make_pair(p, q > p ? q - p : 1);
                continue;
            }
            if (line.tempo == TempoLine::Tempo) {
                // The last one read sets the tempo.
                tempo_lines_.push_back({p, q > p ? q - p : 1});
                tempo_at_ = tempo_lines_.back();
                continue;
            }
            if (line.tempo == TempoLine::Spoilt) {
                add(p, q > p ? q - p : 1, DiagnosticKind::IgnoredTempo,
                    "tempo line ignored: " + line.read->reason);
                continue;
            }
            if (!line.read || line.read->kind != ScanKind::IgnoredText || is_covered(p, q))
                continue;
            // A line cut by a block is reported piece by piece above; the rest is plain text.
            if (is_version_line(text_line))
                add(p, q > p ? q - p : 1, DiagnosticKind::LateVersion,
                    late_version_reason(text_line, opted_in_line()));
            else
                add(p, q > p ? q - p : 1, DiagnosticKind::IgnoredText,
                    "text outside any track block is ignored");
        }
        overridden_tempos();
    }

    // The checks of a DOVREL 2 score: parts, ties, hairpins, SWING
    // ranges and the lengths of tracks with their parts substituted.
    void extended() {
        if (const auto& fault = part_fault_) {
            const bool cycle = fault->reason.find("uses itself") != std::string::npos ||
                               fault->reason.find("deep") != std::string::npos;
            add(fault->at, fault->length,
                cycle ? DiagnosticKind::PartCycle : DiagnosticKind::UnknownPart,
                fault->reason + "; the score cannot be read");
            return;
        }
        TokenResult tok;
        const PartIndex parts = index_parts(layout_);
        std::size_t budget = MAX_SCORE_NOTES;
        for (std::size_t k = 0; k < blocks_.size(); ++k) {
            const Block& b = blocks_[k];
            if (!b.swing.empty()) {
                const std::uint64_t n = saturating_number(b.swing, 1000);
                if (n < MIN_SWING || n > MAX_SWING)
                    add(static_cast<std::size_t>(b.swing.data() - s_.data()), b.swing.size(),
                        DiagnosticKind::OptionRange,
                        "SWING " + std::string(b.swing) + " in track " + single_quoted(b.name) +
                            " is beyond its range 50-75: it plays as SWING " +
                            std::to_string(swing_percent(b)));
            }
            struct Step {
                std::string_view token;
                NoteEvent ev;
                bool tie;
            };
            std::optional<Step> tied;  // the last step, when it carries a tie
            std::optional<std::string_view> hairpin;
            std::string_view level_mark;  // the level token in force, empty for the track's start
            double beats = 0.0;
            const auto pos_of = [&](std::string_view t) {
                return static_cast<std::size_t>(t.data() - s_.data());
            };
            const bool whole =
                for_each_substituted_token(b.body, parts, budget, [&](std::string_view written) {
                    const MarkedToken m = read_marked_token(written);
                    if (m.kind == MarkKind::Level) {
                        const std::string why =
                            hairpin ? contrary_hairpin_reason(*hairpin, level_mark, written) : "";
                        if (!why.empty())
                            add(pos_of(*hairpin), hairpin->size(), DiagnosticKind::HairpinDirection,
                                why);
                        hairpin.reset();
                        level_mark = written;
                    }
                    if ((m.kind == MarkKind::Crescendo || m.kind == MarkKind::Diminuendo) &&
                        !hairpin)
                        hairpin = written;
                    if (m.kind != MarkKind::Step) return;
                    try {
                        if (read_token(m.core, tok) != TokenFault::None) return;
                    } catch (const Error&) {
                        return;
                    }
                    beats += tok.beats;
                    NoteEvent ev;
                    ev.freqs = tok.freqs;
                    ev.names = tok.names;
                    if (tied && !tie_joins(tied->ev, ev))
                        add(pos_of(tied->token), tied->token.size(), DiagnosticKind::TieMismatch,
                            "the tie of " + single_quoted(tied->token) +
                                " is ignored: the step after it, " + single_quoted(written) +
                                ", holds other pitches");
                    tied.reset();
                    if (m.tie) tied = Step{written, std::move(ev), true};
                });
            if (!whole) {
                add(pos_of(b.name), b.name.size(), DiagnosticKind::ParseFailure,
                    too_many_notes_message() + " once its parts are put in place (track " +
                        single_quoted(b.name) + "); the score cannot be read");
                return;
            }
            if (tied)
                add(pos_of(tied->token), tied->token.size(), DiagnosticKind::TieMismatch,
                    "the tie of " + single_quoted(tied->token) +
                        " is ignored: no step follows it in the track");
            if (hairpin)
                add(pos_of(*hairpin), hairpin->size(), DiagnosticKind::OpenHairpin,
                    "hairpin " + single_quoted(*hairpin) +
                        " reaches no level: no dynamic follows it in the track, so it changes "
                        "nothing");
            block_beats_[k] = beats;
        }
    }

    // The line of the version line that opts in, 0 in a plain score.
    std::size_t opted_in_line() const {
        return layout_.extended ? place_of(source_, traced_.origin[layout_.version.at]).line : 0;
    }

    // Every tempo line but the last is overridden; the finding names the line that wins.
    void overridden_tempos() {
        if (tempo_lines_.size() < 2) return;
        const auto [win_pos, win_len] = tempo_lines_.back();
        const std::size_t line = place_of(source_, traced_.origin[win_pos]).line;
        const std::string_view winner = text::trim(s_.substr(win_pos, win_len));
        for (std::size_t k = 0; k + 1 < tempo_lines_.size(); ++k) {
            const auto [pos, len] = tempo_lines_[k];
            // One line written once inside a repeat group overrides no other.
            if (traced_.origin[pos] == traced_.origin[win_pos]) continue;
            add(pos, len, DiagnosticKind::OverriddenTempo,
                "tempo line overridden: the later " + single_quoted(winner) + " on line " +
                    std::to_string(line) + " sets the tempo");
        }
    }

    // What the reader reads otherwise than written in a token it takes in: a note whose octave
    // is no number (played in octave 4), and a dot or triplet mark that counts once however often
    // it is written.
    void token_surprises(std::string_view token, std::size_t pos, std::size_t duration_at) {
        const std::string_view notes = token.substr(0, duration_at - 1);
        for (std::size_t start = 0; start <= notes.size();) {
            std::size_t end = notes.find(',', start);
            if (end == std::string_view::npos) end = notes.size();
            const std::string_view name = notes.substr(start, end - start);
            const std::string_view octave = ignored_octave_text(name);
            if (!octave.empty()) {
                std::string as_read(name.substr(0, name.size() - octave.size()));
                add(pos + start, name.size(), DiagnosticKind::DefaultOctave,
                    "note " + single_quoted(name) + " plays as " + as_read + "4: its octave " +
                        single_quoted(octave) + " is no whole number, so octave 4 is used");
            }
            start = end + 1;
        }
        const std::string_view dur = token.substr(duration_at);
        for (const char mark : {'.', '3'}) {
            if (std::count(dur.begin(), dur.end(), mark) < 2) continue;
            add(pos + duration_at, dur.size(), DiagnosticKind::RepeatedMark,
                std::string(mark == '.' ? "the dot" : "the triplet mark '3'") +
                    " is written more than once in " + single_quoted(dur) + "; it counts once, so " +
                    single_quoted(token) + " lasts " + decimal_text(duration_of(dur)) +
                    (duration_of(dur) == 1.0 ? " beat" : " beats"));
        }
    }

    void option_ranges(const Block& b) {
        for (const OptionRange& r : OPTION_RANGES) {
            const std::string_view v = b.*r.value;
            if (v.empty() || is_bad_decimal(v) || !(decimal_value(v) > r.high)) continue;
            add(static_cast<std::size_t>(v.data() - s_.data()), v.size(),
                DiagnosticKind::OptionRange,
                std::string(r.keyword) + " " + std::string(v) + " in track " + single_quoted(b.name) +
                    " is beyond its range " + std::string(r.range) + ": " + std::string(r.beyond));
        }
    }

    // The voice notes of the tracks, and tracks of a differing length.
    void tracks() {
        if (name_note_) {
            for (const std::size_t l : tracks_.block) {
                const Block& b = blocks_[l];
                std::string note = name_note_(b.name);
                if (!note.empty())
                    add(name_pos(b), b.name.size(), DiagnosticKind::VoiceChoice, std::move(note));
            }
        }
        if (tracks_.block.size() < 2) return;

        std::vector<std::pair<double, std::size_t>> lengths;  // beats, block index
        for (const std::size_t l : tracks_.block) lengths.emplace_back(block_beats_[l], l);
        auto same = [](double a, double b) {
            return std::abs(a - b) <= 1e-9 * std::max({1.0, std::abs(a), std::abs(b)});
        };
        // The length most tracks share; among equals the longest. In sorted order the lengths
        // that count as the same as one length are a run around it (the tolerance grows far
        // slower than the distance), so two binary searches count them: n log n, not the n^2
        // of comparing every pair, which a score of many thousand tracks cannot afford.
        std::vector<double> sorted;
        sorted.reserve(lengths.size());
        for (const auto& [beats, idx] : lengths) sorted.push_back(beats);
        std::sort(sorted.begin(), sorted.end());
        double common = sorted[0];
        std::size_t best = 0;
        for (const double beats : sorted) {
            const auto below = std::partition_point(sorted.begin(), sorted.end(), [&](double b) {
                return b < beats && !same(beats, b);
            });
            const auto above = std::partition_point(
                below, sorted.end(), [&](double b) { return b <= beats || same(beats, b); });
            const auto n = static_cast<std::size_t>(above - below);
            if (n > best || (n == best && beats > common)) {
                best = n;
                common = beats;
            }
        }
        const std::string others =
            best > 1 ? "the other tracks last " + decimal_text(common) + " beats"
                     : "the longest track lasts " + decimal_text(common) + " beats";
        for (const auto& [beats, idx] : lengths) {
            if (same(beats, common)) continue;
            const Block& b = blocks_[idx];
            add(name_pos(b), b.name.size(), DiagnosticKind::TrackLength,
                "track " + single_quoted(b.name) + " lasts " + decimal_text(beats) + " beats; " + others);
        }
    }

    // A score that reads but that a render refuses: the render's own verdict and words, at the
    // place the verdict concerns. The score is read by the reader itself for it.
    void refusal() {
        for (const Finding& f : findings_)
            if (f.kind == DiagnosticKind::ParseFailure) return;
        std::optional<RenderRefusal> refused;
        std::uint64_t bpm = 0;
        try {
            const ParsedScore parsed = parse_file(source_);
            bpm = parsed.bpm;
            refused = render_refusal(parsed);
        } catch (const Error&) {
            return;  // every fault that ends a parse is reported already
        }
        if (!refused) return;
        const DiagnosticKind kind = DiagnosticKind::RenderRefusal;
        std::string& message = refused->message;
        switch (refused->subject) {
            case RenderRefusal::Subject::Score:
                findings_.push_back({0, 1, kind, std::move(message), true});
                return;
            case RenderRefusal::Subject::Tempo: {
                const auto at = bpm != 0 && zero_change_ ? *zero_change_ : tempo_at_;
                add(at.first, at.second, kind, std::move(message));
                return;
            }
            case RenderRefusal::Subject::Track:
            case RenderRefusal::Subject::Event:
                break;
        }
        const Block& b = blocks_[tracks_.block.at(refused->track)];
        // In a DOVREL 2 score ties and parts part events from tokens: the track is named.
        if (refused->subject == RenderRefusal::Subject::Track || layout_.extended) {
            add(name_pos(b), b.name.size(), kind, std::move(message));
            return;
        }
        // The event is the n-th token of the block that the reader takes in.
        const std::size_t body_at = static_cast<std::size_t>(b.body.data() - s_.data());
        TokenResult tok;
        std::size_t read = 0;
        for_each_body_token(b.body, [&](std::string_view token, std::size_t off) {
            if (read_token(token, tok) != TokenFault::None) return;
            if (read++ == refused->event) add(body_at + off, token.size(), kind, message);
        });
    }

    std::vector<Diagnostic> finish(bool whole_text) {
        std::vector<Diagnostic> out;
        out.reserve(findings_.size());
        for (const Finding& f : findings_) {
            Diagnostic d;
            if (whole_text || f.whole_text || source_.empty()) {
                // The whole text is marked from its first character.
                d.offset = 0;
                const std::size_t line_break = text::line_break_len_at(source_, 0);
                d.size = source_.empty()  ? 0
                         : line_break > 0 ? line_break  // CR LF is one character here
                                          : text::decode_at(source_, 0).len;
            } else {
                const std::size_t first = traced_.origin[f.pos];
                const std::size_t last_pos = std::min(f.pos + f.len, s_.size()) - 1;
                const std::size_t last = traced_.origin[last_pos];
                const std::size_t last_end = last + text::decode_at(source_, last).len;
                d.offset = first;
                d.size = last >= first ? last_end - first : text::decode_at(source_, first).len;
            }
            d.kind = f.kind;
            d.message = f.message;
            out.push_back(std::move(d));
        }
        // Lines and columns of every start and end in one walk over the text.
        std::vector<std::size_t> offsets;
        offsets.reserve(2 * out.size());
        for (const Diagnostic& d : out) {
            offsets.push_back(d.offset);
            offsets.push_back(d.offset + d.size);
        }
        const std::vector<TextPlace> places = places_of(source_, offsets);
        for (std::size_t k = 0; k < out.size(); ++k) {
            Diagnostic& d = out[k];
            const TextPlace& begin = places[2 * k];
            const TextPlace& end = places[2 * k + 1];
            d.line = begin.line;
            d.column = begin.column;
            d.end_line = end.line;
            d.end_column = end.column;
            d.length = std::max<std::size_t>(end.characters_before - begin.characters_before, 1);
        }
        std::sort(out.begin(), out.end(), [](const Diagnostic& a, const Diagnostic& b) {
            if (a.offset != b.offset) return a.offset < b.offset;
            if (a.kind != b.kind) return a.kind < b.kind;
            if (a.size != b.size) return a.size < b.size;
            return a.message < b.message;
        });
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

    std::string_view source_;
    TracedText traced_;
    std::string_view s_;
    Layout layout_;
    std::vector<FailedHeader> failed_;
    std::span<const Block> blocks_;  // the track blocks of layout_
    Tracks tracks_;
    std::optional<PartFault> part_fault_;
    std::vector<double> block_beats_;                               // by track block
    std::pair<std::size_t, std::size_t> tempo_at_{0, 1};            // the tempo statement in force
    std::vector<std::pair<std::size_t, std::size_t>> tempo_lines_;  // every tempo statement
    std::optional<std::pair<std::size_t, std::size_t>> zero_change_;  // first "BPM 0 AT ..."
    const TrackNameNote& name_note_;
    std::vector<Finding> findings_;
    std::vector<std::pair<std::size_t, std::size_t>> covered_;  // expanded-text ranges
    std::vector<std::size_t> cover_max_end_;
    std::size_t indexed_ = 0;
    // The walk's place: the block it is in, the headers it has told, and the text outside the
    // blocks as it read it.
    std::size_t next_block_ = 0, next_header_ = 0;
    bool option_refused_ = false;
    std::optional<CloseFinder> closes_;
    std::size_t next_open_ = std::string_view::npos;
    std::string key_storage_;
    std::vector<OutsideRead> outside_read_;
};

}  // namespace

std::string_view diagnostic_kind_name(DiagnosticKind kind) {
    switch (kind) {
        case DiagnosticKind::DroppedToken:
            return "dropped-token";
        case DiagnosticKind::UnknownDuration:
            return "unknown-duration";
        case DiagnosticKind::IgnoredHeader:
            return "ignored-header";
        case DiagnosticKind::IgnoredTempo:
            return "ignored-tempo";
        case DiagnosticKind::StrayBracket:
            return "stray-bracket";
        case DiagnosticKind::TextAfterBlock:
            return "text-after-block";
        case DiagnosticKind::IgnoredText:
            return "ignored-text";
        case DiagnosticKind::ReplacedTrack:
            return "replaced-track";
        case DiagnosticKind::TrackLength:
            return "track-length";
        case DiagnosticKind::OptionRange:
            return "option-range";
        case DiagnosticKind::DefaultOctave:
            return "default-octave";
        case DiagnosticKind::OverriddenTempo:
            return "overridden-tempo";
        case DiagnosticKind::RepeatedMark:
            return "repeated-mark";
        case DiagnosticKind::VoiceChoice:
            return "voice-choice";
        case DiagnosticKind::ParseFailure:
            return "parse-failure";
        case DiagnosticKind::RenderRefusal:
            return "render-refusal";
        case DiagnosticKind::InvalidText:
            return "invalid-text";
        case DiagnosticKind::BadDynamic:
            return "bad-dynamic";
        case DiagnosticKind::RepeatedArticulation:
            return "repeated-articulation";
        case DiagnosticKind::TieMismatch:
            return "tie-mismatch";
        case DiagnosticKind::OpenHairpin:
            return "open-hairpin";
        case DiagnosticKind::UnknownPart:
            return "unknown-part";
        case DiagnosticKind::PartCycle:
            return "part-cycle";
        case DiagnosticKind::LateVersion:
            return "late-version";
        case DiagnosticKind::HairpinDirection:
            return "hairpin-direction";
    }
    return "unknown";
}

bool diagnostic_is_error(DiagnosticKind kind) {
    return kind == DiagnosticKind::ParseFailure || kind == DiagnosticKind::RenderRefusal ||
           kind == DiagnosticKind::InvalidText || kind == DiagnosticKind::UnknownPart ||
           kind == DiagnosticKind::PartCycle;
}

DiagnosticSeverity diagnostic_severity(DiagnosticKind kind) {
    if (diagnostic_is_error(kind)) return DiagnosticSeverity::Error;
    return kind == DiagnosticKind::VoiceChoice ? DiagnosticSeverity::Note
                                               : DiagnosticSeverity::Warning;
}

std::string_view diagnostic_severity_name(DiagnosticKind kind) {
    switch (diagnostic_severity(kind)) {
        case DiagnosticSeverity::Note:
            return "note";
        case DiagnosticSeverity::Warning:
            return "warning";
        case DiagnosticSeverity::Error:
            break;
    }
    return "error";
}

std::vector<Diagnostic> diagnose_score(std::string_view text, const TrackNameNote& name_note) {
    return Pass(text, name_note).run();
}

Diagnostic invalid_text_diagnostic(const InvalidTextError& error) {
    Diagnostic d;
    d.line = d.end_line = error.place().line;
    d.column = error.place().column;
    d.end_column = d.column + 1;
    d.length = 1;
    d.offset = error.offset();
    d.size = 1;
    d.kind = DiagnosticKind::InvalidText;
    d.message = error.what();
    return d;
}

}  // namespace dovrel
