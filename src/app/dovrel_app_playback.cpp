// Playback of the last mix: live through the audio-output library with the equalizer applied
// block by block, or the exported file through the system's player.
//
// Threads: `_play`, `_stop_audio` and `_cleanup_stream` run on the UI thread, the only thread
// that touches `_sd_stream`, `player_process` and the button. `_audio_callback` runs on the
// library's thread and touches only the shared state; `_playback_finished` only posts.
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <span>

#include "app/dovrel_app.hpp"
#include "common/constants.hpp"
#include "output/playback_block.hpp"

namespace dovrel {

namespace {

const QString PLAY_TEXT = QStringLiteral("Play Audio");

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
    if (_sd_stream) {
        try {
            _sd_stream->stop();
            _sd_stream->close();
        } catch (...) {
            // A stream that will not stop or close is forgotten all the same.
        }
        _sd_stream.reset();
    }
    if (player_process) {
        try {
            player_process->terminate(std::chrono::seconds(1));
        } catch (...) {
            // A player that does not end within the wait is forgotten all the same.
        }
        player_process.reset();
    }
    try {
        if (p_btn != nullptr) p_btn->setText(PLAY_TEXT);
    } catch (...) {
    }
    _hide_playhead();
}

bool DovrelApp::_audio_callback(AppShared& shared, float* outdata, std::size_t frames,
                                const void* /*time_info*/, unsigned long /*status*/) {
    // The mix and the gains are read once for this block, without a lock or an allocation. The
    // pin keeps the mix valid to the end of the block even when the batch generator replaces it
    // meanwhile; the replacing thread waits for the pin to end and releases the old mix itself.
    const RealtimeSlot<Mix>::Pin mix(shared._raw_audio);
    const EqSnapshot gains = shared.eq ? shared.eq->snapshot() : EqSnapshot{false, {}};
    // A click on the waveform moves playback: the next frame starts there, with no tail of the
    // frame before it.
    const std::size_t seek = shared._seek_request.exchange(AppShared::NO_SEEK,
                                                           std::memory_order_relaxed);
    if (seek != AppShared::NO_SEEK) {
        shared._play_pos = seek;
        std::fill(shared._ola_tail.begin(), shared._ola_tail.end(), 0.0f);
    }
    // The block written now starts here; the window's playhead follows it.
    shared._playhead.store(shared._play_pos, std::memory_order_relaxed);
    return fill_playback_block(std::span<float>(outdata, frames),
                               mix.get() ? &mix.get()->samples : nullptr, shared._play_pos,
                               shared._ola_tail, shared._hann, gains.in_force(), shared._scratch);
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
    _hide_playhead();
}

void DovrelApp::_play() {
    if (_sd_stream) {
        // The button reads "Stop": it stops, and the next Play starts from the beginning.
        _play_from = 0;
        _stop_audio();
        return;
    }
    _stop_audio();  // ends a system player that may still run

    if (HAS_SD() && shared->_raw_audio.load()) {
        const std::size_t from = std::min(_play_from, shared->_raw_audio.load()->samples.size());
        shared->_seek_request.store(AppShared::NO_SEEK);
        shared->_play_pos = from;
        shared->_playhead.store(from);
        shared->_ola_tail.assign(PLAYBACK_CHUNK, 0.0f);
        if (shared->_hann.size() != PLAYBACK_FRAME) shared->_hann = periodic_hann();
        // The callback never plans: its transforms exist before the stream starts.
        if (shared->_scratch.eq.size() != PLAYBACK_FRAME) {
            shared->_scratch.eq = FrameEqualizer(PLAYBACK_FRAME);
        }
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
        _follow_playhead();
        return;
    }

    const std::shared_ptr<const ExportedFile> last = shared->temp_mp3.load();
    if (!last) return;
    // Play again restarts the file: the previous player was ended above.
    player_process = start_system_player(last->path);
}

void DovrelApp::seek_to(std::size_t sample) {
    const std::shared_ptr<const Mix> mix = _raw_audio();
    if (!mix) return;
    _play_from = std::min(sample, mix->samples.size());
    if (_sd_stream) shared->_seek_request.store(_play_from);
    playback_view_->show_position(_play_from);
}

}  // namespace dovrel
