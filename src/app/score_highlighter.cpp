// Colours and diagnostic marks of the score editor. What is coloured, and how, is the score
// library's (`score_spans`); here the spans are moved to the editor's positions and kinds become
// formats.

#include "app/score_highlighter.hpp"

#include <QFont>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <iterator>

#include "score/diagnostics.hpp"
#include "score/scanner.hpp"
#include "synth/instruments.hpp"

namespace dovrel {

Utf8View::Utf8View(const QString& text)
    : Utf8Copy(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                   static_cast<std::size_t>(text.size()))) {}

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
    for (const Diagnostic& d : diagnose_score(view.bytes(), surprising_voice_note)) {
        const int start = view.position_of(d.offset);
        const int end = view.position_of(d.offset + std::max<std::size_t>(d.size, 1));
        found.push_back({start, std::max(end - start, 1), QString::fromStdString(d.message),
                         diagnostic_is_error(d.kind),
                         diagnostic_severity(d.kind) == DiagnosticSeverity::Note});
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
        // The extended language (DOVREL 2).
        case SpanKind::Dynamic:
            colour("#a6e3a1");
            f.setFontItalic(true);
            break;
        case SpanKind::Hairpin:
            colour("#a6e3a1");
            f.setFontWeight(QFont::Bold);
            break;
        case SpanKind::Articulation:
            colour("#eba0ac");
            f.setFontWeight(QFont::Bold);
            break;
        case SpanKind::PartUse:
            colour("#74c7ec");
            f.setFontItalic(true);
            break;
        case SpanKind::PartName:
            colour("#74c7ec");
            f.setFontWeight(QFont::Bold);
            break;
        // Regions are never coloured as such; what they hold is.
        case SpanKind::PartBlock:
        case SpanKind::VersionLine:
        case SpanKind::Block:
        case SpanKind::Header:
        case SpanKind::TempoLine:
        case SpanKind::Token:
        case SpanKind::IgnoredText:
        case SpanKind::Bracket:
        case SpanKind::Score:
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
