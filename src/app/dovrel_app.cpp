// The main window and the synthesis controller.
#include "app/dovrel_app.hpp"
#include "app/file_names.hpp"
#include "app/guarded.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <numbers>
#include <system_error>

#include "app/app_fonts.hpp"
#include "common/error.hpp"
#include "common/random.hpp"
#include "generator/lofi.hpp"
#include "output/export.hpp"
#include "output/tags.hpp"
#include "score/scanner.hpp"
#include "score/score.hpp"
#include "score/text_file.hpp"

namespace dovrel {

namespace fs = std::filesystem;

// Width of the left pane (reference, batch generator, equalizer) when the window opens.
constexpr int LEFT_PANE_WIDTH = 350;

// Lives as a child of the window: the window's death deletes the controller, the close box is
// routed to _on_exit, and posted closures are queued on this object.
class AppAnchor : public QObject {
  public:
    AppAnchor(QWidget* root, DovrelApp* app) : QObject(root), app_(app) {
        root->installEventFilter(this);
    }
    ~AppAnchor() override {
        if (DovrelApp* app = app_) {
            app_ = nullptr;
            app->anchor_ = nullptr;
            delete app;
        }
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (app_ && watched == app_->root && event->type() == QEvent::Show && !sized_) {
            // The splitter knows its width only once the window is laid out for showing.
            sized_ = true;
            const int rest = app_->paned->width() - app_->paned->handleWidth() - LEFT_PANE_WIDTH;
            app_->paned->setSizes({LEFT_PANE_WIDTH, std::max(rest, 1)});
        }
        if (app_ && watched == app_->root && event->type() == QEvent::Close) {
            event->ignore();
            app_->_on_exit();
            return true;
        }
        return false;
    }

    DovrelApp* app_;
    bool sized_ = false;
};

namespace {

void set_text_color(QWidget* w, const QColor& color) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    w->setPalette(pal);
}

QPlainTextEdit* make_text_box(QWidget* parent, const QColor& bg, const QColor& fg) {
    auto* box = new QPlainTextEdit(parent);
    QPalette pal = box->palette();
    pal.setColor(QPalette::Base, bg);
    pal.setColor(QPalette::Text, fg);
    box->setPalette(pal);
    box->setFont(mono_font(10));
    box->document()->setDocumentMargin(10);
    box->setLineWrapMode(QPlainTextEdit::NoWrap);
    return box;
}

QGroupBox* make_frame(const QString& title, QWidget* parent) {
    auto* frame = new QGroupBox(title, parent);
    return frame;
}

// The system's temporary folder, where Synthesize and Preview keep their songs.
fs::path temp_folder() {
    // The standard library checks that the folder exists; a missing one must fail here rather
    // than fall back to some other folder.
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec);
    if (ec)
        throw Error(ErrorKind::Io, "Cannot create a temporary file: " + ec.message() + ": " +
                                       (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "TMPDIR"));
    return folder;
}

// Reads a whole file as UTF-8 text: undecodable bytes become U+FFFD, CR LF and CR become LF.
QString read_score_text(const QString& file_name) {
    const std::string native = QFile::encodeName(file_name).toStdString();
    errno = 0;
    std::FILE* f = std::fopen(native.c_str(), "rb");
    if (!f) throw Error(ErrorKind::Io, std::strerror(errno) + std::string(": ") + native);
    std::string bytes;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) throw Error(ErrorKind::Io, std::strerror(err) + std::string(": ") + native);
    QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QChar('\r'), QChar('\n'));
    return text;
}

}  // namespace

DovrelApp::DovrelApp(QWidget* root_window) : root(root_window) {
    anchor_ = new AppAnchor(root, this);
    root->setWindowTitle(QStringLiteral("Dovrel"));
    root->setMinimumSize(800, 600);

    shared = std::make_shared<AppShared>();
    shared->root.open(anchor_);
    shared->_ola_tail.assign(PLAYBACK_CHUNK, 0.0f);
    shared->_hann.resize(2 * PLAYBACK_CHUNK);
    for (std::size_t n = 0; n < shared->_hann.size(); ++n)
        shared->_hann[n] = static_cast<float>(
            0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                  static_cast<double>(shared->_hann.size()))));
    shared->_batch_output_dir = path_from(QDir::homePath()) / "Desktop" / "dovrel-output";

    show_error = [this](const QString& title, const QString& text) {
        QMessageBox::critical(root, title, text);
    };
    ask_open_file = [this]() { return QFileDialog::getOpenFileName(root); };

    _build_ui();
    shared->eq = eq->setting();
}

DovrelApp::~DovrelApp() {
    // From here on no posted closure may run: they would use this controller.
    shared->root.shut();
    if (AppAnchor* anchor = anchor_) {
        anchor_ = nullptr;
        anchor->app_ = nullptr;
        delete anchor;
    }
}

void DovrelApp::_build_ui() {
    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(8, 8, 8, 8);
    paned = new QSplitter(Qt::Horizontal, root);
    paned->setHandleWidth(6);
    paned->setChildrenCollapsible(false);
    outer->addWidget(paned);

    // Left pane: reference, batch generator, equalizer.
    auto* left = new QWidget(paned);
    left->setMinimumWidth(300);
    auto* left_col = new QVBoxLayout(left);
    left_col->setContentsMargins(0, 0, 0, 0);
    left_col->setSpacing(0);
    ref_box_title = new QLabel(QStringLiteral("Reference"), left);
    ref_box_title->setFont(sans_font(12, true));
    ref_box_title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    left_col->addWidget(ref_box_title);
    ref_box = make_text_box(left, QColor("#1e1e2e"), QColor("#cdd6f4"));
    ref_box->setPlainText(
        QString::fromUtf8(LANGUAGE_REF.data(), static_cast<qsizetype>(LANGUAGE_REF.size())));
    ref_box->setReadOnly(true);
    // The reference is read, not edited: wrap it at the pane's edge rather than hide line ends.
    ref_box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    left_col->addWidget(ref_box, 1);

    auto* batch = make_frame(QStringLiteral("Batch Generator"), left);
    auto* batch_col = new QVBoxLayout(batch);
    batch_col->setContentsMargins(10, 10, 10, 10);
    batch_col->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(4);
    _gen_btn = new QPushButton(QStringLiteral("Generate"), batch);
    _gen_btn->setFont(sans_font(10, true));
    _oneshot_btn = new QPushButton(QStringLiteral("One-Shot"), batch);
    row->addWidget(_gen_btn);
    row->addWidget(_oneshot_btn);
    row->addStretch(1);
    batch_col->addLayout(row);
    batch_col->addSpacing(4);
    _out_dir_var = QDir::toNativeSeparators(qstring_from(shared->_batch_output_dir));
    out_dir_label = new QLabel(_out_dir_var, batch);
    set_text_color(out_dir_label, QColor("#888"));
    out_dir_label->setFont(mono_font(9));
    out_dir_label->setWordWrap(true);
    out_dir_label->setMaximumWidth(300);
    out_dir_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    batch_col->addWidget(out_dir_label);
    left_col->addSpacing(10);
    left_col->addWidget(batch);
    left_col->addSpacing(5);

    auto* eq_frame = make_frame(QStringLiteral("Equalizer"), left);
    auto* eq_col = new QVBoxLayout(eq_frame);
    eq_col->setContentsMargins(10, 10, 10, 10);
    eq = new EQWidget(eq_frame);
    eq_col->addWidget(eq);
    left_col->addSpacing(10);
    left_col->addWidget(eq_frame);
    left_col->addSpacing(5);

    // Right pane: input file, editor, controls.
    auto* right = new QWidget(paned);
    auto* right_col = new QVBoxLayout(right);
    right_col->setContentsMargins(0, 0, 0, 0);
    right_col->setSpacing(0);

    auto* input = make_frame(QStringLiteral("Input File"), right);
    auto* input_row = new QHBoxLayout(input);
    input_row->setContentsMargins(10, 10, 10, 10);
    lbl = new QLabel(QStringLiteral("No file selected"), input);
    set_text_color(lbl, QColor("#888"));
    browse_btn = new QPushButton(QStringLiteral("Browse..."), input);
    input_row->addWidget(lbl);
    input_row->addStretch(1);
    input_row->addWidget(browse_btn);
    right_col->addSpacing(5);
    right_col->addWidget(input);
    right_col->addSpacing(5);

    auto* editor = make_frame(QStringLiteral("Editor"), right);
    auto* editor_col = new QVBoxLayout(editor);
    editor_col->setContentsMargins(10, 10, 10, 10);
    pre = make_text_box(editor, QColor("#1e1e2e"), QColor("#a6e3a1"));
    pre->setCursorWidth(2);
    editor_col->addWidget(pre);
    right_col->addSpacing(5);
    right_col->addWidget(editor, 1);
    right_col->addSpacing(5);

    auto* controls = make_frame(QStringLiteral("Controls"), right);
    auto* controls_row = new QHBoxLayout(controls);
    controls_row->setContentsMargins(10, 10, 10, 10);
    controls_row->setSpacing(10);
    btn = new QPushButton(QStringLiteral("Synthesize"), controls);
    btn->setFont(sans_font(10, true));
    resample_var = new QCheckBox(QStringLiteral("Vintage Resample (22kHz)"), controls);
    prev_btn = new QPushButton(QStringLiteral("Preview"), controls);
    p_btn = new QPushButton(QStringLiteral("Play Audio"), controls);
    p_btn->setEnabled(false);
    stat = new QLabel(QStringLiteral("Ready"), controls);
    set_text_color(stat, QColor("#555"));
    controls_row->addWidget(btn);
    controls_row->addWidget(resample_var);
    controls_row->addWidget(prev_btn);
    controls_row->addWidget(p_btn);
    controls_row->addStretch(1);
    controls_row->addWidget(stat);
    right_col->addWidget(controls);

    paned->addWidget(left);
    paned->addWidget(right);
    paned->setStretchFactor(0, 0);
    paned->setStretchFactor(1, 1);
    paned->setSizes({LEFT_PANE_WIDTH, 650});

    // Commands.
    QObject::connect(_gen_btn, &QPushButton::clicked, anchor_,
                     [this] { guarded([this] { _toggle_batch(); }); });
    QObject::connect(_oneshot_btn, &QPushButton::clicked, anchor_,
                     [this] { guarded([this] { _generate(); }); });
    QObject::connect(browse_btn, &QPushButton::clicked, anchor_,
                     [this] { guarded([this] { _browse(); }); });
    QObject::connect(btn, &QPushButton::clicked, anchor_,
                     [this] { guarded([this] { _synth(false); }); });
    QObject::connect(prev_btn, &QPushButton::clicked, anchor_,
                     [this] { guarded([this] { _synth(true); }); });
    QObject::connect(p_btn, &QPushButton::clicked, anchor_,
                     [this] { guarded([this] { _play(); }); });

    _build_media();

    _build_editor();
}

void DovrelApp::set_editor_text(const QString& text) {
    pre->setPlainText(text);
    // A text set by the program is saved only where the user says (a load sets the file again).
    _score_file.reset();
}

void DovrelApp::set_status(const QString& text) {
    stat->setText(text);
}

void DovrelApp::_set_controls(bool enabled) {
    btn->setEnabled(enabled);
    prev_btn->setEnabled(enabled);
    _oneshot_btn->setEnabled(enabled);
}

bool DovrelApp::_is_batch_running() const {
    return _batch_thread && _batch_thread->alive();
}

void DovrelApp::_browse() {
    if (_is_batch_running()) return;
    const QString file_name = ask_open_file();
    if (file_name.isEmpty()) return;
    open_score_file(file_name);
}

void DovrelApp::open_score_file(const QString& file_name) {
    if (!_confirm_unsaved()) return;
    _stop_audio();
    if (_open_song_file(file_name)) return;  // an MP3: the score it carries
    QString text;
    try {
        text = read_score_text(file_name);
    } catch (const std::exception& e) {
        show_error(QStringLiteral("Error"),
                   QStringLiteral("Cannot read file: ") + QString::fromUtf8(e.what()));
        return;
    }
    input_path = path_from(file_name);
    lbl->setText(QFileInfo(file_name).fileName());
    set_text_color(lbl, QColor("#000"));
    set_editor_text(text);
    _loaded_into_editor(file_name);
}

void DovrelApp::_generate() {
    if (_is_batch_running()) return;
    if (!_confirm_unsaved(true)) return;
    _stop_audio();
    const double minutes = thread_random().uniform(2.0, 6.0);
    const std::string song = generate_lofi("Random", "Ambient", minutes);
    set_editor_text(QString::fromStdString(song));
    lbl->setText(QStringLiteral("(generated)"));
    set_text_color(lbl, QColor("#4ade80"));
    set_status(QStringLiteral("Generated \u2014 edit or synthesize"));
    _generated_into_editor();
}

void DovrelApp::_synth(bool preview_only) {
    if (_is_batch_running()) {
        set_status(QStringLiteral("Stop batch first"));
        return;
    }
    std::string text = pre->toPlainText().trimmed().toStdString();
    if (text.empty() && !input_path) {
        set_status(QStringLiteral("Nothing to synthesize"));
        return;
    }
    if (!shared->_synth_lock.try_acquire()) {
        set_status(QStringLiteral("Already synthesizing..."));
        return;
    }
    try {
        _stop_audio();
        set_status(preview_only ? QStringLiteral("Previewing...")
                                : QStringLiteral("Synthesizing..."));
        _set_controls(false);
        _gen_btn->setEnabled(false);
        // The worker's inputs that the UI thread owns are taken now, at the click.
        const bool vintage = resample_var->isChecked();
        std::string title = _song_title();
        _worker_thread = BackgroundThread::start([s = shared, app = this, text = std::move(text),
                                                  preview_only, path = input_path, vintage,
                                                  title = std::move(title)]() mutable {
            run(std::move(s), app, std::move(text), preview_only, std::move(path), vintage,
                std::move(title));
        });
    } catch (...) {
        // No worker runs: nothing else will give the lock back.
        shared->_synth_lock.release();
        _set_controls(true);
        _gen_btn->setEnabled(true);
        throw;
    }
}

void DovrelApp::run(std::shared_ptr<AppShared> s, DovrelApp* app, std::string text,
                    bool preview_only, std::optional<fs::path> input_path, bool vintage,
                    std::string title) {
    try {
        std::optional<std::string> render_text;
        if (!text.empty()) render_text = preview_only ? preview_cut(text) : text;
        // A loaded file is read once, here, so the song carries exactly the score it was
        // rendered from.
        if (!render_text && input_path) render_text = read_text_file(*input_path);
        Mix rendered = synthesize_mix(std::nullopt, vintage, render_text, thread_random(),
                                      _progress_poster(s, app));
        auto mix = std::make_shared<const Mix>(std::move(rendered));
        // Kept before the export, so a failed export still leaves the new mix to play.
        s->_raw_audio.store(mix);

        // A fresh name in the temporary folder; the song appears there only once it is whole,
        // checked and tagged, and never takes a name that exists.
        const fs::path folder = temp_folder();
        const SongText song_text{title.empty() ? std::string("Untitled") : title, *render_text};
        fs::path mp3;
        do {
            mp3 = folder / random_file_name("dovrel_", ".mp3");
        } while (!save_mp3(mix->samples, mp3, mix->output_rate, s->eq->get_gains(), song_text,
                           Placement::OnlyIfFree));
        auto previous =
            s->temp_mp3.exchange(std::make_shared<const ExportedFile>(ExportedFile{mp3, true, CleanupPath(mp3)}));
        std::error_code ignored;
        // The preview it replaces can no longer be played or cleaned up at exit: remove it.
        if (previous && previous->temporary && previous->path != mp3)
            fs::remove(previous->path, ignored);
        // Finished after the window began closing: the close sequence may have missed this
        // file, so take it away here (removing it twice is harmless).
        if (s->_closing.load()) fs::remove(mp3, ignored);

        s->root.post([app] {
            app->_render_ended();
            app->p_btn->setEnabled(true);
            app->_set_controls(true);
            app->_gen_btn->setEnabled(true);
            app->set_status(HAS_SD() ? QStringLiteral("Done! (real-time EQ)")
                                     : QStringLiteral("Done!"));
        });
    } catch (const std::exception& e) {
        const QString message = QString::fromUtf8(e.what());
        s->root.post([app, s, message] {
            app->_render_ended();
            app->show_error(QStringLiteral("Error"), message);
            if (!s->root.is_open()) return;  // the window closed while the box was up
            app->_set_controls(true);
            app->_gen_btn->setEnabled(true);
            app->set_status(QStringLiteral("Error"));
        });
    }
    s->_synth_lock.release();
}

void DovrelApp::_on_exit() {
    // Cancel keeps the window open with everything as it was.
    if (!_confirm_unsaved()) return;
    shared->_closing.store(true);
    shared->_batch_stop.store(true);
    guarded([this] { _stop_audio(); });
    guarded([this] { _cleanup_stream(); });
    // An encoder still running for a Synthesize or a batch song is ended, and the files of the
    // song it was making are removed; saved songs are not registered there and stay.
    cleanup_now();
    if (auto last = shared->temp_mp3.load(); last && last->temporary) {
        std::error_code ignored;
        fs::remove(last->path, ignored);
    }
    // Nothing posted from now on may reach the window.
    shared->root.shut();
    root->hide();
    root->deleteLater();
}

}  // namespace dovrel
