#pragma once
// The master bus, in the order a sample passes it:
//   bed      BedStages (tape hiss and crackle), laid down before any track
//   tracks   SidechainDuck: drum tracks key it and are added as they are; every other track is
//            ducked as it is added. Tracks come in pieces as they are rendered, or all at once,
//            whole, when they are at hand already; the sums are the same.
//   mix      MixStages (wow and flutter), over the whole sum
//   last     normalise_to_float: peak 0.95, narrowed to 32-bit float
// A new stage over the bed or the mix is a struct in bus/ (see bus/stage.hpp) and an entry in
// its list below.

#include <cstddef>
#include <span>
#include <vector>

#include "common/random.hpp"
#include "synth/bus/normalise.hpp"
#include "synth/bus/sidechain_duck.hpp"
#include "synth/bus/stage.hpp"
#include "synth/bus/tape_noise.hpp"
#include "synth/bus/wow_flutter.hpp"
#include "synth/track.hpp"

namespace dovrel {

using BedStages = StageChain<TapeNoise>;
using MixStages = StageChain<WowFlutter>;

// The passes of a whole-fed bus kept for a later render of a song as long, which then redoes
// them over the samples its sum changed only (and as far as the mix stages reach from them).
struct BusPasses {
    std::vector<double> sum;    // after every track, before the mix stages
    std::vector<double> mixed;  // after the mix stages
    std::vector<double> peaks;  // normalise's peak of every piece of BUS_RANGE samples of mixed
    std::vector<float> out;     // normalised
    double scale = 1.0;
};

class MasterBus {
  public:
    // How far past its end a track may still be written for (into the ducking counts): before
    // track_end, every earlier track must have passed that many samples further, or ended.
    static constexpr std::size_t TRACK_END_REACH = SidechainDuck::WINDOW;

    // How the tracks reach the bus: piece by piece (add, track_end) or all whole (add_whole).
    enum class Feed { Pieces, Whole };

    // With Feed::Whole, `room`, when it has the capacity, holds the sum (add_whole writes every
    // sample of it).
    MasterBus(const RenderPlan& plan, Random& rng, WorkPool* pool, Feed feed = Feed::Pieces,
              std::vector<double> room = {});

    // The tracks in the order they must reach the bus: the keys (drum tracks) first.
    std::vector<std::size_t> track_order() const;

    // The bed stages over mix samples [begin, end); ranges come in order, before any track
    // reaches them.
    void bed(std::size_t begin, std::size_t end);
    // The next piece of a track, from sample `offset` on (it may be changed).
    void add(std::size_t track, std::size_t offset, std::span<double> x);
    // The track ended at sample `length`.
    void track_end(std::size_t track, std::size_t length);
    // Feed::Whole: the bed stages over `x`, zeros as long as the mix, instead of over the sum.
    void bed_apart(std::span<double> x);
    // Feed::Whole: the sum of `start` and the tracks of track_order() from the `given`-th on,
    // each added as add() would add it, side by side over pieces of the mix. `start` is the bed
    // bed_apart laid (or an equal one) with the first `given` tracks added as this function adds
    // them. `track_signals` holds every track's whole signal, indexed as plan.tracks (the keys are
    // read whatever `given` is). When `copy_at` > `given`, the sum after the first `copy_at` tracks
    // is written to `copy` as well, which may be `start`.
    void add_whole(std::span<const double> start, std::size_t given,
                   std::span<const std::span<const double>> track_signals, std::size_t copy_at = 0,
                   std::span<double> copy = {});
    // add_whole over samples [begin, end) of the sum only, the rest left as the room held it.
    void add_span(std::size_t begin, std::size_t end, std::span<const double> start,
                  std::size_t given, std::span<const std::span<const double>> track_signals,
                  std::size_t copy_at = 0, std::span<double> copy = {});
    // After every track: the mix stages, then normalisation. The sum's memory is handed to
    // `room` when given; `scale` receives normalisation's factor.
    std::vector<float> finish(std::vector<double>* room = nullptr, double* scale = nullptr);
    // finish(), keeping its passes in `kept`. When `kept` holds the passes of a mix as long whose
    // sum equals this one outside [begin, end), they are redone from the sum's changes only
    // (whole when the scale moved, for the output); otherwise over the whole mix. The sum goes
    // to kept.sum. Returns the output, equal to finish()'s.
    std::vector<float> finish_kept(BusPasses& kept, std::size_t begin, std::size_t end);

  private:
    const RenderPlan& plan_;
    BusContext context_;
    bool keyed_ = false;
    std::vector<double> sum_;
    BedStages bed_;
    SidechainDuck duck_;
};

}  // namespace dovrel
