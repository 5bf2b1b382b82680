// Playback of the last mix: live through the audio-output library, or the exported file
// through the system's player.
#include "app/dovrel_app.hpp"

namespace dovrel {

void DovrelApp::_stop_audio() {}

bool DovrelApp::_audio_callback(AppShared&, float*, std::size_t, const void*, unsigned long) {
    return true;
}

void DovrelApp::_playback_finished(std::shared_ptr<AppShared>, DovrelApp*) {}

void DovrelApp::_cleanup_stream() {}

void DovrelApp::_play() {}

}  // namespace dovrel
