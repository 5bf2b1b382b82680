// The batch generator: Generate starts a thread that composes, renders and saves numbered songs
// into the output folder until it is stopped or the window closes.
//
// The batch thread never touches widgets: it posts closures to the UI thread, and none once the
// window is closing. It holds the synthesis lock only around the stop test and the render.
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/dovrel_app.hpp"
#include "common/error.hpp"
#include "common/random.hpp"
#include "output/export.hpp"
#include "output/song_files.hpp"
#include "pipeline/batch.hpp"
#include "synth/mix.hpp"

namespace dovrel {

namespace fs = std::filesystem;

void DovrelApp::_toggle_batch() {
    if (_is_batch_running()) {
        shared->_batch_stop.store(true);
        _gen_btn->setText(QStringLiteral("Stopping..."));
        _gen_btn->setEnabled(false);
        return;
    }
    // Every song of the batch replaces the editor's text: typed changes are asked about first.
    if (!_confirm_unsaved(true)) return;
    // A synthesis still holds the lock (its result may already be shown): no batch now.
    if (!shared->_synth_lock.try_acquire()) {
        set_status(QStringLiteral("Wait \u2014 synthesis in progress"));
        return;
    }
    shared->_synth_lock.release();
    shared->_batch_stop.store(false);

    const fs::path& dir = shared->_batch_output_dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        throw Error(ErrorKind::Io, "Cannot create the output folder " + dir.string() + ": " +
                                       (ec ? ec.message() : std::string("a file has its name")));
    }

    shared->_batch_loudness = controls_->loudness_target();
    _batch_failures = 0;
    _batch_last_error.clear();
    _gen_btn->setText(QStringLiteral("Stop"));
    _set_controls(false);
    std::shared_ptr<AppShared> sh = shared;
    DovrelApp* app = this;
    _batch_thread = BackgroundThread::start([sh, app] { _batch_loop(sh, app); },
                                            _thread_failure_shown());
}

void DovrelApp::_batch_loop(std::shared_ptr<AppShared> shared, DovrelApp* app) {
    AppShared& s = *shared;
    // Posts to the window unless it is closing; a closure posted after it has gone is dropped
    // by the poster as well.
    auto post = [&s](std::function<void()> fn) {
        if (!s._closing.load()) s.root.post(std::move(fn));
    };
    auto probe = [&s](AppShared::BatchStage stage, int n, std::string& text) {
        if (s._batch_probe) s._batch_probe(stage, n, text);
    };

    BatchSettings settings;
    settings.dir = s._batch_output_dir;
    settings.loudness_lufs = s._batch_loudness;
    BatchHooks hooks;
    hooks.stop_requested = [&s] { return s._batch_stop.load(); };
    hooks.pass_started = [&](int n) {
        std::string text;
        probe(AppShared::BatchStage::PassStart, n, text);
        if (s._closing.load()) return false;
        post([app, n] { app->_batch_status(QStringLiteral("Generating song %1...").arg(n)); });
        return true;
    };
    hooks.composed = [&](int n, std::string& text) {
        if (s._closing.load()) return false;
        probe(AppShared::BatchStage::Composed, n, text);
        post([app, t = QString::fromStdString(text)] { app->set_editor_text(t); });
        return true;
    };
    // A folder that refuses the claim is reported when the song would be saved.
    hooks.claim_failed = [](int, const std::exception&) { return true; };
    // The lock is held only around the stop test and the render.
    hooks.render_starting = [&s] {
        s._synth_lock.acquire();
        if (s._batch_stop.load() || s._closing.load()) {
            s._synth_lock.release();
            return false;
        }
        return true;
    };
    hooks.rendering = [&](int n, const std::string& text) {
        std::string shown = text;
        probe(AppShared::BatchStage::Rendering, n, shown);
    };
    hooks.progress = [shared, app] { return _progress_poster(shared, app); };
    hooks.render_ended = [&s] { s._synth_lock.release(); };
    hooks.render_failed = [&](int, const std::exception& e) {
        post([app, msg = QString::fromStdString(e.what())] {
            app->_render_ended();
            app->_batch_failed(QStringLiteral("Error: ") + msg);
        });
    };
    // A window closed during the render removed the claim: the song is not saved.
    hooks.rendered = [&s](int) { return !s._closing.load(); };
    hooks.gains = [&s] { return s.eq ? s.eq->get_gains() : std::nullopt; };
    hooks.save_failed = [&](int, const std::exception& e) {
        post([app, msg = QString::fromStdString(e.what())] {
            app->_render_ended();
            app->_batch_failed(QStringLiteral("Export error: ") + msg);
        });
    };
    hooks.saved = [&](BatchSong&& song) {
        const std::string duration = format_duration(song.mix.samples.size(), song.mix.output_rate);
        s._kept_text.store(std::make_shared<const SongText>(
            SongText{song.files.mp3.stem().string(), song.text}));
        s._raw_audio.store(std::make_shared<const Mix>(std::move(song.mix)));
        auto previous = s.temp_mp3.exchange(std::make_shared<const ExportedFile>(
            ExportedFile{song.files.mp3, /*temporary=*/false}));
        // A preview file it replaces can no longer be played or cleaned up at exit.
        if (previous && previous->temporary) {
            std::error_code ignored;
            fs::remove(previous->path, ignored);
        }
        post([app, status = QString::fromStdString(song_saved_status(song.number, duration))] {
            app->_render_ended();
            app->p_btn->setEnabled(true);
            app->_batch_status(status);
        });
    };

    int song_num = 0;
    try {
        run_batch(settings, hooks, song_num);
    } catch (...) {
        // Any other failure ends the batch without a message; the end closure still reports.
    }

    post([app, n = song_num] {
        // The batch is over for the window from here on, even though its thread may take a
        // moment to return: a Generate pressed now starts a new batch instead of asking this
        // one to stop (which would leave the button on "Stopping..." for good).
        app->_batch_thread.reset();
        app->_render_ended();
        app->_gen_btn->setText(QStringLiteral("Generate"));
        app->_gen_btn->setEnabled(true);
        app->_set_controls(true);
        app->_batch_status(QStringLiteral("Batch complete: %1 songs saved").arg(n));
    });
    std::string no_text;
    probe(AppShared::BatchStage::Ended, song_num, no_text);
}

void DovrelApp::_batch_failed(const QString& status) {
    ++_batch_failures;
    _batch_last_error = status;
    _batch_status(status);
}

void DovrelApp::_batch_status(const QString& status) {
    // The next song's status replaces an error at once: the tool tip keeps it readable.
    if (_batch_failures == 0) {
        stat->set_status(status);
        return;
    }
    stat->set_status(status, QStringLiteral("%1\n\nLast error: %2\nSongs that failed: %3")
                                 .arg(status, _batch_last_error)
                                 .arg(_batch_failures));
}

}  // namespace dovrel
