// The batch generator: Generate starts a thread that composes, renders and saves songs.
#include "app/dovrel_app.hpp"

namespace dovrel {

void DovrelApp::_toggle_batch() {}

void DovrelApp::_batch_loop(std::shared_ptr<AppShared>, DovrelApp*) {}

}  // namespace dovrel
