// A way in for a first run, and the keyboard: the File menu with the score commands and the
// bundled examples, Help with the score language's guide (the text of dovrel(5), from the one
// Markdown source), the editor's hint while it is empty, and Ctrl+Tab out of the editor (Tab
// indents there, as in any text editor).

#include <QAction>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTextBrowser>
#include <QToolButton>
#include <QVBoxLayout>
#include <exception>

#include "app/dovrel_app.hpp"
#include "app/examples.hpp"
#include "app/guarded.hpp"
#include "app/score_file_text.hpp"

namespace dovrel {

QString examples_folder(const QString& program_folder) {
    QStringList candidates;
    if (!program_folder.isEmpty())
        candidates << QDir(program_folder).filePath(QStringLiteral("../share/dovrel/examples"));
    const QString data =
        QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                               QStringLiteral("dovrel/examples"), QStandardPaths::LocateDirectory);
    if (!data.isEmpty()) candidates << data;
#ifdef DOVREL_SOURCE_EXAMPLES
    candidates << QStringLiteral(DOVREL_SOURCE_EXAMPLES);
#endif
    for (const QString& folder : candidates)
        if (!example_scores(folder).isEmpty()) return QDir::cleanPath(folder);
    return {};
}

QStringList example_scores(const QString& folder) {
    if (folder.isEmpty()) return {};
    const QDir dir(folder);
    QStringList scores;
    for (const QString& name :
         dir.entryList({QStringLiteral("*.dovrel")}, QDir::Files | QDir::Readable, QDir::Name))
        scores << dir.filePath(name);
    return scores;
}

namespace {

// Ctrl+Tab and Ctrl+Shift+Tab leave the editor for the next or previous control, as in Qt's
// own text widgets, so the window can be walked from the keyboard while Tab indents.
class EditorFocusKeys : public QObject {
  public:
    EditorFocusKeys(QPlainTextEdit* editor) : QObject(editor), editor_(editor) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != editor_ || event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (!(key->modifiers() & Qt::ControlModifier)) return false;
        const bool back = key->key() == Qt::Key_Backtab ||
                          (key->key() == Qt::Key_Tab && (key->modifiers() & Qt::ShiftModifier));
        if (key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab) return false;
        QWidget* w = editor_;
        do {
            w = back ? w->previousInFocusChain() : w->nextInFocusChain();
        } while (w != editor_ && !((w->focusPolicy() & Qt::TabFocus) && w->isVisible() &&
                                   w->isEnabled() && w->window() == editor_->window()));
        w->setFocus(back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
        return true;
    }

  private:
    QPlainTextEdit* editor_;
};

}  // namespace

void DovrelApp::_build_menu() {
    auto* bar = new QMenuBar(root);
    root->layout()->setMenuBar(bar);
    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    // The menu presses the buttons, so it does what they do and only while they are enabled;
    // the keys are the window's shortcuts, shown here.
    struct Entry {
        const char* text;
        QPushButton* button;
    };
    for (const Entry& e : {Entry{"&Open\u2026\tCtrl+O", input_row_->browse_button()},
                           Entry{"&Save\tCtrl+S", input_row_->save_button()},
                           Entry{"Save &As\u2026\tCtrl+Shift+S", input_row_->save_as_button()}}) {
        QPushButton* button = e.button;
        QAction* action = file->addAction(QString::fromUtf8(e.text));
        QObject::connect(action, &QAction::triggered, root, [button] {
            if (button->isEnabled()) button->click();
        });
    }
    QMenu* examples = file->addMenu(QStringLiteral("&Examples"));
    const QStringList scores =
        example_scores(examples_folder(QCoreApplication::applicationDirPath()));
    for (const QString& score : scores) {
        QAction* action = examples->addAction(QFileInfo(score).completeBaseName());
        action->setToolTip(score);
        QObject::connect(action, &QAction::triggered, root,
                         [this, score] { guarded([&] { open_example(score); }, _shown_in_status()); });
    }
    if (scores.isEmpty()) examples->addAction(QStringLiteral("(none installed)"))->setEnabled(false);

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    QObject::connect(help->addAction(QStringLiteral("&Score language")), &QAction::triggered, root,
                     [this] { guarded([this] { show_language_guide(); }, _shown_in_status()); });
    // The bar's own button for menus that do not fit explains itself as every control does.
    for (QToolButton* more : bar->findChildren<QToolButton*>())
        more->setToolTip(QStringLiteral("More menus"));

    pre->setPlaceholderText(QStringLiteral(
        "Write a score here, press One-Shot for a composed song, or open File \u2192 Examples."));
    // Readable on the editor's dark ground, and dimmer than the score itself.
    QPalette hint = pre->palette();
    hint.setColor(QPalette::PlaceholderText, QColor("#9399b2"));
    pre->setPalette(hint);
    pre->installEventFilter(new EditorFocusKeys(pre));
}

QString language_guide() {
    QFile file(QStringLiteral(":/dovrel/dovrel.5.md"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QString guide = QString::fromUtf8(file.readAll());
    // The first line is the manual page's title block, which the window has in its own title.
    if (guide.startsWith(QLatin1Char('%'))) guide.remove(0, guide.indexOf(QLatin1Char('\n')) + 1);
    return guide;
}

void DovrelApp::show_language_guide() {
    if (!_guide) {
        _guide = new QDialog(root);
        _guide->setWindowTitle(QStringLiteral("Score language \u2014 Dovrel"));
        auto* text = new QTextBrowser(_guide);
        text->setMarkdown(language_guide());
        text->setOpenExternalLinks(false);
        auto* layout = new QVBoxLayout(_guide);
        layout->addWidget(text);
        _guide->resize(720, 640);
    }
    _guide->show();
    _guide->raise();
    _guide->activateWindow();
}

void DovrelApp::open_example(const QString& file_name) {
    if (_is_batch_running()) return;
    if (!_confirm_unsaved()) return;
    const std::optional<LoadedText> loaded = _read_or_say(file_name);
    if (!loaded) return;
    _stop_audio();
    // A copy: the example itself is never the render source nor written by Save.
    input_path.reset();
    _not_text_file.reset();
    set_editor_text(loaded->text);
    const QString name = QFileInfo(file_name).fileName();
    input_row_->show_example(name);
    _shown_file.clear();
    _generated_untouched = false;
    pre->document()->setModified(false);
    _show_title();
    set_status(QStringLiteral("Opened a copy of the example %1; Save asks where to keep it")
                   .arg(name));
}

}  // namespace dovrel
