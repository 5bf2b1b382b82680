#pragma once
// Rendering whole scores: loading the text, rendering tracks on several threads, stems.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "score/score.hpp"
#include "synth/mix.hpp"
#include "synth/track.hpp"

namespace dovrel {

class WorkPool;

// The score to render: `text` when given (even empty), else the file at `input_path` (read as
// UTF-8). Throws Error(InvalidValue) with NO_TRACKS_MESSAGE when the score has no track (its
// missing_tracks_refusal).
ParsedScore load_score(const std::optional<std::filesystem::path>& input_path,
                       const std::optional<std::string>& text);

// Renders the tracks plan.tracks[order[0]], plan.tracks[order[1]], ... on the pool and hands
// each finished signal to `deliver` in exactly that order, one call at a time, so that the
// result of summing them does not depend on the threads. At most a few finished signals wait
// for their turn at any moment. The first failure stops the rest and is rethrown.
// Signals are allocated with room for `capacity` samples, so that a receiver may lengthen one
// without moving it.
void render_tracks(const RenderPlan& plan, std::span<const std::size_t> order, WorkPool& pool,
                   const std::function<void(std::size_t, std::vector<double>&&)>& deliver,
                   std::size_t capacity = 0);

// Counts rendered events for a RenderProgress, from any number of threads. Each event costs one
// atomic increment; the report itself is made only when the count has passed the next step
// (about 1% of the total), under a lock, with the count read inside the lock, so the reports
// rise strictly from call to call whichever thread makes them.
class ProgressCounter {
  public:
    // `report` may be empty (nothing is counted then) and must outlive the counter.
    ProgressCounter(const RenderProgress& report, std::size_t total);
    ProgressCounter(const ProgressCounter&) = delete;
    ProgressCounter& operator=(const ProgressCounter&) = delete;

    // One more event is rendered (any thread).
    void event_done() {
        if (!active_) return;
        const std::size_t n = done_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n >= next_.load(std::memory_order_relaxed)) report_now();
    }
    // Every event is rendered: reports done == total unless that was the last report already.
    void finish();

  private:
    void report_now();

    const RenderProgress& report_;
    const bool active_;
    const std::size_t total_;
    const std::size_t step_;
    std::atomic<std::size_t> done_{0};
    std::atomic<std::size_t> next_;
    std::mutex mutex_;
    std::size_t reported_ = 0;  // guarded by mutex_
    bool any_report_ = false;   // guarded by mutex_
};

// Events of the plan, for a progress total.
std::size_t count_events(const RenderPlan& plan);

// Renders the tracks plan.tracks[order[0]], plan.tracks[order[1]], ... on the pool and passes
// each on in pieces as it goes: add(track, offset, samples) for consecutive pieces of a track
// (the receiver may change the samples), then finish(track, length). For every sample position
// the pieces arrive in `order` order, and calls for one position never overlap, so `add` may sum
// into a shared buffer without locks and the sum does not depend on the threads. Since `finish`
// may still write for the positions up to `finish_reach` past the track's end, it comes only
// after the earlier tracks have passed them. The first failure stops the rest.
// A `prelude`, when given, goes before the first track: prelude(begin, end) is called for
// consecutive ranges covering [0, plan.max_len), each before any track passes on samples there.
// An `events_done` counter, when given, hears of every event once it is rendered.
void stream_tracks(const RenderPlan& plan, std::span<const std::size_t> order, WorkPool& pool,
                   const std::function<void(std::size_t, std::size_t, std::span<double>)>& add,
                   const std::function<void(std::size_t, std::size_t)>& finish,
                   std::size_t finish_reach,
                   const std::function<void(std::size_t, std::size_t)>& prelude = {},
                   ProgressCounter* events_done = nullptr);

// render_mix's work after the plan (max_len > 0): the tracks streamed onto the master bus on the
// pool, then the finished bus. Draws the bed from `rng`.
std::vector<float> stream_mix(const RenderPlan& plan, Random& rng, WorkPool& pool,
                              ProgressCounter* events_done = nullptr);

// One track's signal after filter, volume and reverb, before the master bus, padded with
// silence to the length of the mix.
struct Stem {
    std::string name;  // the track's name as written
    std::vector<double> samples;
};

// The most memory the stems of one score may take: every track's signal at the length of the
// mix, in double precision. 4 GiB holds the stems of a one-hour song of three tracks
// (3 * 158,760,000 samples * 8 bytes = 3.81 GB), so every song the generator composes can be
// split, its longest included; about what a one-hour mix takes to render (its sum, its
// sidechain counts and its output, some 3 GB). Writing a stem takes a further 8 bytes a sample
// of that one stem.
inline constexpr std::uint64_t MAX_STEMS_BYTES = std::uint64_t{4} << 30;

// Throws Error(Range), naming the tracks, the length and the bytes, when the stems of the plan
// would take more than MAX_STEMS_BYTES. render_stems asks before it renders anything.
void check_stems_memory(const RenderPlan& plan);

// The stems of every track with events, in score order. Given the same random source state,
// they are the signals that synthesize_mix puts on its master bus.
std::vector<Stem> render_stems(const std::optional<std::filesystem::path>& input_path,
                               const std::optional<std::string>& text,
                               Random& rng = thread_random());

// A file name made from a track name: letters (any script), digits, '-', '_' and '.' kept,
// everything else '_', never starting with '.', never empty; ".wav" is not added.
std::string stem_file_stem(std::string_view track_name);

}  // namespace dovrel
