// The main window and the synthesis controller.
#include "app/dovrel_app.hpp"
#include "app/file_names.hpp"
#include "app/guarded.hpp"
#include "app/live_session.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QStringDecoder>
#include <QTextCursor>
#include <QTextDocument>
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
#include "app/score_file_text.hpp"
#include "common/error.hpp"
#include "common/random.hpp"
#include "generator/lofi.hpp"
#include "output/export.hpp"
#include "output/song_export.hpp"
#include "output/tags.hpp"
#include "score/preview_cut.hpp"
#include "score/score.hpp"
#include "score/text_file.hpp"
#include "synth/render.hpp"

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
            const int rest = app_->paned_->width() - app_->paned_->handleWidth() - LEFT_PANE_WIDTH;
            app_->paned_->setSizes({LEFT_PANE_WIDTH, std::max(rest, 1)});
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

}  // namespace

DovrelApp::DovrelApp(QWidget* root_window) : root(root_window) {
    anchor_ = new AppAnchor(root, this);
    root->setWindowTitle(QStringLiteral("Dovrel"));
    root->setMinimumSize(800, 600);

    shared = std::make_shared<AppShared>();
    shared->root.open(anchor_);
    shared->_batch_output_dir = path_from(QDir::homePath()) / "Desktop" / "dovrel-output";

    show_error = [this](const QString& title, const QString& text) {
        QMessageBox::critical(root, title, text);
    };
    ask_open_file = [this]() { return QFileDialog::getOpenFileName(root, {}, _dialog_folder()); };
    ask_song_file = [this](const QString& suggested) {
        return QFileDialog::getSaveFileName(
            root, QStringLiteral("Save Song"), suggested,
            QStringLiteral("Songs (*.mp3 *.flac *.ogg *.wav);;All files (*)"));
    };

    _build_ui();
    shared->eq = eq->setting();
    // Live playback equalises with the editor's setting of the moment.
    shared->player.use_equalizer(shared->eq);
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
    paned_ = new QSplitter(Qt::Horizontal, root);
    paned_->setHandleWidth(6);
    paned_->setChildrenCollapsible(false);
    outer->addWidget(paned_);

    // Left pane: reference, batch generator, equalizer.
    auto* left = new QWidget(paned_);
    left->setMinimumWidth(300);
    auto* left_col = new QVBoxLayout(left);
    left_col->setContentsMargins(0, 0, 0, 0);
    left_col->setSpacing(0);
    reference_ = new ReferencePane(left);
    left_col->addWidget(reference_, 1);
    _out_dir_var = QDir::toNativeSeparators(qstring_from(shared->_batch_output_dir));
    batch_box_ = new BatchBox(_out_dir_var, left);
    left_col->addSpacing(10);
    left_col->addWidget(batch_box_);
    left_col->addSpacing(5);
    auto* eq_box = new EqualizerBox(left);
    left_col->addSpacing(10);
    left_col->addWidget(eq_box);
    left_col->addSpacing(5);

    // Right pane: input file, editor, waveform, controls.
    auto* right = new QWidget(paned_);
    auto* right_col = new QVBoxLayout(right);
    right_col->setContentsMargins(0, 0, 0, 0);
    right_col->setSpacing(0);
    input_row_ = new InputFileRow(right);
    right_col->addSpacing(5);
    right_col->addWidget(input_row_);
    right_col->addSpacing(5);
    editor_ = new ScoreEditor(right);
    right_col->addSpacing(5);
    right_col->addWidget(editor_, 1);
    right_col->addSpacing(5);
    playback_view_ = new PlaybackView(right);
    right_col->addWidget(playback_view_);
    right_col->addSpacing(5);
    controls_ = new ControlsRow(right);
    right_col->addWidget(controls_);

    paned_->addWidget(left);
    paned_->addWidget(right);
    paned_->setStretchFactor(0, 0);
    paned_->setStretchFactor(1, 1);
    paned_->setSizes({LEFT_PANE_WIDTH, 650});

    // The fields that name the panels' controls.
    _gen_btn = batch_box_->generate_button();
    _oneshot_btn = batch_box_->one_shot_button();
    eq = eq_box->editor();
    lbl = input_row_->file_label();
    pre = editor_->text_box();
    btn = controls_->synthesize_button();
    resample_var = controls_->vintage_box();
    prev_btn = controls_->preview_button();
    p_btn = controls_->play_button();
    stat = controls_->status_label();

    _connect_ui();
    _build_shortcuts();
    _build_live();
    _build_cancel();
    _build_file_watch();
    _build_menu();
    _set_tab_order();
}

void DovrelApp::_connect_ui() {
    struct Command {
        QPushButton* button;
        std::function<void()> run;
    };
    for (Command& c : std::vector<Command>{
             {_gen_btn, [this] { _toggle_batch(); }},
             {_oneshot_btn, [this] { _generate(); }},
             {input_row_->browse_button(), [this] { _browse(); }},
             {input_row_->save_button(), [this] { _save(); }},
             {input_row_->save_as_button(), [this] { _save_as(); }},
             {btn, [this] { _synth(false); }},
             {prev_btn, [this] { _synth(true); }},
             {p_btn, [this] { _play_pressed(); }},
             {controls_->save_song_button(), [this] { _save_song(); }},
         }) {
        QObject::connect(c.button, &QPushButton::clicked, anchor_,
                         [this, run = std::move(c.run)] { guarded(run, _shown_in_status()); });
    }
    editor_->on_failure = _shown_in_status();
    editor_->on_text_changed = [this] {
        _generated_untouched = false;
        _live_edited();
    };
    QObject::connect(pre->document(), &QTextDocument::modificationChanged, anchor_,
                     [this] { _show_title(); });
    playback_view_->waveform()->on_seek = [this](std::size_t sample) { seek_to(sample); };
}

void DovrelApp::_play_pressed() {
    try {
        _play();
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        set_status(QString::fromUtf8(e.what()));
        p_btn->setText(QStringLiteral("Play Audio"));
    }
}

void DovrelApp::_set_tab_order() {
    std::vector<QWidget*> order{reference_->text_box(), _gen_btn, _oneshot_btn};
    for (QWidget* w : eq->focus_order()) order.push_back(w);
    for (QWidget* w : std::initializer_list<QWidget*>{
             input_row_->browse_button(), input_row_->save_button(),
             input_row_->save_as_button(), pre, playback_view_->waveform(), btn, resample_var,
             prev_btn, p_btn, controls_->live_box(), controls_->save_song_button(),
             controls_->loudness_box()})
        order.push_back(w);
    for (std::size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

void DovrelApp::_show_title() {
    const bool modified = pre->document()->isModified();
    const QString mark = modified ? QStringLiteral("*") : QString();
    if (_shown_file.isEmpty()) {
        // Untitled text that closing would ask about says so as a named file does.
        root->setWindowTitle(modified ? QStringLiteral("Untitled* \u2014 Dovrel")
                                      : QStringLiteral("Dovrel"));
        return;
    }
    root->setWindowTitle(_shown_file + mark + QStringLiteral(" \u2014 Dovrel"));
}

QString DovrelApp::_dialog_folder() const {
    if (input_path) {
        const QString folder = QFileInfo(qstring_from(*input_path)).absolutePath();
        if (QFileInfo(folder).isDir()) return folder;
    }
    return QDir::homePath();
}

void DovrelApp::set_editor_text(const QString& text) {
    pre->setPlainText(text);
    // A text set by the program is saved only where the user says (a load sets the file again).
    _score_file.reset();
    _watch_score_file();
}

void DovrelApp::set_status(const QString& text) {
    const QString latency = _stream_latency_text();
    stat->set_status(text, latency.isEmpty() ? QString() : text + QStringLiteral("\n") + latency);
}

FailureShown DovrelApp::_shown_in_status() {
    return [this](const std::string& message) { set_status(QString::fromStdString(message)); };
}

BackgroundThread::FailureFn DovrelApp::_thread_failure_shown() {
    return [s = shared, app = this](const std::string& message) {
        s->root.post([app, text = QString::fromStdString(message)] { app->set_status(text); });
    };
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
    const std::optional<LoadedText> loaded = _read_or_say(file_name);
    if (!loaded) return;
    _take_loaded_text(file_name, *loaded);
}

void DovrelApp::_cannot_read(const std::exception& e) {
    const QString message = QStringLiteral("Cannot read file: ") + QString::fromUtf8(e.what());
    show_error(QStringLiteral("Error"), message);
    set_status(message);
}

std::optional<LoadedText> DovrelApp::_read_or_say(const QString& file_name) {
    try {
        return read_score_text(file_name);
    } catch (const std::exception& e) {
        _cannot_read(e);
        return std::nullopt;
    }
}

void DovrelApp::_take_loaded_text(const QString& file_name, const LoadedText& loaded,
                                  bool undoable) {
    input_path = path_from(file_name);
    input_row_->show_file(file_name);
    if (undoable) {
        // One edit of the document, so Ctrl+Z brings the whole previous text back.
        QTextCursor cursor(pre->document());
        cursor.beginEditBlock();
        cursor.select(QTextCursor::Document);
        cursor.insertText(loaded.text);
        cursor.endEditBlock();
    } else {
        set_editor_text(loaded.text);
    }
    _disk_text = loaded.text;
    _loaded_into_editor(file_name);
    if (!loaded.valid_utf8) {
        // Shown as the reader sees it, but the editor's text is not the file's content: Save
        // asks for another name rather than write it over the file.
        _not_text_file = input_path;
        _score_file.reset();
        _watch_score_file();
        set_status(QStringLiteral("%1 is not valid UTF-8 text: the marked characters stand for "
                                  "bytes it could not read, and Save asks for a new name")
                       .arg(QFileInfo(file_name).fileName()));
    } else {
        set_status(QStringLiteral("Opened %1").arg(file_name));
    }
}

void DovrelApp::_generate() {
    if (_is_batch_running()) return;
    if (!_confirm_unsaved(true)) return;
    _stop_audio();
    const double minutes = thread_random().uniform(2.0, 6.0);
    const std::string song = generate_lofi("Random", "Ambient", minutes);
    set_editor_text(QString::fromStdString(song));
    input_row_->show_generated();
    _shown_file.clear();
    _show_title();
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
        const std::optional<double> loudness = controls_->loudness_target();
        std::string title = song_title();
        // With Live on, a Synthesize fills the live session's cache as it renders.
        std::shared_ptr<LiveSession> live = preview_only ? nullptr : _live;
        shared->_cancel_render.store(false);
        _synth_running = true;
        controls_->cancel_button()->setEnabled(true);
        controls_->cancel_button()->setVisible(true);
        _cancel_key->setEnabled(true);
        _worker_thread = BackgroundThread::start([s = shared, app = this, text = std::move(text),
                                                  preview_only, path = input_path, vintage,
                                                  title = std::move(title), loudness,
                                                  live = std::move(live)]() mutable {
            run(std::move(s), app, std::move(text), preview_only, std::move(path), vintage,
                std::move(title), loudness, std::nullopt, std::move(live));
        }, _thread_failure_shown());
    } catch (...) {
        // No worker runs: nothing else will give the lock back.
        shared->_synth_lock.release();
        _cancel_over();
        _set_controls(true);
        _gen_btn->setEnabled(true);
        throw;
    }
}

void DovrelApp::run(std::shared_ptr<AppShared> s, DovrelApp* app, std::string text,
                    bool preview_only, std::optional<fs::path> input_path, bool vintage,
                    std::string title, std::optional<double> loudness_lufs,
                    std::optional<std::uint64_t> seed, std::shared_ptr<LiveSession> live) {
    try {
        std::optional<std::string> render_text;
        if (!text.empty()) render_text = preview_only ? preview_cut(text) : text;
        // A loaded file is read once, here, so the song carries exactly the score it was
        // rendered from.
        if (!render_text && input_path) render_text = read_text_file(*input_path);
        // A fresh seed for every render, kept with the mix: Live renders the same song again
        // from it and reuses its tracks.
        const std::uint64_t used_seed = seed ? *seed : fresh_seed();
        SeededRandom rng(used_seed);
        const ParsedScore score = load_score(std::nullopt, render_text);
        RenderOptions render_options;
        render_options.vintage = vintage;
        render_options.random = &rng;
        // Cancel is heard at the render's next report of progress (about every percent).
        render_options.progress = [s, shown = _progress_poster(s, app)](std::size_t done,
                                                                  std::size_t total) {
            if (s->_cancel_render.load(std::memory_order_relaxed)) throw RenderCancelled{};
            shown(done, total);
        };
        Mix rendered = live ? live->cache.render(score, render_options)
                            : render_mix(score, render_options);
        if (s->_cancel_render.load()) throw RenderCancelled{};
        // The session goes on from this song (the synthesis lock orders it with live renders).
        if (live) live->seed = used_seed;
        auto mix = std::make_shared<const Mix>(std::move(rendered));
        const auto song_text = std::make_shared<const SongText>(
            SongText{title.empty() ? std::string("Untitled") : title, *render_text});
        // Kept before the export, so a failed export still leaves the new mix to play.
        s->_kept_text.store(song_text);
        s->_kept_origin.store(
            std::make_shared<const KeptOrigin>(KeptOrigin{mix, used_seed, score.bpm}));
        s->_raw_audio.store(mix);
        s->root.post([app] {
            app->_cancel_over();
            app->_encoding_started();
        });

        // A fresh name in the temporary folder; the song appears there only once it is whole,
        // checked and tagged, and never takes a name that exists.
        const fs::path folder = temp_folder();
        SongOptions options;
        options.gains = s->eq->get_gains();
        options.loudness_lufs = loudness_lufs;
        fs::path mp3;
        do {
            mp3 = folder / random_file_name("dovrel_", ".mp3");
        } while (!save_song_as(mix->samples, mix->output_rate, mp3, *song_text, options,
                               Placement::OnlyIfFree)
                      .saved);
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
            app->_cancel_over();
            app->_render_ended();
            app->p_btn->setEnabled(true);
            app->_set_controls(true);
            app->_gen_btn->setEnabled(true);
            app->set_status(HAS_SD() ? QStringLiteral("Done! (real-time EQ)")
                                     : QStringLiteral("Done!"));
        });
    } catch (const RenderCancelled&) {
        // Nothing was kept: the last song, its mix and its files are as they were.
        s->root.post([app] {
            app->_cancel_over();
            app->_render_ended();
            app->_set_controls(true);
            app->_gen_btn->setEnabled(true);
            app->set_status(QStringLiteral("Cancelled: the last song is kept as it was"));
        });
    } catch (const std::exception& e) {
        const QString message = QString::fromUtf8(e.what());
        s->root.post([app, s, message] {
            app->_cancel_over();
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
