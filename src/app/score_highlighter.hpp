#pragma once
// What the score editor marks in the text: colours for the parts of the score language, as the
// score library's scan finds them, and the places the diagnostic pass reports.
//
// The reader works on UTF-8 and counts bytes; the editor's document counts UTF-16 units and
// splits lines only at LF, CR, CR LF and U+2029, while the reader also breaks at VT, FF,
// U+001C..U+001E, U+0085 and U+2028. Positions therefore go through one absolute offset: a place
// in the UTF-8 form of the editor's plain text maps to the same place in that text as a QString,
// which is the document position the editor uses. Lines and columns are never used for it.

#include <QColor>
#include <QString>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8_copy.hpp"
#include "score/scanner.hpp"

class QTextDocument;

namespace dovrel {

// What a span colours: the part kinds of the score library's scan.
using SpanKind = ScanKind;
// Formats are kept per kind, indexed by the kind's value; part kinds run up to Comment.
inline constexpr std::size_t SPAN_KIND_COUNT = static_cast<std::size_t>(ScanKind::VersionLine) + 1;

// A coloured stretch of text. Units are those of the text it was computed from: bytes for
// `score_spans`, UTF-16 units for `highlight_spans`.
using HighlightSpan = ScoreSpan;

// The spans of an editor's text (see `score_spans`), in UTF-16 positions of `text`.
std::vector<HighlightSpan> highlight_spans(const QString& text);

// The editor's plain text as UTF-8 (a lone surrogate becomes U+FFFD), with a way back from byte
// offsets to positions in the QString.
class Utf8View : public Utf8Copy {
  public:
    explicit Utf8View(const QString& text);
};

// A diagnostic as the editor shows it: a stretch of the editor's text and its message.
struct EditorDiagnostic {
    int start = 0;   // UTF-16 position in the editor's plain text
    int length = 1;  // UTF-16 units, at least 1
    QString message;
    bool fatal = false;  // the score cannot be read or rendered at all
    bool note = false;   // says what the score does, where it may surprise; nothing is wrong

    bool operator==(const EditorDiagnostic&) const = default;
};

// Runs the diagnostic pass on an editor's text and maps its findings to positions of that text.
// Safe on any thread.
std::vector<EditorDiagnostic> editor_diagnostics(const QString& text);

// Colours the score editor. Keeps the spans of the whole text; a block is painted from them, and
// after an edit every block whose spans changed is painted again (an edit can change the meaning
// of text before it, such as a "]" or a "}" that makes or breaks a group or a block). Texts up to
// `SYNC_LIMIT` characters are read again at once; longer ones once typing pauses.
class ScoreHighlighter : public QSyntaxHighlighter {
  public:
    static constexpr int SYNC_LIMIT = 128 * 1024;
    static constexpr int PAUSE_MS = 300;

    explicit ScoreHighlighter(QTextDocument* document);
    ~ScoreHighlighter() override;

    // The editor's plain text as last seen (as `QTextDocument::toPlainText` gives it).
    const QString& text() const { return text_; }
    const std::vector<HighlightSpan>& spans() const { return spans_; }
    // Called after every change of the text (not after a change of colours only).
    std::function<void()> on_text_changed;
    // Reads the whole text again now and repaints the blocks whose spans changed.
    void refresh();

    static QTextCharFormat format_of(SpanKind kind);

  protected:
    void highlightBlock(const QString& block_text) override;

  private:
    void contents_change(int position, int removed, int added);
    QString text_;
    std::vector<HighlightSpan> spans_;
    std::array<QTextCharFormat, SPAN_KIND_COUNT> formats_;
    class QTimer* pause_ = nullptr;
    bool repainting_ = false;
    QMetaObject::Connection watch_;
};

}  // namespace dovrel
