#pragma once
// An edit's windows (PlayheadFirst) handed to a LivePlayer while the whole edited mix renders.
// At the same tempo each window is a patch over the mix playing, heard from the next block. At
// another tempo the mix playing lies elsewhere in time: the first window goes in as a mix of
// the edited song's length, silent but for the window, at the same beat; the windows after it
// patch that mix. The whole mix then replaces either, with whole_ratio(); a newer edit may
// abandon the render of one whose windows are patches only (may_abandon).

#include <memory>

#include "playback/live_player.hpp"
#include "synth/live_edit.hpp"

namespace dovrel {

class WindowHandOver {
  public:
    // `beat_ratio`: bpm of the mix playing / bpm of the edit.
    WindowHandOver(LivePlayer& player, double beat_ratio)
        : player_(player), ratio_(beat_ratio), before_(player.mix()) {}

    void operator()(const MixWindow& window) {
        if (ratio_ != 1.0 && !own_mix_) {
            auto heard = std::make_shared<const Mix>(mix_with_window(nullptr, window, SAMPLE_RATE));
            player_.swap(std::move(heard), ratio_);
            own_mix_ = true;
        } else {
            auto p = std::make_shared<MixPatch>();
            p->base = player_.mix();
            p->start = window.start;
            p->samples = window.samples;
            player_.patch(std::move(p));
        }
        handed_ = true;
    }

    // Whether anything of the edit plays.
    bool handed() const { return handed_; }
    // Whether a newer edit may abandon this edit's render before its whole mix: yes while its
    // windows are patches over the mix playing, since the newer edit's window patches the same
    // mix. Not once its first window went in as a mix of its own (a tempo edit): that mix is
    // silent but for the window, and a newer window would patch that silence until a whole mix
    // lands, so this render goes on and its whole mix replaces it.
    bool may_abandon() const { return !own_mix_; }
    // The beat ratio the whole mix goes in with: 1 once a mix of the edited song plays.
    double whole_ratio() const { return own_mix_ ? 1.0 : ratio_; }
    // A render that failed after its window: the mix that played before goes on, at its beat.
    void undo() {
        if (own_mix_ && before_)
            player_.swap(before_, 1.0 / ratio_);
        else if (handed_)
            player_.patch(nullptr);
    }

  private:
    LivePlayer& player_;
    const double ratio_;
    const std::shared_ptr<const Mix> before_;
    bool own_mix_ = false;
    bool handed_ = false;
};

}  // namespace dovrel
