// Working on the editor's score: Save and Save As, keyboard shortcuts, dropped files and the
// question about unsaved changes.
//
// Unsaved changes: the document's modified flag. Loading a file, a batch song and a save leave
// it clear (setPlainText clears it); typing sets it. A One-Shot song sets it as well: it exists
// nowhere else and cannot be composed again, so closing the window or opening another file asks
// first. Pressing One-Shot again while that song is untouched replaces it without a question
// (that is what the button is for); once the user has typed in it, it asks.

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QUrl>
#include <exception>

#include "app/dovrel_app.hpp"
#include "app/file_names.hpp"
#include "app/guarded.hpp"
#include "common/error.hpp"
#include "output/pending_file.hpp"

namespace dovrel {

namespace fs = std::filesystem;

namespace {

// A name the window takes as a song that may carry its score.
bool is_song_name(const QString& file_name) {
    const QString suffix = QFileInfo(file_name).suffix();
    for (const char* song : {"mp3", "flac", "ogg", "wav"})
        if (suffix.compare(QLatin1String(song), Qt::CaseInsensitive) == 0) return true;
    return false;
}

// The first local file among dropped URLs that the window opens: a score or a song.
QString dropped_file(const QMimeData* mime) {
    if (!mime || !mime->hasUrls()) return {};
    for (const QUrl& url : mime->urls()) {
        if (!url.isLocalFile()) continue;
        const QString file = url.toLocalFile();
        const QString suffix = QFileInfo(file).suffix();
        if (suffix.compare(QLatin1String("dovrel"), Qt::CaseInsensitive) == 0 || is_song_name(file))
            return file;
    }
    return {};
}

QString with_keys(const QString& what, const QKeySequence& keys) {
    return QStringLiteral("%1 (%2)").arg(what, keys.toString(QKeySequence::NativeText));
}

}  // namespace

// Watches the window and the editor for dropped files.
class WindowDrops : public QObject {
  public:
    WindowDrops(QObject* parent, DovrelApp* app) : QObject(parent), app_(app) {}

    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        switch (event->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove: {
                auto* drag = static_cast<QDragMoveEvent*>(event);
                if (dropped_file(drag->mimeData()).isEmpty()) return false;  // e.g. text
                if (app_->_is_batch_running()) {
                    drag->ignore();
                } else {
                    drag->setDropAction(Qt::CopyAction);
                    drag->accept();
                }
                return true;
            }
            case QEvent::Drop: {
                auto* drop = static_cast<QDropEvent*>(event);
                const QString file = dropped_file(drop->mimeData());
                if (file.isEmpty()) return false;
                drop->setDropAction(Qt::CopyAction);
                drop->accept();
                // Loaded once the drop has finished: loading may ask about unsaved changes,
                // and a modal question must not run inside the drag and drop.
                DovrelApp* app = app_;
                QTimer::singleShot(0, this,
                                   [app, file] {
                                       guarded([&] { app->open_dropped_file(file); },
                                               app->_shown_in_status());
                                   });
                return true;
            }
            default:
                return false;
        }
    }

  private:
    DovrelApp* app_;
};

void DovrelApp::_build_shortcuts() {
    // Shortcuts act on the whole window and press their button only while it is enabled. They
    // belong to the window, not to the buttons: a button's own shortcut is replaced whenever its
    // text changes (Play Audio / Stop). The keys are written out: the platform's standard
    // bindings lack some of them (Save As on most).
    struct Shortcut {
        QPushButton* button;
        QString what;
        QKeySequence keys;
    };
    for (const Shortcut& s : {
             Shortcut{input_row_->browse_button(), QStringLiteral("Open a score"),
                      QKeySequence(Qt::CTRL | Qt::Key_O)},
             Shortcut{input_row_->save_button(), QStringLiteral("Save"),
                      QKeySequence(Qt::CTRL | Qt::Key_S)},
             Shortcut{input_row_->save_as_button(), QStringLiteral("Save As"),
                      QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)},
             Shortcut{btn, QStringLiteral("Synthesize"), QKeySequence(Qt::CTRL | Qt::Key_Return)},
             Shortcut{prev_btn, QStringLiteral("Preview"), QKeySequence(Qt::CTRL | Qt::Key_P)},
             Shortcut{p_btn, QStringLiteral("Play / Stop"), QKeySequence(Qt::CTRL | Qt::Key_Space)},
             Shortcut{controls_->save_song_button(),
                      QStringLiteral("Save the last rendered song as MP3, FLAC, Ogg or WAV"),
                      QKeySequence(Qt::CTRL | Qt::Key_E)},
         }) {
        auto* shortcut = new QShortcut(s.keys, root);
        QPushButton* button = s.button;
        QObject::connect(shortcut, &QShortcut::activated, button, [button] {
            if (button->isEnabled() && button->isVisible()) button->click();
        });
        button->setToolTip(with_keys(s.what, s.keys));
    }

    auto* drops = new WindowDrops(root, this);
    root->setAcceptDrops(true);
    root->installEventFilter(drops);
    pre->installEventFilter(drops);
    pre->viewport()->installEventFilter(drops);

    ask_save_file = [this]() -> QString {
        QFileDialog dialog(root, QStringLiteral("Save Score"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setNameFilter(QStringLiteral("Dovrel scores (*.dovrel)"));
        dialog.setDefaultSuffix(QStringLiteral("dovrel"));
        if (_score_file) dialog.selectFile(qstring_from(*_score_file));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
        return dialog.selectedFiles().constFirst();
    };
    ask_unsaved_changes = [this]() {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Unsaved Changes"),
                        QStringLiteral("The score in the editor has changes that are not saved."),
                        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, root);
        box.setInformativeText(QStringLiteral("Save them before going on?"));
        // Keyboard mnemonics: Alt and the underlined letter answers.
        box.button(QMessageBox::Save)->setText(QStringLiteral("&Save"));
        box.button(QMessageBox::Discard)->setText(QStringLiteral("&Discard"));
        box.button(QMessageBox::Cancel)->setText(QStringLiteral("&Cancel"));
        box.setDefaultButton(QMessageBox::Save);
        switch (box.exec()) {
            case QMessageBox::Save:
                return UnsavedChoice::Save;
            case QMessageBox::Discard:
                return UnsavedChoice::Discard;
            default:
                return UnsavedChoice::Cancel;
        }
    };
}

// ---- saving ----

bool DovrelApp::_save() {
    if (_score_file) return save_score_file(qstring_from(*_score_file));
    return _save_as();
}

bool DovrelApp::_save_as() {
    const QString file_name = ask_save_file();
    if (file_name.isEmpty()) return false;
    return save_score_file(file_name);
}

bool DovrelApp::save_score_file(const QString& file_name) {
    std::error_code ec;
    if (_not_text_file && fs::equivalent(path_from(file_name), *_not_text_file, ec)) {
        const QString message =
            QStringLiteral("Cannot save file: %1 did not load as text, so the editor does not "
                           "hold its content; save the score under another name")
                .arg(file_name);
        show_error(QStringLiteral("Error"), message);
        set_status(message);
        return false;
    }
    const QByteArray bytes = pre->toPlainText().toUtf8();
    // Through the path every output takes: a pending file beside the target, checked and moved
    // over it only when whole, so a failure leaves the previous file as it was. A link to a
    // score saves the score it points to; the link stays a link.
    try {
        fs::path target = path_from(file_name);
        if (fs::is_symlink(target, ec)) target = fs::weakly_canonical(target);
        PendingFile file(target);
        file.write(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        if (file.read_contents() != std::string_view(bytes.constData(),
                                                     static_cast<std::size_t>(bytes.size())))
            throw Error(ErrorKind::Io, "the file does not read back as written");
        file.commit();
    } catch (const std::exception& e) {
        const QString message = QStringLiteral("Cannot save file: ") + QString::fromUtf8(e.what());
        show_error(QStringLiteral("Error"), message);
        set_status(message);
        return false;
    }
    // The saved file is now the loaded file, as after Browse.
    input_path = path_from(file_name);
    input_row_->show_file(file_name);
    _score_file = input_path;
    _not_text_file.reset();
    _generated_untouched = false;
    _shown_file = QFileInfo(file_name).fileName();
    _disk_text = pre->toPlainText();
    pre->document()->setModified(false);
    _show_title();
    _watch_score_file();
    set_status(QStringLiteral("Saved %1").arg(file_name));
    return true;
}

// ---- unsaved changes ----

bool DovrelApp::has_unsaved_changes() const {
    return pre->document()->isModified();
}

bool DovrelApp::_confirm_unsaved(bool replacing_with_song) {
    if (!has_unsaved_changes()) return true;
    if (replacing_with_song && _generated_untouched) return true;
    switch (ask_unsaved_changes()) {
        case UnsavedChoice::Save:
            return _save();
        case UnsavedChoice::Discard:
            return true;
        case UnsavedChoice::Cancel:
            break;
    }
    return false;
}

void DovrelApp::_loaded_into_editor(const QString& file_name) {
    // Save writes back to the file the score came from; a song is never overwritten with text.
    if (is_song_name(file_name))
        _score_file.reset();
    else
        _score_file = path_from(file_name);
    _not_text_file.reset();
    _generated_untouched = false;
    _shown_file = QFileInfo(file_name).fileName();
    pre->document()->setModified(false);
    _show_title();
    _watch_score_file();
}

void DovrelApp::_generated_into_editor() {
    _score_file.reset();
    pre->document()->setModified(true);
    _generated_untouched = true;
}

void DovrelApp::open_dropped_file(const QString& file_name) {
    if (_is_batch_running()) return;
    open_score_file(file_name);
}

}  // namespace dovrel
