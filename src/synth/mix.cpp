// synthesize_mix: parse, plan every event's timing, render the tracks (two or more at a time
// on a multi-core machine), and run the master bus.
//
// Tracks reach the bus in a fixed order, drum tracks first (they key the ducking), so the sum
// does not depend on the threads; it equals the track-order sum up to the rounding of the
// additions. Tracks are summed piece by piece as they are rendered: no whole track signal is
// held, only the sum.

#include "synth/mix.hpp"

#include "synth/master.hpp"
#include "synth/render.hpp"
#include "synth/track.hpp"
#include "synth/work_pool.hpp"

namespace dovrel {

Mix synthesize_mix(const std::optional<std::filesystem::path>& input_path, bool vintage_mode,
                   const std::optional<std::string>& text, Random& rng,
                   const RenderProgress& progress) {
    const ParsedScore score = load_score(input_path, text);
    RenderOptions options;
    options.vintage = vintage_mode;
    options.progress = progress;
    options.random = &rng;
    return render_mix(score, options);
}

Mix render_mix(const ParsedScore& score, const RenderOptions& options) {
    Random& rng = options.random ? *options.random : thread_random();
    Mix mix;
    mix.output_rate = options.vintage ? 22050 : SAMPLE_RATE;
    const RenderPlan plan = plan_render(score, rng);
    ProgressCounter counter(options.progress, count_events(plan));
    if (plan.max_len > 0) {
        WorkPool pool(options.workers.value_or(WorkPool::default_workers()));
        mix.samples = stream_mix(plan, rng, pool, &counter);
    }
    counter.finish();
    return mix;
}

std::vector<float> stream_mix(const RenderPlan& plan, Random& rng, WorkPool& pool,
                              ProgressCounter* events_done) {
    MasterBus bus(plan, rng, &pool);
    const std::vector<std::size_t> order = bus.track_order();
    stream_tracks(
        plan, order, pool,
        [&](std::size_t index, std::size_t offset, std::span<double> x) {
            bus.add(index, offset, x);
        },
        [&](std::size_t index, std::size_t length) { bus.track_end(index, length); },
        MasterBus::TRACK_END_REACH,
        // The bed goes into the sum first, drawn while the tracks render; laid down before the
        // tracks instead of after them, the result differs by rounding only. The caller's
        // source is drawn by one thread at a time.
        [&](std::size_t begin, std::size_t end) { bus.bed(begin, end); }, events_done);
    return bus.finish();
}

}  // namespace dovrel
