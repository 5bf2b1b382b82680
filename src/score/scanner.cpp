// The located scan. One walk over the text as the reader reads it (repeat groups expanded) tells
// a sink every block with its header parts, every token with its parts or the reason it is
// dropped, every comment, every line outside the blocks and every stray bracket, in the text as
// read. The expansion is traced, so each of them is then placed where it is written.
//
// Three sinks: the item list of `scan_score`, the painter of `score_spans`, which keeps one
// kind per written byte and so never sorts, and the diagnostic pass (diagnostics.cpp). Colours need
// no more than three copies of a group: the first copy (which may join the text before the group),
// one in the middle (which starts and ends on a line of its own, as every middle copy does) and the
// last (which may join the text after it); so `score_spans` expands no group more than three times,
// and its cost stays within three times the written text however large the counts.

#include "score/scanner.hpp"

#include <algorithm>
#include <exception>

#include "common/error.hpp"
#include "score/reader.hpp"
#include "score/repeats.hpp"
#include "score/scan_walk.hpp"
#include "score/unicode.hpp"

namespace dovrel {

namespace {

using namespace reader;

// The parts of one token, as offsets in the token.
struct PartSink {
    struct Part {
        ScanKind kind;
        std::size_t at, length;
    };
    std::string_view token;
    std::vector<Part>& parts;
    void duration(double) {}
    void begin(std::size_t) {}
    void part(TokenPart kind, std::string_view name, double) {
        const auto at = static_cast<std::size_t>(name.data() - token.data());
        parts.push_back({kind == TokenPart::Note   ? ScanKind::Note
                         : kind == TokenPart::Drum ? ScanKind::Drum
                                                   : ScanKind::Rest,
                         at, name.size()});
    }
};

void walk_body(std::string_view s, const Block& b, ScanSink& sink, bool regions,
               std::vector<PartSink::Part>& parts, bool extended) {
    const auto body_at = static_cast<std::size_t>(b.body.data() - s.data());
    for_each_body_item(
        b.body,
        [&](std::string_view written, std::size_t off) {
            const std::size_t at = body_at + off;
            std::string_view token = written;
            MarkedToken m;
            ScannedToken told;
            told.block = &b;
            told.at = at;
            told.written = told.step = written;
            if (extended) {
                m = read_marked_token(written, regions);
                told.marks = &m;
                if (m.kind != MarkKind::Step) {  // a mark token, read or dropped whole
                    told.step = {};
                    told.verdict = m.kind == MarkKind::BadMark ? Verdict::Dropped : Verdict::Read;
                    told.reason = m.reason;
                    sink.token(told);
                }
                const auto whole = [&](ScanKind kind) {
                    if (regions) sink.item(ScanKind::Token, Verdict::Read, at, written.size(), {});
                    sink.item(kind, Verdict::Read, at, written.size(), {});
                };
                switch (m.kind) {
                    case MarkKind::Level:
                        return whole(ScanKind::Dynamic);
                    case MarkKind::Crescendo:
                    case MarkKind::Diminuendo:
                        return whole(ScanKind::Hairpin);
                    case MarkKind::PartUse:
                        return whole(ScanKind::PartUse);
                    case MarkKind::BadMark:
                        if (regions)
                            sink.item(ScanKind::Token, Verdict::Dropped, at, written.size(),
                                      std::move(m.reason));
                        return;
                    case MarkKind::Step:
                        token = m.core;
                        told.step = token;
                        break;
                }
            }
            parts.clear();
            PartSink ps{token, parts};
            NoteFault fault = NoteFault::None;
            std::string_view bad;
            TokenFault tf = TokenFault::None;
            try {
                tf = read_token_into(token, ps, &fault, &bad);
            } catch (const Error& e) {
                told.verdict = Verdict::Refused;
                told.reason = e.what();
                sink.token(told);
                sink.item(ScanKind::Token, Verdict::Refused, at, token.size(), e.what());
                return;
            }
            if (tf != TokenFault::None) {
                std::string reason;
                if (regions) reason = token_fault_reason(token, tf, fault, bad);
                told.verdict = Verdict::Dropped;
                told.reason = reason;
                sink.token(told);
                if (regions)
                    sink.item(ScanKind::Token, Verdict::Dropped, at, token.size(),
                              std::move(reason));
                return;
            }
            told.duration_at = duration_start(token);
            sink.token(told);
            if (regions) sink.item(ScanKind::Token, Verdict::Read, at, written.size(), {});
            for (const PartSink::Part& p : parts)
                sink.item(p.kind, Verdict::Read, at + p.at, p.length, {});
            sink.item(ScanKind::Duration, Verdict::Read, at + told.duration_at,
                      token.size() - told.duration_at, {});
            for (std::size_t k = token.size(); extended && k < written.size(); ++k)
                sink.item(ScanKind::Articulation, Verdict::Read, at + k, 1, {});
        },
        [&](std::size_t off, std::size_t length) {
            sink.item(ScanKind::Comment, Verdict::Ignored, body_at + off, length, {});
        });
}

void walk_blocks(const TracedText& t, const std::vector<Block>& blocks, ScanSink& sink,
                 bool regions, bool extended) {
    const std::string_view s = t.text;
    const auto pos = [&](std::string_view part) {
        return static_cast<std::size_t>(part.data() - s.data());
    };
    if (regions) {
        std::vector<std::size_t> bounds;
        const std::size_t over = count_note_bounds(blocks, bounds);
        if (over < blocks.size())
            sink.item(ScanKind::Score, Verdict::Refused, pos(blocks[over].name),
                      blocks[over].name.size(), too_many_notes_message());
    }
    const Tracks tracks = regions ? read_tracks(blocks) : Tracks{};

    std::vector<PartSink::Part> parts;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        if (regions) {
            // A later block of the same name replaces these events, unless it is this block
            // written once in a repeat group.
            const Block& l = blocks[tracks.block[tracks.track_of[i]]];
            if (&l != &b && t.origin[l.begin] != t.origin[b.begin])
                sink.item(ScanKind::Block, Verdict::Dropped, b.begin, b.end - b.begin,
                          replaced_block_reason(b.name));
            else
                sink.item(ScanKind::Block, Verdict::Read, b.begin, b.end - b.begin, {});
        }
        sink.item(ScanKind::Keyword, Verdict::Read, b.begin, b.keyword_len, {});
        sink.item(ScanKind::TrackName, Verdict::Read, pos(b.name), b.name.size(), {});
        struct Option {
            std::string_view key, value, name;
            bool decimal;
        };
        for (const Option& o :
             {Option{b.vol_key, b.vol, "VOL", false}, Option{b.lpf_key, b.lpf, "LPF", true},
              Option{b.reverb_key, b.reverb, "REVERB", true},
              Option{b.swing_key, b.swing, "SWING", false}}) {
            if (o.value.empty()) continue;
            sink.item(ScanKind::Keyword, Verdict::Read, pos(o.key), o.key.size(), {});
            if (o.decimal && is_bad_decimal(o.value)) {
                std::string reason;
                try {
                    option_decimal(o.value, o.name, b.name);
                } catch (const Error& e) {
                    reason = e.what();
                }
                sink.item(ScanKind::Number, Verdict::Refused, pos(o.value), o.value.size(),
                          std::move(reason));
            } else {
                sink.item(ScanKind::Number, Verdict::Read, pos(o.value), o.value.size(), {});
            }
        }
        walk_body(s, b, sink, regions, parts, extended);
    }
}

// The part blocks of a DOVREL 2 score.
void walk_parts(std::string_view s, const std::vector<Block>& blocks, ScanSink& sink,
                bool regions) {
    std::vector<PartSink::Part> parts;
    for (const Block& b : blocks) {
        if (regions) sink.item(ScanKind::PartBlock, Verdict::Read, b.begin, b.end - b.begin, {});
        sink.item(ScanKind::Keyword, Verdict::Read, b.begin, b.keyword_len, {});
        sink.item(ScanKind::PartName, Verdict::Read,
                  static_cast<std::size_t>(b.name.data() - s.data()), b.name.size(), {});
        walk_body(s, b, sink, regions, parts, true);
    }
}

// Lines of the text with the blocks cut out: tempo statements, spoilt tempo lines, comment lines
// and other text, each stretch placed back where the blocks were cut from.
void walk_outside(std::string_view s, const Layout& layout, ScanSink& sink, bool regions) {
    const OutsideText outside(s, layout.extended ? layout.all : layout.blocks);
    const auto emit = [&](std::size_t r, std::size_t length, ScanKind kind, Verdict verdict,
                          const std::string& reason) {
        outside.for_each_run(r, length, [&](std::size_t at, std::size_t n) {
            sink.item(kind, verdict, at, n, reason);
        });
    };
    for_each_line(outside.text(), [&](std::string_view line, std::size_t line_at) {
        const std::size_t lead = text::skip_space(line, 0);
        if (lead >= line.size()) return;
        const std::string_view trimmed = text::trim(line);
        const std::size_t at = line_at + lead;
        if (layout.extended && outside.position_of(at) == layout.version.at) {
            if (regions) emit(at, trimmed.size(), ScanKind::VersionLine, Verdict::Read, {});
            const std::size_t key = at + (layout.version.at - outside.position_of(at));
            emit(key, layout.version.keyword_len, ScanKind::Keyword, Verdict::Read, {});
            emit(key + (layout.version.digits_at - layout.version.at), layout.version.digits_len,
                 ScanKind::Number, Verdict::Read, {});
            return;
        }
        TempoMapLine m;
        if (layout.extended)
            m = read_tempo_map_line(line, regions);
        else
            m.line = read_tempo_line(line, regions);
        const TempoLine& t = m.line;
        if (t.verdict == TempoLine::Tempo) {
            if (regions) emit(at, trimmed.size(), ScanKind::TempoLine, Verdict::Read, {});
            emit(line_at + t.keyword_at, t.keyword_len, ScanKind::Keyword, Verdict::Read, {});
            emit(line_at + t.digits_at, t.digits_len, ScanKind::Number, Verdict::Read, {});
            if (m.at) {
                emit(line_at + m.at_key, m.at_key_len, ScanKind::Keyword, Verdict::Read, {});
                emit(line_at + m.at_value, m.at_value_len, ScanKind::Number, Verdict::Read, {});
            }
            if (m.over) {
                emit(line_at + m.over_key, m.over_key_len, ScanKind::Keyword, Verdict::Read, {});
                emit(line_at + m.over_value, m.over_value_len, ScanKind::Number, Verdict::Read, {});
            }
        } else if (t.verdict == TempoLine::Spoilt) {
            if (regions) emit(at, trimmed.size(), ScanKind::TempoLine, Verdict::Dropped, t.reason);
        } else if (trimmed[0] == '#') {
            emit(at, trimmed.size(), ScanKind::Comment, Verdict::Ignored, {});
        } else if (regions) {
            emit(at, trimmed.size(), ScanKind::IgnoredText, Verdict::Ignored, {});
        }
    });
}

// "TRACK" keywords that start no block, and brackets left in the text as read.
void walk_strays(std::string_view s, const std::vector<FailedHeader>& failed, ScanSink& sink,
                 bool extended) {
    CloseFinder closes(s);
    for (const FailedHeader& h : failed) {
        HeaderFault f;
        Block unused;
        if ((s[h.at] | 0x20) == 'p')
            match_part(s, h.at, h.len, closes, unused, &f);
        else
            match_block(s, h.at, h.len, closes, unused, &f, extended);
        sink.item(ScanKind::Header, Verdict::Dropped, h.at, std::max(f.end, h.at + h.len) - h.at,
                  std::move(f.reason));
    }
    for_each_stray_bracket(s, [&](std::size_t at, std::string reason) {
        sink.item(ScanKind::Bracket, Verdict::Dropped, at, 1, std::move(reason));
    });
}

}  // namespace

void walk_scan(const TracedText& t, const Layout& layout, const std::vector<FailedHeader>& failed,
               ScanSink& sink) {
    const bool regions = sink.wants_regions();
    walk_blocks(t, layout.blocks, sink, regions, layout.extended);
    if (layout.extended) walk_parts(t.text, layout.parts, sink, regions);
    walk_outside(t.text, layout, sink, regions);
    if (regions) walk_strays(t.text, failed, sink, layout.extended);
}

namespace {

// Calls `fn(read_at, written_at, length)` for each stretch of [at, at + length) of the text as
// read whose bytes were copied together from one place of the text as written.
template <class Fn>
void for_each_written_run(const TracedText& t, std::size_t at, std::size_t length, Fn&& fn) {
    std::size_t run = at;
    for (std::size_t p = at + 1; p <= at + length; ++p) {
        if (p == at + length || t.origin[p] != t.origin[p - 1] + 1) {
            fn(run, std::size_t{t.origin[run]}, p - run);
            run = p;
        }
    }
}

bool is_part(ScanKind kind) {
    return kind <= ScanKind::Comment || (kind >= ScanKind::Dynamic && kind <= ScanKind::PartName);
}

// ---- the item list ----

class ItemSink : public ScanSink {
  public:
    ItemSink(std::string_view written, const TracedText& t, std::vector<ScanItem>& items)
        : written_(written), t_(t), items_(items) {}
    bool wants_regions() const override { return true; }
    void item(ScanKind kind, Verdict verdict, std::size_t at, std::size_t length,
              std::string reason) override {
        if (length == 0 && is_part(kind)) return;
        if (is_part(kind) && verdict != Verdict::Refused) {
            for_each_written_run(
                t_, at, length, [&](std::size_t read_at, std::size_t written_at, std::size_t n) {
                    items_.push_back(
                        {kind, verdict, written_at, written_at + n, read_at, read_at + n, reason});
                });
            return;
        }
        ScanItem it{kind, verdict, 0, 0, at, at + length, std::move(reason)};
        if (!t_.text.empty()) {
            const std::size_t first = t_.origin[std::min(at, t_.text.size() - 1)];
            const std::size_t last =
                t_.origin[std::min(at + std::max<std::size_t>(length, 1), t_.text.size()) - 1];
            it.begin = first;
            it.end = last >= first ? last + text::decode_at(written_, last).len
                                   : first + text::decode_at(written_, first).len;
        }
        items_.push_back(std::move(it));
    }

  private:
    std::string_view written_;
    const TracedText& t_;
    std::vector<ScanItem>& items_;
};

// ---- the painter ----

// Which part wins a written byte that several copies read differently.
int priority(ScanKind kind) {
    switch (kind) {
        case ScanKind::Repeat:
            return 4;
        case ScanKind::Note:
        case ScanKind::Drum:
        case ScanKind::Rest:
        case ScanKind::Duration:
        case ScanKind::Dynamic:
        case ScanKind::Hairpin:
        case ScanKind::Articulation:
        case ScanKind::PartUse:
            return 3;
        case ScanKind::Keyword:
        case ScanKind::TrackName:
        case ScanKind::PartName:
        case ScanKind::Number:
            return 2;
        default:
            return 1;
    }
}

// One cell per written byte: the kind that colours it (0 for none), and whether a span starts
// there.
constexpr std::uint8_t KIND_BITS = 0x1F;
constexpr std::uint8_t SPAN_START = 0x80;

class Painter : public ScanSink {
  public:
    Painter(const TracedText& t, std::vector<std::uint8_t>& cells) : t_(t), cells_(cells) {}
    bool wants_regions() const override { return false; }
    void item(ScanKind kind, Verdict verdict, std::size_t at, std::size_t length,
              std::string) override {
        if (!is_part(kind) || length == 0 || verdict == Verdict::Dropped) return;
        for_each_written_run(t_, at, length,
                             [&](std::size_t, std::size_t written_at, std::size_t n) {
                                 paint(written_at, n, kind);
                             });
    }
    void paint(std::size_t at, std::size_t length, ScanKind kind) {
        const int p = priority(kind);
        bool won_previous = false;
        for (std::size_t i = at; i < at + length; ++i) {
            const auto held = static_cast<ScanKind>(cells_[i] & KIND_BITS);
            if ((cells_[i] & KIND_BITS) == 0 || priority(held) < p) {
                cells_[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) |
                                                      (won_previous ? 0 : SPAN_START));
                won_previous = true;
            } else {
                won_previous = false;
            }
        }
    }

  private:
    const TracedText& t_;
    std::vector<std::uint8_t>& cells_;
};

// At most this many copies of a group colour the written text as all of them do.
constexpr std::uint64_t COLOUR_COPIES = 3;

}  // namespace

ScoreScan scan_score(std::string_view text) {
    ScoreScan scan;
    TracedText t;
    try {
        t = expand_repeats_traced(text);
    } catch (const Error& e) {
        scan.items.push_back({ScanKind::Score, Verdict::Refused, 0,
                              std::min<std::size_t>(text.size(), 1), 0, 0, e.what()});
        return scan;
    }
    for (const TracedMark& m : t.marks)
        scan.items.push_back(
            {ScanKind::Repeat, Verdict::Read, m.at, std::size_t{m.at} + m.length, 0, 0, {}});
    std::vector<FailedHeader> failed;
    const Layout layout = read_layout(t.text, &failed);
    ItemSink sink(text, t, scan.items);
    walk_scan(t, layout, failed, sink);
    scan.read_text = std::move(t.text);
    return scan;
}

std::vector<ScoreSpan> score_spans(std::string_view text) {
    TracedText t;
    try {
        t = expand_repeats_traced(text, MAX_EXPANDED_TEXT, COLOUR_COPIES);
    } catch (const std::exception&) {
        return {};  // nested past what the reader opens: it reads nothing of the score
    }
    std::vector<std::uint8_t> cells(text.size(), 0);
    Painter painter(t, cells);
    for (const TracedMark& m : t.marks) painter.paint(m.at, m.length, ScanKind::Repeat);
    walk_scan(t, read_layout(t.text), {}, painter);

    std::vector<ScoreSpan> spans;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const std::uint8_t c = cells[i];
        if ((c & KIND_BITS) == 0) continue;
        if ((c & SPAN_START) || spans.empty() ||
            static_cast<std::size_t>(spans.back().start + spans.back().length) != i ||
            static_cast<std::uint8_t>(spans.back().kind) != (c & KIND_BITS))
            spans.push_back({static_cast<int>(i), 1, static_cast<ScanKind>(c & KIND_BITS)});
        else
            ++spans.back().length;
    }
    return spans;
}

}  // namespace dovrel
