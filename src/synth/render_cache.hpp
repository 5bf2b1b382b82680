#pragma once
// Renders a score again after an edit, reusing the signal of every track that did not change.
//
// A track's signal (after filter, volume and reverb, before the master bus) is a function of
// exactly these, which together are its key:
//   - its events as read (notes, names, VOL, LPF and REVERB of every event),
//   - the timing the plan gave each event (samples of silence before it and its length, which
//     take in the tempo, the swing of drum events and their humanise draws),
//   - the voice its name selects,
//   - the seed of its own random source, drawn from the render's source in score order.
// Nothing else reaches it: not its position in the score, not the other tracks, not the length
// of the song. Those (drum tracks keying the ducking, the longest track setting the length of
// the bed, wow and flutter and the normalisation) are the master bus's. A key that matches
// therefore gives a signal equal bit for bit to rendering the track again, and the mix equals
// render_mix's for the same random source state.
//
// The bus runs whole unless an edit changed tracks that are not keys, in a song as long, with
// the same bed: then their signals differ from the kept ones over some [a, b) only, every other
// addition to the sum is the one made before, and the bus redoes the sum over [a, b), the mix
// stages as far as they reach from it, the peaks of the pieces those touch and the output there
// (all of it when the peak, and so the scale, moved).
//
// The random source decides what can be reused: every render draws each track's seed and the
// humanise delays of its drum events from it, in score order. Given the same seeded source for
// each render, a track keeps its seed while the tracks before it draw as many values as before
// (their drum events stay as many); adding a drum note to the first track, or reordering
// tracks, moves the seeds of the tracks after it and they are rendered again.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "score/score.hpp"
#include "synth/master.hpp"
#include "synth/mix.hpp"
#include "synth/track.hpp"

namespace dovrel {

class ProgressCounter;
class WorkPool;

// The most memory the kept signals may take, in double precision: when a score's tracks would
// take more, a render keeps none of them (and renders every track each time, as render_mix
// does). As much as the stems of a score may take.
inline constexpr std::uint64_t MAX_CACHED_SIGNAL_BYTES = std::uint64_t{4} << 30;
// The most memory kept for the next render's buffers: the tracks, sum and bed of some eight
// minutes of four tracks, so that a long song does not hold twice its signals between renders.
inline constexpr std::uint64_t MAX_SPARE_BYTES = std::uint64_t{1} << 30;
// The most memory the bus passes kept for the next render may take (its sum and mix in double
// precision and its output in float, 20 bytes a sample): a song of some twenty minutes. After
// an edit of a longer one the bus runs whole again, and the song holds no more than its signals.
inline constexpr std::uint64_t MAX_KEPT_PASSES_BYTES = std::uint64_t{1} << 30;

// The mix of a stretch of the song an edit made, rendered ahead of the whole: samples
// [start, start + samples.size()) of the master bus at `scale`, the last render's
// normalisation (the whole song's peak is known only once the whole is rendered).
struct MixWindow {
    std::size_t start = 0;
    std::vector<float> samples;
    double scale = 1.0;
    std::size_t song_length = 0;        // samples of the whole new mix
    std::vector<std::string> rendered;  // the tracks rendered for it, in score order
};

// Where a window of the edited song begins and how long it is.
struct WindowRequest {
    std::size_t start = 0;   // the earliest sample wanted
    std::size_t length = 0;  // samples wanted (fewer at the end of the song)
    // The start moves on to the first event boundary of a changed track at or after it, where
    // the old and the new notes both begin or end, when one lies within this many samples; a
    // window that goes on from another gives 0 and starts where asked.
    std::size_t snap_within = std::numeric_limits<std::size_t>::max();
};

// Samples a track is rendered before the first sample it is needed for, so that its low-pass
// and reverb, which start silent there, have forgotten the difference from the whole render
// (their memory decays below a millionth of full scale): none for a track without either.
std::size_t fx_warm_up(const TrackPlan& track);

// Not thread-safe: one render at a time. Holds the signals of the last render's tracks only;
// when its source was a SeededRandom, its bed, the sum of the bed and the unchanged tracks its
// bus began with, and its bus passes (the whole sum, the mix after wow and flutter, the peaks and
// the output); and for the next render the memory of the signals it let go (at most as much as
// the signals held, a sum and a bed, and MAX_SPARE_BYTES), since fresh memory is touched page by
// page on first use, which costs more than mixing.
class RenderCache {
  public:
    // render_mix, rendering only the tracks whose key no signal held here matches. Throws
    // dovrel::Error as render_mix does; the signals held stay as they were then.
    Mix render(const ParsedScore& score, const RenderOptions& options = {});

    // The window `request` of the mix render() would make of `score` with `source`, equal to
    // that mix's samples there (to well under -100 dB of full scale once scaled alike), made
    // from the signals held: a track held is read where it lies; a track not held is rendered
    // only around the window, its phases and random draws replayed to an event ahead of it
    // without synthesis and its filter and reverb warmed up from there. Leaves the signals, the
    // bed and `source` as they were (it keeps marks of the track sources it replayed, for the
    // windows after it). None when there is no last render to take the scale from, the
    // last render kept no signals, or the song has no sample at or after the start. Throws
    // dovrel::Error as render() does.
    std::optional<MixWindow> render_window(const ParsedScore& score, const SeededRandom& source,
                                           const WindowRequest& request,
                                           std::optional<unsigned> workers = {}) const;

    // When on, every render leaves spare memory touched for a new signal of each track it
    // holds and for the bus, so that the first edit after a render takes no fresh memory, as
    // the edits after it take none (for live editing; it holds about twice the signals).
    void keep_room_for_edits(bool on) { room_for_edits_ = on; }

    // The factor the last render normalised its mix by, when its signals are held (the scale a
    // window plays at).
    std::optional<double> last_scale() const { return last_scale_; }

    // The names of the tracks the last render rendered, in score order, and the number of
    // tracks it reused.
    const std::vector<std::string>& last_rendered() const { return last_rendered_; }
    std::size_t last_reused() const { return last_reused_; }
    // Samples of the bus's sum the last render computed: the whole song, or after an edit of
    // tracks that are not keys, as many as their signals changed.
    std::size_t last_bus_samples() const { return last_bus_samples_; }
    // Tracks rendered since the cache was made.
    std::uint64_t tracks_rendered() const { return tracks_rendered_; }
    // Bytes of the signals held.
    std::uint64_t held_bytes() const;

    void clear();

  private:
    struct Key {
        Instrument instrument = fallback_instrument();
        std::uint64_t seed = 0;
        std::vector<NoteEvent> events;
        std::vector<EventMarks> marks;
        std::vector<EventPlan> timing;

        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };
    using Signal = std::shared_ptr<std::vector<double>>;

    static Key key_of(const TrackPlan& track);
    // The mix of a plan whose signals are kept: the missing tracks rendered into new signals
    // side by side with the bed, then the bus fed every track whole.
    std::vector<float> mix_whole(const RenderPlan& plan, Random& rng, WorkPool& pool,
                                 std::span<const Key> keys, std::vector<Signal>& kept,
                                 std::vector<std::size_t> missing, ProgressCounter& counter,
                                 std::uint64_t& sum_bytes);
    // The sum of every track over the whole song, from the sum kept of the tracks the bus begins
    // with when it can; keeps that sum for the next render.
    void add_all(MasterBus& bus, std::span<const std::size_t> order, std::span<const Key> keys,
                 const RenderPlan& plan, std::span<const std::size_t> missing, bool same_bed,
                 std::span<const std::span<const double>> whole);
    // An empty buffer with room for n samples, spare memory when some fits.
    std::vector<double> take_room(std::size_t n);
    // A buffer of n samples whose values are unspecified (spare memory keeps what it held).
    std::vector<double> take_room_unset(std::size_t n);
    // Keeps `buffer` for later renders.
    void give_room(std::vector<double>&& buffer);
    // Spares, touched, for a signal as long as each held one (keep_room_for_edits).
    void top_up_spares();
    // Lets go of spare memory beyond the signals held, a sum of `sum_bytes` and a bed as large.
    void trim_spares(std::uint64_t sum_bytes);

    std::unordered_map<Key, Signal, KeyHash> signals_;
    // Per track seed, its source after every 2^20 draws (the first: as seeded), so that a
    // window's track goes on from any draw in at most 2^20 draws; kept across edits, which keep
    // the seeds. Filled by render_window as far as its windows reached.
    static constexpr std::uint64_t DRAW_MARK = std::uint64_t{1} << 20;
    mutable std::unordered_map<std::uint64_t, std::vector<SeededRandom>> draw_marks_;
    std::vector<std::vector<double>> spares_;
    // The last bed drawn from a SeededRandom, with the source as it stood before and after the
    // bed: a render whose source stands where that one stood, for a song as long, lays the same
    // bed and leaves the source where it left it.
    std::optional<SeededRandom> bed_before_, bed_after_;
    std::vector<double> bed_;
    // The source as it stood before every BED_MARK samples of that bed (2^20 draws), so that
    // the bed of a song of another length can go on from any block of it.
    static constexpr std::size_t BED_BLOCK = 2048;
    static constexpr std::size_t BED_MARK = std::size_t{1} << 19;
    std::vector<SeededRandom> bed_marks_;
    // The source as it stands after the bed's first `sample` samples (a whole number of
    // blocks), from the marks.
    SeededRandom bed_source_at(std::size_t sample) const;
    // The bed above with the first prefix_tracks_.size() tracks of the bus's order added.
    struct PrefixTrack {
        Key key;
        bool drum_track = false;
        bool operator==(const PrefixTrack&) const = default;
    };
    std::vector<double> prefix_;
    std::vector<PrefixTrack> prefix_tracks_;
    // The last render's bus passes and every track in its bus's order, when its bed is held: a
    // render of a song as long whose tracks are these, the keys unchanged and the others
    // changed over [a, b) only, redoes the passes over [a, b) (and the mix stages' reach).
    BusPasses passes_;
    std::vector<PrefixTrack> bus_tracks_;
    // The samples [a, b) over which the tracks of `order` differ from bus_tracks_; none when
    // they are other tracks, in other roles, or a key changed.
    std::optional<std::pair<std::size_t, std::size_t>> changed_span(
        std::span<const std::size_t> order, std::span<const Key> keys,
        std::span<const Signal> track_signals, const RenderPlan& plan, WorkPool& pool) const;
    // The last render's normalisation, when its signals are held.
    std::optional<double> last_scale_;
    bool room_for_edits_ = false;
    std::vector<std::string> last_rendered_;
    std::size_t last_reused_ = 0;
    std::size_t last_bus_samples_ = 0;
    std::uint64_t tracks_rendered_ = 0;
};

}  // namespace dovrel
