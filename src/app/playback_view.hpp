#pragma once
// The waveform panel: the kept mix drawn as a waveform, the playhead of live playback and a time
// readout (position / length). While it follows playback it asks for the position about 30
// times a second; the answer comes from an atomic that the audio callback publishes, so the
// callback neither locks nor allocates for it.

#include <QWidget>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "app/waveform_view.hpp"

class QLabel;
class QTimer;

namespace dovrel {

class PlaybackView : public QWidget {
  public:
    // About 30 playhead updates a second while a stream plays.
    static constexpr int PLAYHEAD_INTERVAL_MS = 33;

    explicit PlaybackView(QWidget* parent = nullptr);

    WaveformView* waveform() const { return wave_; }
    QLabel* time_label() const { return time_; }

    // Shows `mix` (null: nothing) and its length.
    void set_mix(std::shared_ptr<const Mix> mix);

    // Where playback is: the mix it plays (a song saved meanwhile plays on from the same
    // position in its own mix) and the sample reached, or no sample once playback has ended.
    struct Position {
        std::shared_ptr<const Mix> mix;
        std::optional<std::size_t> sample;
    };
    // Follows playback from its start until `where` reports no sample; that hides the playhead.
    void follow(std::function<Position()> where);
    void stop_following();
    // Shows the playhead at `sample` without following playback (where the next Play starts).
    void show_position(std::size_t sample);
    bool is_following() const;

  private:
    void poll();
    void show_time();

    WaveformView* wave_ = nullptr;
    QLabel* time_ = nullptr;
    QTimer* timer_ = nullptr;
    std::function<Position()> where_;
};

// "m:ss" for a number of samples at `rate`, rounded down to the second.
QString clock_text(std::size_t samples, int rate);

}  // namespace dovrel
