// Hearing edits while the song plays.
//
// Live mode: with "Live" on and a stream playing, a pause in typing renders the editor's score
// again on a worker thread. The render reuses the signal of every track that did not change
// (RenderCache; every render of the session draws from a source seeded alike, so an unchanged
// track gets the same seed), and the new mix replaces the playing one at the same beat: at the
// same place when the tempo stayed, else at the place scaled by old over new tempo. Before the
// whole mix, a window of it from just ahead of the playhead is rendered and played as a patch
// over the mix playing (PlayheadFirst, WindowHandOver), so the edit is heard while the rest
// renders. At most one
// live render runs: edits made meanwhile make it obsolete, so its mix is dropped, and one render
// of the latest text follows. A score the reader or the renderer refuses leaves the old mix
// playing; the editor marks why, as always.
//
// The session starts from the kept song: switching Live on after a Synthesize takes that
// render's seed and renders the kept score once into the cache (the mix it makes is the kept
// one, sample for sample), so the first edit renders only the tracks it changed; a Synthesize
// while Live is on renders through the cache itself. Play with Live on renders the editor's
// score first when it is not the one the kept mix was made from, then plays it.
//
// Threads: the live render holds the synthesis lock, so it never overlaps Synthesize, Preview,
// Save Song or a batch, and it alone uses the session's cache. It replaces the kept mix from its
// own thread (the replacement waits for a block that still reads the old mix) and posts the
// rest to the UI thread.

#include <QCheckBox>
#include <QKeySequence>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/dovrel_app.hpp"
#include "app/file_names.hpp"
#include "app/guarded.hpp"
#include "app/live_session.hpp"
#include "app/score_file_text.hpp"
#include "common/random.hpp"
#include "playback/window_patch.hpp"
#include "synth/live_edit.hpp"
#include "synth/render.hpp"
#include "synth/render_cache.hpp"

namespace dovrel {

namespace {

// Time without typing before the score is rendered again.
constexpr int LIVE_PAUSE_MS = 120;

}  // namespace

void DovrelApp::_build_live() {
    _live_timer = new QTimer(root);
    _live_timer->setSingleShot(true);
    _live_timer->setInterval(LIVE_PAUSE_MS);
    QObject::connect(_live_timer, &QTimer::timeout, root,
                     [this] { guarded([this] { _live_render(); }, _shown_in_status()); });
    QCheckBox* live = controls_->live_box();
    const QKeySequence keys(Qt::CTRL | Qt::Key_L);
    live->setToolTip(QStringLiteral("While the song plays, hear each edit a moment after you "
                                    "stop typing (%1)")
                         .arg(keys.toString(QKeySequence::NativeText)));
    auto* shortcut = new QShortcut(keys, root);
    QObject::connect(shortcut, &QShortcut::activated, live, [live] { live->toggle(); });
    QObject::connect(live, &QCheckBox::toggled, root, [this](bool on) {
        guarded([this, on] {
            if (!on) {
                _live = nullptr;
                _live_timer->stop();
                return;
            }
            // A new session. It goes on from the kept song when a render of this window made
            // it: same seed, and its tracks rendered once into the cache now, so that the first
            // edit renders only what it changed. Otherwise a fresh seed and an empty cache.
            _live = std::make_shared<LiveSession>();
            _live->seed = fresh_seed();
            const std::shared_ptr<const KeptOrigin> origin = shared->origin_of(_raw_audio());
            const std::shared_ptr<const SongText> kept = shared->_kept_text.load();
            if (!origin || !kept) return;
            _live->seed = origin->seed;
            if (!HAS_SD()) return;  // nothing plays live: edits are heard after Synthesize
            if (_live_running || _is_batch_running() || !shared->_synth_lock.try_acquire()) return;
            _start_live_worker(kept->score, true);
        }, _shown_in_status());
    });
}

bool DovrelApp::live_render_waiting() const {
    return _live_timer != nullptr && _live_timer->isActive();
}

void DovrelApp::_live_edited() {
    shared->_live_generation.fetch_add(1);
    if (_live && _sd_stream && !_is_batch_running()) _live_timer->start();
}

void DovrelApp::_live_render() {
    if (!_live || _is_batch_running() || (!_sd_stream && !_live_play_pending)) {
        if (_live_play_pending) _play_after_live(false, {});
        return;
    }
    if (_live_running) {
        _live_again = true;
        return;
    }
    // Play waits for this render: once the editor holds the kept score again, nothing is left
    // to render.
    if (!_sd_stream && !_editor_differs_from_kept()) {
        _play_after_live(false, {});
        return;
    }
    // Synthesize, Preview or Save Song is at work: try again after another pause.
    if (!shared->_synth_lock.try_acquire()) {
        _live_timer->start();
        return;
    }
    _start_live_worker(pre->toPlainText().toStdString(), false);
}

void DovrelApp::_start_live_worker(std::string text, bool warm) {
    _live_running = true;
    _live_again = false;
    if (!warm) ++_live_renders;
    try {
        const std::uint64_t generation = shared->_live_generation.load();
        const bool vintage = resample_var->isChecked();
        const bool playing = _sd_stream != nullptr;
        std::string title = song_title();
        _worker_thread = BackgroundThread::start([s = shared, app = this, live = _live, generation,
                                                  text = std::move(text), vintage, warm, playing,
                                                  title = std::move(title)] {
            bool swapped = false;
            double ratio = 1.0;
            QString error;
            std::optional<WindowHandOver> windows;
            try {
                const ParsedScore score = load_score(std::nullopt, text);
                // A new tempo goes on from the same beat of the song.
                const std::shared_ptr<const KeptOrigin> before = s->origin_of(s->_raw_audio.load());
                if (before && before->bpm > 0 && score.bpm > 0)
                    ratio = static_cast<double>(before->bpm) / score.bpm;
                auto obsolete = [&s, generation, warm] {
                    return s->_closing.load(std::memory_order_relaxed) ||
                           (!warm &&
                            s->_live_generation.load(std::memory_order_relaxed) != generation);
                };
                // While the song plays, the edit is heard first from just ahead of the playhead
                // (WindowHandOver) while the whole mix renders. A newer edit abandons the render
                // at its next segment, unless its window went in as a mix of its own (a tempo
                // edit): that render is finished whatever comes, so that a whole mix replaces it.
                auto must_finish = [&windows] { return windows && !windows->may_abandon(); };
                EditPlayback playback;
                if (playing && !warm) {
                    windows.emplace(s->player, ratio);
                    playback.playhead = [&s, ratio] {
                        return std::optional<std::size_t>(static_cast<std::size_t>(std::llround(
                            static_cast<double>(s->player.position()) * ratio)));
                    };
                    playback.ahead = [&windows](const MixWindow& window) { (*windows)(window); };
                    playback.obsolete = [&] { return !must_finish() && obsolete(); };
                }
                RenderOptions options;
                options.vintage = vintage;
                // A newer edit or a closing window makes this render pointless: it ends at its
                // next event, and the cache keeps what it held.
                options.progress = [&](std::size_t, std::size_t) {
                    if (!must_finish() && obsolete()) throw RenderCancelled{};
                };
                std::optional<Mix> rendered =
                    live->edits.render(live->cache, score, live->seed, options, playback);
                if (!rendered) throw RenderCancelled{};
                auto mix = std::make_shared<const Mix>(std::move(*rendered));
                // An edit made meanwhile has made this render obsolete: the next one follows.
                if (!warm && !s->_closing.load() && (must_finish() || !obsolete())) {
                    // A window's mix already went on from the same beat.
                    if (windows) ratio = windows->whole_ratio();
                    s->_kept_text.store(
                        std::make_shared<const SongText>(SongText{title, text}));
                    s->_kept_origin.store(std::make_shared<const KeptOrigin>(
                        KeptOrigin{mix, live->seed, score.bpm}));
                    s->_raw_audio.store(std::move(mix), ratio);
                    swapped = true;
                }
            } catch (const RenderCancelled&) {
                // Obsolete: the render of the newer edit follows; nothing to say.
            } catch (const std::exception& e) {
                // The kept song that no longer renders (a warm render) is not the user's edit.
                if (!warm) error = QString::fromUtf8(e.what());
                // The song playing before the window goes on, at its own beat.
                if (windows) windows->undo();
            }
            s->root.post([app, swapped, error, ratio] {
                app->_live_render_ended(swapped, error, ratio);
            });
            s->_synth_lock.release();
        }, _thread_failure_shown());
    } catch (...) {
        _live_running = false;
        shared->_synth_lock.release();
        throw;
    }
}

void DovrelApp::_live_render_ended(bool swapped, const QString& error, double beat_ratio) {
    _live_running = false;
    if (swapped) {
        playback_view_->set_mix(_raw_audio());
        controls_->save_song_button()->setEnabled(true);
        // The next Play starts at the beat marked, in the new tempo.
        if (!_sd_stream)
            _play_from = std::min(
                static_cast<std::size_t>(std::llround(static_cast<double>(_play_from) * beat_ratio)),
                _raw_audio()->samples.size());
        set_status(_sd_stream || _live_play_pending
                       ? QStringLiteral("Live: playing the edited score")
                       : QStringLiteral("Live: the edited score is rendered"));
    } else if (!error.isEmpty()) {
        set_status(QStringLiteral("Live: still playing the last score that rendered: ") + error);
    }
    if (_live_again || (_live_play_pending && !swapped && error.isEmpty())) {
        // Edits came meanwhile: render the latest text (for a waiting Play, too).
        _live_render();
        return;
    }
    if (_live_play_pending) _play_after_live(swapped, error);
}

bool DovrelApp::_editor_differs_from_kept() const {
    const QString editor = pre->toPlainText().trimmed();
    // An empty editor renders the loaded file, which Live does not follow.
    if (editor.isEmpty()) return false;
    const std::shared_ptr<const SongText> kept = shared->_kept_text.load();
    return !kept || QString::fromStdString(kept->score).trimmed() != editor;
}

void DovrelApp::_play_after_live(bool swapped, const QString& error) {
    _live_play_pending = false;
    if (!error.isEmpty()) {
        set_status(QStringLiteral("Live: the edited score does not render, so the last score "
                                  "that rendered plays: ") +
                   error);
    } else if (!swapped && _editor_differs_from_kept()) {
        set_status(QStringLiteral("Live: playing the last score that rendered, without the "
                                  "edits since"));
    }
    try {
        _start_stream();
    } catch (const std::exception& e) {
        set_status(QString::fromUtf8(e.what()));
        p_btn->setText(QStringLiteral("Play Audio"));
    }
}

std::vector<std::string> DovrelApp::live_rendered_tracks() const {
    // A Synthesize with Live on renders through the same cache.
    if (!_live || _live_running || (_worker_thread && _worker_thread->alive())) return {};
    return _live->cache.last_rendered();
}

}  // namespace dovrel
