// synthesize_mix: parse, plan every event's timing, render the tracks (two or more at a time
// on a multi-core machine), and run the master bus.
//
// Tracks reach the bus in a fixed order, drum tracks first, so the sum does not depend on the
// threads; it equals the track-order sum up to the rounding of the additions. Tracks are summed
// piece by piece as they are rendered: no whole track signal is held, only the sum.

#include "synth/mix.hpp"

#include <cstdint>

#include "common/big_buffer.hpp"
#include "synth/master.hpp"
#include "synth/render.hpp"
#include "synth/track.hpp"
#include "synth/work_pool.hpp"

namespace dovrel {

Mix synthesize_mix(const std::optional<std::filesystem::path>& input_path, bool vintage_mode,
                   const std::optional<std::string>& text, Random& rng,
                   const RenderProgress& progress) {
    const ParsedScore score = load_score(input_path, text);
    return render_mix(score, vintage_mode, rng, WorkPool::default_workers(), progress);
}

Mix render_mix(const ParsedScore& score, bool vintage_mode, Random& rng, unsigned workers,
               const RenderProgress& progress) {
    Mix mix;
    mix.rate = vintage_mode ? 22050 : SAMPLE_RATE;
    const RenderPlan plan = plan_render(score, rng);
    ProgressCounter counter(progress, count_events(plan));
    if (plan.max_len == 0) {
        counter.finish();
        return mix;
    }

    std::vector<std::size_t> order;
    bool any_drum = false;
    for (std::size_t i = 0; i < plan.tracks.size(); ++i)
        if (plan.tracks[i].drum_track) order.push_back(i), any_drum = true;
    for (std::size_t i = 0; i < plan.tracks.size(); ++i)
        if (!plan.tracks[i].drum_track) order.push_back(i);

    WorkPool pool(workers);
    std::vector<double> sum = big_vector<double>(plan.max_len);
    std::vector<std::int32_t> hits = big_vector<std::int32_t>(any_drum ? plan.max_len : 0);
    std::vector<HitCounter> counters(any_drum ? plan.tracks.size() : 0);
    stream_tracks(
        plan, order, pool,
        [&](std::size_t index, std::size_t offset, std::span<const double> x) {
            double* s = sum.data() + offset;
            if (plan.tracks[index].drum_track) {
                counters[index].add(x, offset, hits);
                for (std::size_t i = 0; i < x.size(); ++i) s[i] += x[i];
            } else if (any_drum) {
                add_ducked(x, std::span<const std::int32_t>(hits).subspan(offset),
                           std::span<double>(s, x.size()));
            } else {
                for (std::size_t i = 0; i < x.size(); ++i) s[i] += x[i];
            }
        },
        [&](std::size_t index, std::size_t length) {
            if (plan.tracks[index].drum_track) counters[index].finish(length, hits);
        },
        // Hiss and crackle go into the sum first, drawn while the tracks render; added before
        // the tracks instead of after them, the result differs by rounding only. The caller's
        // source is drawn by one thread at a time.
        [&](std::size_t begin, std::size_t end) {
            add_hiss_and_crackle(std::span<double>(sum).subspan(begin, end - begin), rng);
        },
        &counter);
    hits = {};
    counter.finish();

    mix.samples = wow_flutter_normalised(sum, &pool);
    return mix;
}

}  // namespace dovrel
