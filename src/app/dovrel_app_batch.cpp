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
#include "generator/lofi.hpp"
#include "output/export.hpp"
#include "output/pending_file.hpp"
#include "output/song_files.hpp"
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

    _gen_btn->setText(QStringLiteral("Stop"));
    _set_controls(false);
    std::shared_ptr<AppShared> sh = shared;
    DovrelApp* app = this;
    _batch_thread = BackgroundThread::start([sh, app] { _batch_loop(sh, app); });
}

void DovrelApp::_batch_loop(std::shared_ptr<AppShared> shared, DovrelApp* app) {
    AppShared& s = *shared;
    const fs::path dir = s._batch_output_dir;
    // Posts to the window unless it is closing; a closure posted after it has gone is dropped
    // by the poster as well.
    auto post = [&s](std::function<void()> fn) {
        if (!s._closing.load()) s.root.post(std::move(fn));
    };
    auto probe = [&s](AppShared::BatchStage stage, int n, std::string& text) {
        if (s._batch_probe) s._batch_probe(stage, n, text);
    };

    int song_num = count_songs(dir);
    // What batches killed outright left here long ago.
    remove_stale_pending_files(dir);
    try {
        while (!s._batch_stop.load()) {
            // Counting can land on a number whose files exist (songs deleted or moved, other
            // names matching, another window or `dovrel-tool batch` writing here): the number
            // shown is the next free one, and the song takes the first number it can claim from
            // there once it is composed, so no song is ever overwritten.
            song_num = next_free_song(dir, song_num + 1);
            Random& rng = thread_random();
            const std::string_view style = STYLE_NAMES[rng.choice_index(STYLE_NAMES.size())];
            const double minutes = rng.uniform(2.0, 6.0);
            std::string text;
            probe(AppShared::BatchStage::PassStart, song_num, text);
            if (s._closing.load()) break;
            post([app, n = song_num] {
                app->set_status(QStringLiteral("Generating song %1...").arg(n));
            });

            text = generate_lofi("Random", style, minutes);
            if (s._closing.load()) break;
            probe(AppShared::BatchStage::Composed, song_num, text);
            post([app, t = QString::fromStdString(text)] { app->set_editor_text(t); });

            // The number is claimed with the whole score: its score file is never seen empty,
            // and the claim is given up again (the file removed) when the song is not saved. A
            // folder that refuses the claim is reported when the song would be saved.
            SongClaim claim;
            std::string claim_error;
            try {
                claim = claim_song(dir, song_num, text);
                song_num = claim.number();
            } catch (const std::exception& e) {
                claim_error = e.what();
            }

            s._synth_lock.acquire();
            Mix mix;
            try {
                if (s._batch_stop.load() || s._closing.load()) {
                    s._synth_lock.release();
                    break;
                }
                probe(AppShared::BatchStage::Rendering, song_num, text);
                mix = synthesize_mix(std::nullopt, false, text, thread_random(),
                                     _progress_poster(shared, app));
            } catch (const std::exception& e) {
                s._synth_lock.release();
                post([app, msg = QString::fromStdString(e.what())] {
                    app->_render_ended();
                    app->set_status(QStringLiteral("Error: ") + msg);
                });
                continue;
            } catch (...) {
                s._synth_lock.release();
                throw;
            }
            s._synth_lock.release();
            // A window closed during the render removed the claim: the song is not saved.
            if (s._closing.load()) break;

            const std::string duration = format_duration(mix.samples.size(), mix.rate);
            SavedSong saved;
            try {
                if (!claim.held()) throw Error(ErrorKind::Io, claim_error);
                const std::optional<EqGains> gains = s.eq ? s.eq->get_gains() : std::nullopt;
                saved = save_song(claim, mix.samples, mix.rate, gains);
            } catch (const std::exception& e) {
                post([app, msg = QString::fromStdString(e.what())] {
                    app->_render_ended();
                    app->set_status(QStringLiteral("Export error: ") + msg);
                });
                continue;
            }

            s._raw_audio.store(std::make_shared<const Mix>(std::move(mix)));
            auto previous = s.temp_mp3.exchange(
                std::make_shared<const ExportedFile>(ExportedFile{saved.mp3, /*temporary=*/false}));
            // A preview file it replaces can no longer be played or cleaned up at exit.
            if (previous && previous->temporary) {
                std::error_code ignored;
                fs::remove(previous->path, ignored);
            }
            post([app, status = QString::fromStdString(song_saved_status(song_num, duration))] {
                app->_render_ended();
                app->p_btn->setEnabled(true);
                app->set_status(status);
            });
        }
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
        app->set_status(QStringLiteral("Batch complete: %1 songs saved").arg(n));
    });
    std::string no_text;
    probe(AppShared::BatchStage::Ended, song_num, no_text);
}

}  // namespace dovrel
