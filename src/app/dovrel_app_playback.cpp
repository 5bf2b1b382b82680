// Playback of the last mix: live through the shared LivePlayer on the window's stream, with the
// equalizer applied hop by hop, or the exported file through the system's player.
//
// Threads: `_play`, `_stop_audio` and `_cleanup_stream` run on the UI thread, the only thread
// that touches `_sd_stream`, `player_process` and the button. `_audio_callback` runs on the
// library's thread and only asks the player for the block; `_playback_finished` only posts.
//
// A failure of the system player is said in the status line with the reason live playback was
// not used first (no audio device), then what the player answered: a player that cannot start
// fails the command, and one that ends with an error is noticed by polling it while it runs.
#include <QFileInfo>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <span>

#include "app/dovrel_app.hpp"
#include "app/file_names.hpp"
#include "common/constants.hpp"
#include "common/error.hpp"

namespace dovrel {

namespace {

const QString PLAY_TEXT = QStringLiteral("Play Audio");

// How often a running system player is asked whether it has ended.
constexpr int PLAYER_POLL_MS = 100;

}  // namespace

// The system player's position cannot be known (the user may pause or close it), so only live
// playback shows a playhead.
void DovrelApp::_hide_playhead() {
    if (playback_view_ == nullptr) return;
    playback_view_->stop_following();
    // A place clicked while nothing plays stays marked: the next Play starts there.
    if (_play_from > 0) playback_view_->show_position(_play_from);
}

void DovrelApp::_stop_audio() {
    // A Play that waits for a live render plays nothing once stopped.
    _live_play_pending = false;
    if (_sd_stream) {
        try {
            _sd_stream->stop();
            _sd_stream->close();
        } catch (...) {
            // A stream that will not stop or close is forgotten all the same.
        }
        _sd_stream.reset();
        if (stat != nullptr) set_status(stat->text());  // no latency to tell any more
    }
    if (player_process) {
        try {
            player_process->terminate(std::chrono::seconds(1));
        } catch (...) {
            // A player that does not end within the wait is forgotten all the same.
        }
        player_process.reset();
    }
    if (_player_timer != nullptr) _player_timer->stop();
    try {
        if (p_btn != nullptr) p_btn->setText(PLAY_TEXT);
    } catch (...) {
    }
    _hide_playhead();
}

bool DovrelApp::_audio_callback(AppShared& shared, float* outdata, std::size_t frames,
                                const void* /*time_info*/, unsigned long /*status*/) {
    // The player pins the kept mix for this block and reads the gains of the moment, without a
    // lock or an allocation; a click on the waveform (a seek) is taken here, at the block's start.
    return shared.player.fill(std::span<float>(outdata, frames));
}

void DovrelApp::_playback_finished(std::shared_ptr<AppShared> shared, DovrelApp* app) {
    shared->root.post([app] {
        // The notification may belong to a stream that Stop has already closed while a newer
        // one plays: only a current stream that has itself finished is cleaned up.
        if (!app->_sd_stream || !app->_sd_stream->has_finished()) return;
        app->_cleanup_stream();
        if (app->p_btn != nullptr) app->p_btn->setText(PLAY_TEXT);
    });
}

void DovrelApp::_cleanup_stream() {
    if (!_sd_stream) return;
    _play_from = 0;
    try {
        _sd_stream->close();
    } catch (...) {
    }
    _sd_stream.reset();
    if (stat != nullptr) set_status(stat->text());
    _hide_playhead();
}

void DovrelApp::_play() {
    if (_sd_stream || _live_play_pending) {
        // The button reads "Stop": it stops, and the next Play starts from the beginning.
        _play_from = 0;
        _stop_audio();
        return;
    }
    _stop_audio();  // ends a system player that may still run

    if (HAS_SD() && shared->_raw_audio.load()) {
        // Live on and the editor holds another score than the kept mix's: it is rendered first
        // (only the tracks that changed), then played.
        if (_live && !_is_batch_running() && _editor_differs_from_kept()) {
            _live_play_pending = true;
            p_btn->setText(QStringLiteral("Stop"));
            set_status(QStringLiteral("Live: rendering the edited score before it plays\u2026"));
            _live_render();
            return;
        }
        _start_stream();
        return;
    }

    const std::shared_ptr<const ExportedFile> last = shared->temp_mp3.load();
    if (!last) return;
    const QString why = _why_system_player();
    // Play again restarts the file: the previous player was ended above.
    try {
        player_process = start_system_player(last->path);
    } catch (const std::exception& e) {
        throw Error(ErrorKind::Other, (why + QStringLiteral(", and the system player could not "
                                                            "play the song: "))
                                              .toStdString() +
                                          e.what());
    }
    QString playing = QStringLiteral("%1: playing %2 in the system player")
                          .arg(why, QFileInfo(qstring_from(last->path)).fileName());
    if (_live && _editor_differs_from_kept())
        playing += QStringLiteral(", as last rendered, without the edits since");
    set_status(playing);
    _watch_player();
}

void DovrelApp::_start_stream() {
    const std::shared_ptr<const Mix> kept = shared->_raw_audio.load();
    if (!kept) return;
    // The place to start from is in the kept mix's own beats, with nothing of an earlier
    // playback in the first frame.
    shared->player.prepare(std::min(_play_from, kept->samples.size()));
    std::shared_ptr<AppShared> sh = shared;
    DovrelApp* app = this;
    _sd_stream = std::make_unique<AudioStream>(
        [sh](std::span<float> block) {
            return _audio_callback(*sh, block.data(), block.size(), nullptr, 0);
        },
        [sh, app] { _playback_finished(sh, app); });
    // A failed start leaves the opened stream current: the next Play closes it.
    _sd_stream->start();
    p_btn->setText(QStringLiteral("Stop"));
    set_status(stat->text());  // the tool tip tells the stream's latency
    _follow_playhead();
}

QString DovrelApp::_stream_latency_text() const {
    if (!_sd_stream) return {};
    return QStringLiteral("Live playback: output latency %1 ms")
        .arg(_sd_stream->output_latency() * 1000.0, 0, 'f', 1);
}

QString DovrelApp::_why_system_player() const {
    if (!HAS_SD()) return QString::fromUtf8(no_live_playback_reason());
    return QStringLiteral("No rendered mix is kept to play live");
}

void DovrelApp::_watch_player() {
    if (!player_process) return;  // the shell's player, which cannot be followed
    if (_player_timer == nullptr) {
        _player_timer = new QTimer(root);
        _player_timer->setInterval(PLAYER_POLL_MS);
        QObject::connect(_player_timer, &QTimer::timeout, root, [this] {
            if (!player_process) {
                _player_timer->stop();
                return;
            }
            if (!player_process->poll()) return;
            _player_timer->stop();
            const std::string failure = player_process->failure();
            if (failure.empty()) return;
            set_status(_why_system_player() +
                       QStringLiteral(", and the system player could not play the song: ") +
                       QString::fromStdString(failure));
        });
    }
    _player_timer->start();
}

void DovrelApp::seek_to(std::size_t sample) {
    const std::shared_ptr<const Mix> mix = _raw_audio();
    if (!mix) return;
    _play_from = std::min(sample, mix->samples.size());
    if (_sd_stream) shared->player.seek(_play_from);
    playback_view_->show_position(_play_from);
}

}  // namespace dovrel
