// Hearing edits while the song plays.
//
// Live mode: with "Live" on and a stream playing, a pause in typing renders the editor's score
// again on a worker thread. The render reuses the signal of every track that did not change
// (RenderCache; every render of the session draws from a source seeded alike, so an unchanged
// track gets the same seed), and the new mix replaces the playing one at the same position,
// as a batch song does. At most one live render runs: edits made meanwhile make it obsolete,
// so its mix is dropped, and one render of the latest text follows. A score the reader or the
// renderer refuses leaves the old mix playing; the editor marks why, as always.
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
#include <limits>

#include "app/dovrel_app.hpp"
#include "app/file_names.hpp"
#include "app/guarded.hpp"
#include "app/score_file_text.hpp"
#include "common/random.hpp"
#include "synth/render.hpp"
#include "synth/render_cache.hpp"

namespace dovrel {

// The cache and the seed of one live session (from switching Live on).
struct LiveSession {
    RenderCache cache;
    std::uint64_t seed = 0;
};

namespace {

// Time without typing before the score is rendered again.
constexpr int LIVE_PAUSE_MS = 300;

}  // namespace

void DovrelApp::_build_live() {
    _live_timer = new QTimer(root);
    _live_timer->setSingleShot(true);
    _live_timer->setInterval(LIVE_PAUSE_MS);
    QObject::connect(_live_timer, &QTimer::timeout, root,
                     [this] { guarded([this] { _live_render(); }); });
    QCheckBox* live = controls_->live_box();
    const QKeySequence keys(Qt::CTRL | Qt::Key_L);
    live->setToolTip(QStringLiteral("While the song plays, hear each edit a moment after you "
                                    "stop typing (%1)")
                         .arg(keys.toString(QKeySequence::NativeText)));
    auto* shortcut = new QShortcut(keys, root);
    QObject::connect(shortcut, &QShortcut::activated, live, [live] { live->toggle(); });
    QObject::connect(live, &QCheckBox::toggled, root, [this](bool on) {
        // A new session: a fresh seed, and no signals kept from an earlier one.
        if (on) {
            _live = std::make_shared<LiveSession>();
            _live->seed = static_cast<std::uint64_t>(
                thread_random().randint(0, std::numeric_limits<std::int64_t>::max()));
        } else {
            _live = nullptr;
        }
        if (!on) _live_timer->stop();
    });
}

void DovrelApp::_live_edited() {
    shared->_live_generation.fetch_add(1);
    if (_live && _sd_stream && !_is_batch_running()) _live_timer->start();
}

void DovrelApp::_live_render() {
    if (!_live || !_sd_stream || _is_batch_running()) return;
    if (_live_running) {
        _live_again = true;
        return;
    }
    // Synthesize, Preview or Save Song is at work: try again after another pause.
    if (!shared->_synth_lock.try_acquire()) {
        _live_timer->start();
        return;
    }
    _live_running = true;
    _live_again = false;
    ++_live_renders;
    try {
        const std::uint64_t generation = shared->_live_generation.load();
        std::string text = pre->toPlainText().toStdString();
        const bool vintage = resample_var->isChecked();
        std::string title = song_title();
        _worker_thread = BackgroundThread::start([s = shared, app = this, live = _live, generation,
                                                  text = std::move(text), vintage,
                                                  title = std::move(title)] {
            bool swapped = false;
            QString error;
            try {
                const ParsedScore score = load_score(std::nullopt, text);
                SeededRandom rng(live->seed);
                RenderOptions options;
                options.vintage = vintage;
                options.random = &rng;
                auto mix = std::make_shared<const Mix>(live->cache.render(score, options));
                // An edit made meanwhile has made this render obsolete: the next one follows.
                if (s->_live_generation.load() == generation && !s->_closing.load()) {
                    s->_kept_text.store(
                        std::make_shared<const SongText>(SongText{title, text}));
                    s->_raw_audio.store(std::move(mix));
                    swapped = true;
                }
            } catch (const std::exception& e) {
                error = QString::fromUtf8(e.what());
            }
            s->root.post([app, swapped, error] { app->_live_render_ended(swapped, error); });
            s->_synth_lock.release();
        });
    } catch (...) {
        _live_running = false;
        shared->_synth_lock.release();
        throw;
    }
}

void DovrelApp::_live_render_ended(bool swapped, const QString& error) {
    _live_running = false;
    if (swapped) {
        playback_view_->set_mix(_raw_audio());
        controls_->save_song_button()->setEnabled(true);
        set_status(QStringLiteral("Live: playing the edited score"));
    } else if (!error.isEmpty()) {
        set_status(QStringLiteral("Live: still playing the last score that rendered: ") + error);
    }
    if (_live_again) _live_render();
}

}  // namespace dovrel
