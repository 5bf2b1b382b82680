// Colours and diagnostic marks of the score editor.
//
// The spans come from the reader's own pieces, run on the text as written: repeat groups are
// found first and their brackets and counts blanked out, then the block matcher finds the track
// blocks, the body scanner and token reader classify each token, and the tempo test reads what
// is left once the blocks are cut out. So a header that forms no block, a dropped token or a
// spoilt tempo line stays plain, just as the reader ignores it.

#include "app/score_highlighter.hpp"

#include <QFont>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <iterator>

#include "score/diagnostics.hpp"
#include "score/reader.hpp"
#include "score/unicode.hpp"

namespace dovrel {

namespace {

struct SpanSink {
    std::vector<HighlightSpan> spans;
    void add(std::size_t start, std::size_t length, SpanKind kind) {
        if (length > 0) spans.push_back({static_cast<int>(start), static_cast<int>(length), kind});
    }
};

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Marks every repeat group of the written text and blanks its brackets and count in `s`, so that
// what stands between them reads as it will once expanded. A pair of brackets is a group when it
// is followed by optional whitespace, "x", optional whitespace and digits, is not empty, and
// every bracket pair inside it is a group itself (one that is not stays in the text for good,
// and the reader then never expands the pair around it).
void mark_repeats(std::string& s, SpanSink& out) {
    struct Open {
        std::size_t at;
        bool clean;
    };
    std::vector<Open> open;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '[') {
            open.push_back({i, true});
            continue;
        }
        if (s[i] != ']' || open.empty()) continue;
        const Open o = open.back();
        open.pop_back();
        bool group = o.clean && i > o.at + 1;
        std::size_t x = 0, digits = 0, end = 0;
        if (group) {
            x = text::skip_space(s, i + 1);
            group = x < s.size() && s[x] == 'x';
        }
        if (group) {
            digits = text::skip_space(s, x + 1);
            end = digits;
            while (end < s.size() && is_ascii_digit(s[end])) ++end;
            group = end > digits;
        }
        if (!group) {
            if (!open.empty()) open.back().clean = false;
            continue;
        }
        out.add(o.at, 1, SpanKind::Repeat);
        out.add(i, 1, SpanKind::Repeat);
        if (digits == x + 1) {
            out.add(x, end - x, SpanKind::Repeat);
        } else {
            out.add(x, 1, SpanKind::Repeat);
            out.add(digits, end - digits, SpanKind::Repeat);
        }
        s[o.at] = s[i] = s[x] = ' ';
        for (std::size_t k = digits; k < end; ++k) s[k] = ' ';
        i = end - 1;
    }
}

// Spans of one token of a body that the reader accepts; a dropped token gets none.
void mark_token(std::string_view token, std::size_t at, SpanSink& out) {
    TokenResult result;
    try {
        if (reader::read_token(token, result) != reader::TokenFault::None) return;
    } catch (const std::exception&) {
        return;  // a note beyond any frequency: the whole score fails, the diagnostics say so
    }
    const std::size_t colon = token.rfind(':');
    const std::string_view notes = token.substr(0, colon);
    if (text::to_upper(notes) == "R") {
        out.add(at, notes.size(), SpanKind::Rest);
    } else {
        std::size_t from = 0;
        while (from <= notes.size()) {
            std::size_t comma = notes.find(',', from);
            if (comma == std::string_view::npos) comma = notes.size();
            const std::string_view name = notes.substr(from, comma - from);
            const std::string upper = text::to_upper(name);
            out.add(at + from, name.size(),
                    upper == "K" || upper == "S" ? SpanKind::Drum : SpanKind::Note);
            from = comma + 1;
        }
    }
    out.add(at + colon + 1, token.size() - colon - 1, SpanKind::Duration);
}

// Tokens and comments of a block's body, read line by line as the body scanner reads them.
void mark_body(std::string_view body, std::size_t body_at, SpanSink& out) {
    reader::for_each_line(body, [&](std::string_view line, std::size_t line_at) {
        std::size_t i = 0;
        while (i < line.size()) {
            if (const std::size_t sp = text::space_len_at(line, i)) {
                i += sp;
                continue;
            }
            const std::size_t start = i;
            while (i < line.size() && text::space_len_at(line, i) == 0)
                i += text::decode_at(line, i).len;
            const std::string_view token = line.substr(start, i - start);
            if (token[0] == '#') {
                const std::string_view comment = text::trim(line.substr(start));
                out.add(body_at + line_at + start, comment.size(), SpanKind::Comment);
                return;
            }
            mark_token(token, body_at + line_at + start, out);
        }
    });
}

void mark_header(std::string_view s, const reader::Block& b, SpanSink& out) {
    const auto offset = [&](std::string_view part) {
        return static_cast<std::size_t>(part.data() - s.data());
    };
    out.add(b.begin, text::match_keyword_at(s, b.begin, "track"), SpanKind::Keyword);
    out.add(offset(b.name), b.name.size(), SpanKind::TrackName);
    struct Option {
        std::string_view keyword;
        std::string_view value;
    };
    std::size_t i = offset(b.name) + b.name.size();
    for (const Option& o :
         {Option{"vol", b.vol}, Option{"lpf", b.lpf}, Option{"reverb", b.reverb}}) {
        if (o.value.empty()) continue;
        // Options stand in this order, each after whitespace, so the keyword is the first thing
        // after the previous part.
        const std::size_t k = text::skip_space(s, i);
        out.add(k, text::match_keyword_at(s, k, o.keyword), SpanKind::Keyword);
        out.add(offset(o.value), o.value.size(), SpanKind::Number);
        i = offset(o.value) + o.value.size();
    }
}

// Tempo lines, and comment lines outside the blocks, in the text with the blocks cut out (as
// the reader scans it); each piece maps back to where it is written.
void mark_outside(std::string_view s, const std::vector<reader::Block>& blocks, SpanSink& out) {
    struct Piece {
        std::size_t rest_at, text_at;
    };
    std::string rest;
    std::vector<Piece> pieces;
    std::size_t from = 0;
    for (const reader::Block& b : blocks) {
        pieces.push_back({rest.size(), from});
        rest.append(s.substr(from, b.begin - from));
        from = b.end;
    }
    pieces.push_back({rest.size(), from});
    rest.append(s.substr(from));

    // A stretch of `rest`, split where a block was cut out of it.
    const auto add_mapped = [&](std::size_t at, std::size_t length, SpanKind kind) {
        auto piece = std::upper_bound(pieces.begin(), pieces.end(), at,
                                      [](std::size_t v, const Piece& p) { return v < p.rest_at; });
        --piece;
        while (length > 0) {
            const std::size_t piece_end =
                piece + 1 == pieces.end() ? rest.size() : (piece + 1)->rest_at;
            const std::size_t n = std::min(length, piece_end - at);
            out.add(piece->text_at + (at - piece->rest_at), n, kind);
            at += n;
            length -= n;
            ++piece;
        }
    };
    reader::for_each_line(rest, [&](std::string_view line, std::size_t line_at) {
        const std::size_t lead = text::skip_space(line, 0);
        if (lead >= line.size()) return;
        const std::string_view trimmed = text::trim(line);
        if (reader::tempo_of_line(line)) {
            add_mapped(line_at + lead, text::match_keyword_at(line, lead, "bpm"),
                       SpanKind::Keyword);
            std::size_t digits = trimmed.size();
            while (digits > 0 && is_ascii_digit(trimmed[digits - 1])) --digits;
            add_mapped(line_at + lead + digits, trimmed.size() - digits, SpanKind::Number);
        } else if (trimmed[0] == '#') {
            add_mapped(line_at + lead, trimmed.size(), SpanKind::Comment);
        }
    });
}

// A comment may hold a repeat group (the reader expands it all the same): the group's marks
// are cut out of the comment's span so that no two spans overlap.
std::vector<HighlightSpan> without_overlaps(std::vector<HighlightSpan> spans) {
    std::sort(spans.begin(), spans.end());
    std::vector<HighlightSpan> repeats;
    for (const HighlightSpan& sp : spans)
        if (sp.kind == SpanKind::Repeat) repeats.push_back(sp);
    if (repeats.empty()) return spans;
    std::vector<HighlightSpan> out;
    out.reserve(spans.size() + repeats.size());
    for (const HighlightSpan& sp : spans) {
        if (sp.kind != SpanKind::Comment) {
            out.push_back(sp);
            continue;
        }
        int at = sp.start;
        const int end = sp.start + sp.length;
        auto r = std::lower_bound(repeats.begin(), repeats.end(), HighlightSpan{sp.start, 0, {}});
        for (; r != repeats.end() && r->start < end; ++r) {
            if (r->start > at) out.push_back({at, r->start - at, SpanKind::Comment});
            at = std::max(at, r->start + r->length);
        }
        if (at < end) out.push_back({at, end - at, SpanKind::Comment});
    }
    std::sort(out.begin(), out.end());
    return out;
}

// UTF-8 length of the UTF-16 unit(s) at i; `units` receives how many units they are.
std::size_t utf8_length_at(const QString& text, qsizetype i, int& units) {
    const char16_t c = text[i].unicode();
    units = 1;
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (QChar::isHighSurrogate(c) && i + 1 < text.size() &&
        QChar::isLowSurrogate(text[i + 1].unicode())) {
        units = 2;
        return 4;
    }
    return 3;  // a lone surrogate is written as U+FFFD
}

}  // namespace

std::vector<HighlightSpan> score_spans(std::string_view text) {
    SpanSink out;
    std::string s(text);
    mark_repeats(s, out);
    const std::vector<reader::Block> blocks = reader::find_blocks(s);
    for (const reader::Block& b : blocks) {
        mark_header(s, b, out);
        mark_body(b.body, static_cast<std::size_t>(b.body.data() - s.data()), out);
    }
    mark_outside(s, blocks, out);
    return without_overlaps(std::move(out.spans));
}

Utf8View::Utf8View(const QString& text) {
    bytes_.reserve(static_cast<std::size_t>(text.size()) + 16);
    for (qsizetype i = 0; i < text.size();) {
        while (marks_.size() * STRIDE <= bytes_.size())
            marks_.emplace_back(static_cast<std::uint32_t>(bytes_.size()), static_cast<int>(i));
        int units = 1;
        const std::size_t n = utf8_length_at(text, i, units);
        char32_t cp = text[i].unicode();
        if (units == 2) cp = QChar::surrogateToUcs4(text[i], text[i + 1]);
        if (n == 3 && QChar::isSurrogate(cp)) cp = 0xFFFD;
        if (n == 1) {
            bytes_.push_back(static_cast<char>(cp));
        } else if (n == 2) {
            bytes_.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            bytes_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (n == 3) {
            bytes_.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            bytes_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            bytes_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            bytes_.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            bytes_.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            bytes_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            bytes_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        i += units;
    }
    length_ = static_cast<int>(text.size());
}

int Utf8View::position_of(std::size_t offset) const {
    if (offset >= bytes_.size()) return length_;
    std::size_t k = offset / STRIDE;
    if (marks_[k].first > offset) --k;
    std::size_t b = marks_[k].first;
    int p = marks_[k].second;
    while (true) {
        const auto lead = static_cast<unsigned char>(bytes_[b]);
        const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (b + n > offset) return p;
        b += n;
        p += n == 4 ? 2 : 1;
    }
}

std::vector<HighlightSpan> highlight_spans(const QString& text) {
    const Utf8View view(text);
    std::vector<HighlightSpan> spans = score_spans(view.bytes());
    for (HighlightSpan& sp : spans) {
        const auto begin = static_cast<std::size_t>(sp.start);
        const int start = view.position_of(begin);
        sp.length = view.position_of(begin + static_cast<std::size_t>(sp.length)) - start;
        sp.start = start;
    }
    return spans;
}

std::vector<EditorDiagnostic> editor_diagnostics(const QString& text) {
    const Utf8View view(text);
    std::vector<EditorDiagnostic> found;
    for (const Diagnostic& d : diagnose_score(view.bytes())) {
        const int start = view.position_of(d.offset);
        const int end = view.position_of(d.offset + std::max<std::size_t>(d.size, 1));
        found.push_back({start, std::max(end - start, 1), QString::fromStdString(d.message),
                         d.kind == DiagnosticKind::ParseFailure});
    }
    return found;
}

// ---- the highlighter ----

namespace {

// The document's text between two positions, as `QTextDocument::toPlainText` writes it.
QString plain_text_between(QTextDocument* doc, int from, int to) {
    QTextCursor cursor(doc);
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    QString s = cursor.selectedText();
    for (QChar& c : s) {
        switch (c.unicode()) {
            case 0xFDD0:  // beginning and end of a frame
            case 0xFDD1:
            case QChar::ParagraphSeparator:
            case QChar::LineSeparator:
                c = QLatin1Char('\n');
                break;
            case QChar::Nbsp:
                c = QLatin1Char(' ');
                break;
            default:
                break;
        }
    }
    return s;
}

}  // namespace

QTextCharFormat ScoreHighlighter::format_of(SpanKind kind) {
    QTextCharFormat f;
    const auto colour = [&](const char* c) { f.setForeground(QColor(c)); };
    switch (kind) {
        case SpanKind::Keyword:
            colour("#cba6f7");
            f.setFontWeight(QFont::Bold);
            break;
        case SpanKind::TrackName:
            colour("#f9e2af");
            f.setFontWeight(QFont::Bold);
            break;
        case SpanKind::Number:
            colour("#fab387");
            break;
        case SpanKind::Note:
            colour("#89dceb");
            break;
        case SpanKind::Duration:
            colour("#f5c2e7");
            break;
        case SpanKind::Drum:
            colour("#f38ba8");
            break;
        case SpanKind::Rest:
            colour("#9399b2");
            break;
        case SpanKind::Repeat:
            colour("#94e2d5");
            f.setFontWeight(QFont::Bold);
            break;
        case SpanKind::Comment:
            colour("#6c7086");
            f.setFontItalic(true);
            break;
    }
    return f;
}

ScoreHighlighter::ScoreHighlighter(QTextDocument* document)
    : QSyntaxHighlighter(static_cast<QObject*>(document)) {
    for (std::size_t k = 0; k < SPAN_KIND_COUNT; ++k)
        formats_[k] = format_of(static_cast<SpanKind>(k));
    pause_ = new QTimer(this);
    pause_->setSingleShot(true);
    pause_->setInterval(PAUSE_MS);
    connect(pause_, &QTimer::timeout, this, [this] { refresh(); });
    // Connected before the base class attaches to the document, so the spans are up to date
    // when it paints the edited blocks.
    watch_ =
        connect(document, &QTextDocument::contentsChange, this, &ScoreHighlighter::contents_change);
    text_ = document->toPlainText();
    spans_ = highlight_spans(text_);
    setDocument(document);
}

ScoreHighlighter::~ScoreHighlighter() {
    // The base class takes its colours off the document as it goes, which reports a change of
    // the document: this part of the object is gone by then and must hear nothing.
    disconnect(watch_);
}

void ScoreHighlighter::contents_change(int position, int removed, int added) {
    if (repainting_) return;
    QTextDocument* doc = document();
    if (!doc) return;
    if (removed == added) {
        // Painting reports its blocks as changed; only a real change of text counts.
        const int end = std::min(position + added, doc->characterCount() - 1);
        if (doc->characterCount() - 1 == text_.size() && position <= end &&
            plain_text_between(doc, position, end) ==
                QStringView(text_).mid(position, end - position))
            return;
    }
    // Spans behind the edit move with the text; those it touched are gone until the next read.
    std::vector<HighlightSpan> kept;
    kept.reserve(spans_.size());
    for (HighlightSpan sp : spans_) {
        if (sp.start + sp.length <= position) {
            kept.push_back(sp);
        } else if (sp.start >= position + removed) {
            sp.start += added - removed;
            kept.push_back(sp);
        }
    }
    spans_ = std::move(kept);
    text_ = doc->toPlainText();
    if (text_.size() <= SYNC_LIMIT)
        refresh();
    else
        pause_->start();
    if (on_text_changed) on_text_changed();
}

void ScoreHighlighter::refresh() {
    pause_->stop();
    QTextDocument* doc = document();
    if (!doc) return;
    std::vector<HighlightSpan> fresh = highlight_spans(text_);
    std::vector<HighlightSpan> changed;
    std::set_symmetric_difference(spans_.begin(), spans_.end(), fresh.begin(), fresh.end(),
                                  std::back_inserter(changed));
    spans_ = std::move(fresh);
    std::sort(changed.begin(), changed.end());
    repainting_ = true;
    int last = -1;
    for (const HighlightSpan& sp : changed) {
        const QTextBlock block = doc->findBlock(sp.start);
        if (!block.isValid() || block.blockNumber() == last) continue;
        last = block.blockNumber();
        rehighlightBlock(block);
    }
    repainting_ = false;
}

void ScoreHighlighter::highlightBlock(const QString& block_text) {
    const int from = currentBlock().position();
    const int to = from + static_cast<int>(block_text.size());
    auto it = std::lower_bound(spans_.begin(), spans_.end(), HighlightSpan{from, 0, {}});
    for (; it != spans_.end() && it->start < to; ++it) {
        const int length = std::min(it->length, to - it->start);
        if (length > 0)
            setFormat(it->start - from, length, formats_[static_cast<std::size_t>(it->kind)]);
    }
}

}  // namespace dovrel
