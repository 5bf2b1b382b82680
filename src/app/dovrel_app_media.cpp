// Seeing the work and keeping it: the progress of a render, the waveform of the kept mix with
// the playhead of live playback, and songs that carry their score, opened like scores.
//
// Threads: the progress callback runs on the renderer's threads and only posts to the UI thread,
// at most once per percent; everything else here runs on the UI thread. The playhead is read
// from an atomic that the audio callback publishes, so the callback neither locks nor allocates
// for it.
#include <QDir>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <atomic>
#include <exception>

#include "app/dovrel_app.hpp"
#include "app/file_names.hpp"
#include "app/guarded.hpp"
#include "app/score_file_text.hpp"
#include "output/song_export.hpp"
#include "output/song_format.hpp"
#include "output/tags.hpp"

namespace dovrel {

namespace fs = std::filesystem;

namespace {

// Percent of a render, 100 for a render of no events.
int percent_of(std::size_t done, std::size_t total) {
    if (total == 0) return 100;
    return static_cast<int>(std::min<std::size_t>(100, done * 100 / total));
}

}  // namespace

void DovrelApp::_build_cancel() {
    QPushButton* cancel = controls_->cancel_button();
    QObject::connect(cancel, &QPushButton::clicked, root,
                     [this] { guarded([this] { cancel_render(); }, _shown_in_status()); });
    _cancel_key = new QShortcut(QKeySequence(Qt::Key_Escape), root);
    _cancel_key->setEnabled(false);  // Escape is the window's only while a render can stop
    QObject::connect(_cancel_key, &QShortcut::activated, root,
                     [this] { guarded([this] { cancel_render(); }, _shown_in_status()); });
}

void DovrelApp::cancel_render() {
    if (!_synth_running) return;
    shared->_cancel_render.store(true);
    controls_->cancel_button()->setEnabled(false);
    set_status(QStringLiteral("Cancelling\u2026"));
}

void DovrelApp::_cancel_over() {
    // Once the mix is kept the encoding runs to its end: a song is whole or absent.
    _synth_running = false;
    controls_->cancel_button()->setVisible(false);
    if (_cancel_key != nullptr) _cancel_key->setEnabled(false);
}

void DovrelApp::_encoding_started() {
    controls_->show_busy(QStringLiteral("Encoding MP3\u2026"));
}

void DovrelApp::_save_song() {
    const std::shared_ptr<const Mix> mix = _raw_audio();
    if (!mix) return;
    if (_is_batch_running()) {
        set_status(QStringLiteral("Stop batch first"));
        return;
    }
    const std::shared_ptr<const SongText> text = shared->_kept_text.load();
    const QString title =
        text && !text->title.empty() ? QString::fromStdString(text->title) : QStringLiteral("Untitled");
    const QString chosen = ask_song_file(QDir(_dialog_folder()).filePath(title + ".mp3"));
    if (chosen.isEmpty()) return;
    // Held while the song is written, so no render or batch starts meanwhile.
    if (!shared->_synth_lock.try_acquire()) {
        set_status(QStringLiteral("Already synthesizing..."));
        return;
    }
    try {
        const fs::path path = path_from(chosen);
        controls_->save_song_button()->setEnabled(false);
        controls_->show_busy(QStringLiteral("Encoding %1\u2026")
                                 .arg(QString::fromUtf8(format_name(format_for_path(path)))));
        set_status(QStringLiteral("Saving %1\u2026").arg(QFileInfo(chosen).fileName()));
        _worker_thread = BackgroundThread::start(
            [s = shared, app = this, mix, text, path, gains = eq->get_gains(),
             loudness = controls_->loudness_target()] {
                save_song_worker(s, app, mix, text, path, gains, loudness);
            },
            _thread_failure_shown());
    } catch (...) {
        shared->_synth_lock.release();
        _render_ended();
        throw;
    }
}

void DovrelApp::save_song_worker(std::shared_ptr<AppShared> s, DovrelApp* app,
                                 std::shared_ptr<const Mix> mix,
                                 std::shared_ptr<const SongText> text, fs::path path,
                                 std::optional<EqGains> gains, std::optional<double> loudness) {
    try {
        const std::optional<SongText> tag = text ? std::optional<SongText>(*text) : std::nullopt;
        SongOptions options;
        options.gains = std::move(gains);
        options.loudness_lufs = loudness;
        save_song_as(mix->samples, mix->output_rate, path, tag, options);
        s->root.post([app, saved = qstring_from(path)] {
            app->_render_ended();
            app->set_status(QStringLiteral("Saved %1").arg(saved));
        });
    } catch (const std::exception& e) {
        s->root.post([app, s, message = QString::fromUtf8(e.what())] {
            app->_render_ended();
            app->show_error(QStringLiteral("Error"), message);
            if (!s->root.is_open()) return;
            app->set_status(QStringLiteral("Error"));
        });
    }
    s->_synth_lock.release();
}

RenderProgress DovrelApp::_progress_poster(std::shared_ptr<AppShared> shared, DovrelApp* app) {
    // A closing window hears nothing more from the batch thread.
    if (!shared->_closing.load()) {
        shared->root.post([app] { app->controls_->show_progress(0); });
    }
    // The last percent posted; the renderer reports in rising order, one call at a time.
    auto last = std::make_shared<std::atomic<int>>(0);
    return [shared = std::move(shared), app, last](std::size_t done, std::size_t total) {
        // A closing window wants no song: the render ends here, and the thread with it.
        if (shared->_closing.load(std::memory_order_relaxed)) throw RenderCancelled{};
        const int percent = percent_of(done, total);
        if (percent <= last->load(std::memory_order_relaxed)) return;
        last->store(percent, std::memory_order_relaxed);
        shared->root.post([app, percent] {
            // Only the render that showed the bar moves it: the end hides it before any later
            // render's first post can arrive.
            if (app->controls_->progress_bar()->isVisible()) app->controls_->show_progress(percent);
        });
    };
}

void DovrelApp::_render_ended() {
    controls_->hide_progress();
    if (playback_view_->waveform()->mix() != _raw_audio()) _play_from = 0;  // a new song
    playback_view_->set_mix(_raw_audio());
    controls_->save_song_button()->setEnabled(_raw_audio() != nullptr);
}

std::string DovrelApp::song_title() const {
    // The file the editor's score came from; none for a composed song or an example's copy.
    if (_shown_file.isEmpty()) return "Untitled";
    const QString base = QFileInfo(_shown_file).completeBaseName();
    return base.isEmpty() ? std::string("Untitled") : base.toStdString();
}

bool DovrelApp::_open_song_file(const QString& file_name) {
    const fs::path path = path_from(file_name);
    const std::optional<std::string> kind = song_file_kind(path);
    if (!kind) return false;
    std::optional<std::string> score;
    try {
        score = read_score_tag(path);
    } catch (const std::exception& e) {
        _cannot_read(e);
        return true;
    }
    const QString name = QFileInfo(file_name).fileName();
    if (!score) {
        const QString message = QStringLiteral("Cannot read file: %1 is %2 that carries no "
                                               "Dovrel score (only songs saved by Dovrel do)")
                                    .arg(name, QString::fromStdString(*kind));
        show_error(QStringLiteral("Error"), message);
        set_status(message);
        return true;
    }
    const QString text =
        editor_text(QByteArrayView(score->data(), static_cast<qsizetype>(score->size()))).text;
    // The song is no score file: nothing may read it as score text (an emptied editor renders
    // nothing rather than the song's bytes) or write score text into it (Save asks for a name).
    input_path.reset();
    input_row_->show_file(file_name);
    set_editor_text(text);
    // The score is safe in its song: replacing it loses nothing until the user types.
    _not_text_file.reset();
    _shown_file = name;
    pre->document()->setModified(false);
    _show_title();
    set_status(QStringLiteral("Opened %1").arg(file_name));
    return true;
}

void DovrelApp::_follow_playhead() {
    playback_view_->follow([this]() -> PlaybackView::Position {
        if (!_sd_stream) return {_raw_audio(), std::nullopt};
        return {_raw_audio(), shared->player.playhead()};
    });
}

}  // namespace dovrel
