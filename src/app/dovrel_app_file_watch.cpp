// Following the score file when another program changes it.
//
// A change is looked at once it has settled (FileWatch), and the file is then read once. What it
// holds is compared with what the editor last knew of it, so the window's own save, or a change
// that puts the same text back, asks nothing. A new text replaces the editor's without a word
// when nothing is lost by it; otherwise one question says what would be lost: unsaved changes,
// or a score for an empty file or for bytes that are not text. Changes that arrive while the
// question is open are looked at after it, never in a second box on top of it. The replaced text
// stays one Ctrl+Z away, and a file that has gone or cannot be read never empties the editor.

#include <QFileInfo>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <exception>
#include <utility>

#include "app/dovrel_app.hpp"
#include "app/file_names.hpp"
#include "app/guarded.hpp"
#include "app/score_file_text.hpp"

namespace dovrel {

namespace fs = std::filesystem;

void DovrelApp::_build_file_watch() {
    _file_watch = new FileWatch(root);
    _file_watch->on_settled = [this] {
        guarded([this] { _score_file_changed(); }, _shown_in_status());
    };
    _file_watch->on_failure = _shown_in_status();
    ask_reload = [this](const QString& /*file_name*/, const QString& question) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("File Changed"), question,
                        QMessageBox::NoButton, root);
        QPushButton* load = box.addButton(QStringLiteral("&Load the File"), QMessageBox::AcceptRole);
        QPushButton* keep =
            box.addButton(QStringLiteral("&Keep the Editor's Text"), QMessageBox::RejectRole);
        box.setDefaultButton(keep);
        box.setEscapeButton(keep);
        box.exec();
        return box.clickedButton() == load;
    };
}

void DovrelApp::_watch_score_file() {
    if (!_file_watch) return;
    // A file that did not load as text is still followed: once it is text again, it loads.
    const std::optional<fs::path>& file = _score_file ? _score_file : _not_text_file;
    const QString name = file ? qstring_from(*file) : QString();
    if (name.isEmpty()) {
        _disk_text.reset();
    } else if (QFileInfo(name).absoluteFilePath() == _file_watch->file()) {
        _file_watch->take_as_known();
        return;
    }
    _file_watch->watch(name);
}

void DovrelApp::_score_file_changed() {
    // One question at a time: what changed meanwhile is looked at once it is answered.
    if (_reload_asking) {
        _reload_again = true;
        return;
    }
    const QString file_name = _file_watch->file();
    if (file_name.isEmpty()) return;
    const QString name = QFileInfo(file_name).fileName();
    LoadedText loaded;
    try {
        loaded = read_score_text(file_name);
    } catch (const std::exception&) {
        // Gone, or not readable now: the editor's text is the only copy left, so it counts as
        // unsaved; Save writes it there again. A file that comes back is compared afresh.
        _disk_text.reset();
        if (!pre->document()->isEmpty()) pre->document()->setModified(true);
        set_status(QStringLiteral("%1 was removed or cannot be read; the editor keeps its text")
                       .arg(name));
        return;
    }
    // Our own save, a touch, or a write that put back what was there.
    if (_disk_text && loaded.text == *_disk_text) return;
    const QString current = pre->toPlainText();
    if (loaded.text == current && loaded.valid_utf8 == !_not_text_file) {
        _disk_text = loaded.text;
        return;
    }

    QStringList losses;
    const bool editor_has_score = !current.trimmed().isEmpty();
    if (editor_has_score && loaded.text.trimmed().isEmpty())
        losses << QStringLiteral("The file is now empty: loading it empties the editor.");
    else if (editor_has_score && !loaded.valid_utf8)
        losses << QStringLiteral("The file is no longer UTF-8 text: loading it shows marked "
                                 "characters in place of the bytes it cannot read.");
    if (has_unsaved_changes())
        losses << QStringLiteral("The editor has changes that are not saved: loading the file "
                                 "replaces them.");
    if (!losses.isEmpty()) {
        const QString question = QStringLiteral("%1 was changed by another program.\n\n%2\n\n"
                                                "Load it anyway? (Ctrl+Z in the editor brings "
                                                "the replaced text back.)")
                                     .arg(name, losses.join(QLatin1Char('\n')));
        _reload_asking = true;
        bool load = false;
        try {
            load = ask_reload(file_name, question);
        } catch (...) {
            _reload_asking = false;
            throw;
        }
        _reload_asking = false;
        // This state of the file has had its answer.
        _disk_text = loaded.text;
        if (!load) {
            // The editor no longer holds what the file does: Save writes the editor's text.
            pre->document()->setModified(true);
            set_status(QStringLiteral("%1 was changed on disk; the editor keeps its own text")
                           .arg(name));
        } else {
            _take_loaded_text(file_name, loaded, true);
            if (loaded.valid_utf8)
                set_status(QStringLiteral("Loaded %1 again: it was changed on disk").arg(name));
        }
        if (std::exchange(_reload_again, false)) _score_file_changed();
        return;
    }
    // Loaded as Browse loads it: a file that is no longer UTF-8 text is never written over.
    _take_loaded_text(file_name, loaded, true);
    if (loaded.valid_utf8)
        set_status(QStringLiteral("Loaded %1 again: it was changed on disk").arg(name));
}

}  // namespace dovrel
