/*
 * Turns edits of the score into underlined diagnostics. An edit arrives through the highlighter's
 * callback, gets a new generation number and restarts a pause timer; when that fires, a pass reads
 * a copy of the text on a background thread. The result returns through the poster as a queued
 * call on the UI thread, which is why the counters and flags need no lock. Marks are replaced only
 * if the generation is still the one the pass started with.
 */
#include "app/score_editor.hpp"

#include <QHelpEvent>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <exception>
#include <iostream>

#include "app/background_thread.hpp"
#include "app/guarded.hpp"
#include "app/ui_poster.hpp"
#include "app/window_panels.hpp"

namespace dovrel {

ScoreEditor::ScoreEditor(QWidget* parent)
    : QGroupBox(QStringLiteral("Editor"), parent), poster_(std::make_shared<UiPoster>()) {
    poster_->open(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    text_ = make_text_box(this, QColor("#1e1e2e"), QColor("#a6e3a1"));
    text_->setCursorWidth(2);
    column->addWidget(text_);

    pause_ = new QTimer(this);
    pause_->setSingleShot(true);
    pause_->setInterval(DIAGNOSE_PAUSE_MS);
    connect(pause_, &QTimer::timeout, this, [this] {
        guarded([this] { run_diagnostics(); }, [this](const std::string& m) { failed(m); });
    });
    // The highlighter reports a change only after taking over the new text, and leaves out changes
    // of colour, so a repaint does not restart the pause.
    highlighter_ = new ScoreHighlighter(text_->document());
    highlighter_->on_text_changed = [this] { edited(); };
    text_->viewport()->installEventFilter(this);
    // Setting up the editor (its margins) counts as a change to the document: it starts clean.
    text_->document()->setModified(false);
}

ScoreEditor::~ScoreEditor() {
    // The background thread holds a bare pointer to this panel. Shutting the poster waits for a
    // post in progress and makes calls already queued do nothing, so it has to come before any
    // member goes.
    poster_->shut();
}

// The generation rises at once, so a pass under way is outdated before the timer fires. Edits at
// 0, 200 and 400 ms lead to one pass, at about 700 ms.
void ScoreEditor::edited() {
    ++generation_;
    pause_->start();
    if (on_text_changed) on_text_changed();
}

// However many requests arrive during a pass, they add up to one further pass, started by
// show_diagnostics.
void ScoreEditor::run_diagnostics() {
    if (running_) {
        again_ = true;
        return;
    }
    running_ = true;
    again_ = false;
    ++runs_;
    const std::uint64_t generation = generation_;
    try {
        // Off the UI thread: a score of some megabytes takes a noticeable time to read. The
        // thread holds only its own copy of the text and the poster.
        const QString& current = highlighter_->text();
        QString text(current.constData(), current.size());  // a copy shared with no one
        BackgroundThread::start([poster = poster_, self = this, generation,
                                 text = std::move(text)] {
            std::vector<EditorDiagnostic> found;
            std::string failure;
            // A failure must still post a result: show_diagnostics clears running_, and without
            // that every later request would only set again_.
            try {
                found = editor_diagnostics(text);
            } catch (const std::exception& e) {
                failure = e.what();
                std::cerr << failure << '\n';
            }
            poster->post([self, generation, found = std::move(found), failure]() mutable {
                self->show_diagnostics(generation, std::move(found));
                if (!failure.empty()) self->failed(failure);
            });
        });
    } catch (...) {
        // With no thread started, no result will come to clear the flag.
        running_ = false;
        throw;
    }
}

void ScoreEditor::show_diagnostics(std::uint64_t generation, std::vector<EditorDiagnostic> found) {
    running_ = false;
    if (generation == generation_) {
        QList<QTextEdit::ExtraSelection> marks;
        marks.reserve(static_cast<qsizetype>(found.size()));
        // The count includes the final paragraph separator: "abc" counts 4, so the last valid
        // cursor position is 3. Qt refuses positions beyond it, hence the clamping below.
        const int end = text_->document()->characterCount() - 1;
        for (const EditorDiagnostic& d : found) {
            QTextEdit::ExtraSelection mark;
            mark.cursor = QTextCursor(text_->document());
            mark.cursor.setPosition(std::min(d.start, end));
            mark.cursor.setPosition(std::min(d.start + d.length, end), QTextCursor::KeepAnchor);
            mark.format.setUnderlineStyle(d.note ? QTextCharFormat::DotLine
                                                 : QTextCharFormat::WaveUnderline);
            mark.format.setUnderlineColor(QColor(d.fatal ? "#f38ba8"
                                                 : d.note ? "#89b4fa"
                                                          : "#f9e2af"));
            mark.format.setToolTip(d.message);
            marks.push_back(mark);
        }
        text_->setExtraSelections(marks);
        shown_ = std::move(found);
    }
    // An outdated result needs no new pass of its own, since the edit that outdated it has
    // restarted the timer.
    if (again_) run_diagnostics();
}

// Ranges are half open: a mark from 4 with length 3 answers for 4 to 6, not 7. Overlapping marks
// give one message per line.
QString ScoreEditor::diagnostic_tooltip_at(int position) const {
    if (position < 0) return {};
    QStringList messages;
    // The marks' cursors move with the text, so they stay in place while the user types.
    for (const QTextEdit::ExtraSelection& mark : text_->extraSelections())
        if (mark.cursor.selectionStart() <= position && position < mark.cursor.selectionEnd())
            messages << mark.format.toolTip();
    return messages.join(QLatin1Char('\n'));
}

bool ScoreEditor::eventFilter(QObject* watched, QEvent* event) {
    if (watched != text_->viewport() || event->type() != QEvent::ToolTip) return false;
    auto* help = static_cast<QHelpEvent*>(event);
    const QString tip = diagnostic_tooltip_at(character_at(help->pos()));
    if (tip.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(help->globalPos(), tip, text_->viewport());
    return true;
}

// The cursor found is the nearest gap between characters, so the side of it decides: at gap 5, a
// point to the left is over character 4 and one to the right over character 5. Beyond either end
// of a line, or above or below it, there is none.
int ScoreEditor::character_at(const QPoint& point) const {
    const QTextCursor cursor = text_->cursorForPosition(point);
    const QRect rect = text_->cursorRect(cursor);
    if (point.y() < rect.top() || point.y() > rect.bottom()) return -1;
    if (point.x() < rect.x()) return cursor.atBlockStart() ? -1 : cursor.position() - 1;
    return cursor.atBlockEnd() ? -1 : cursor.position();
}

}  // namespace dovrel
