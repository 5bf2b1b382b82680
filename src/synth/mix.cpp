// synthesize_mix: parse, plan every event's timing, render the tracks (two or more at a time
// on a multi-core machine), and run the master bus.
//
// Tracks reach the bus in a fixed order, drum tracks first, so the sum does not depend on the
// threads; it equals the track-order sum up to the rounding of the additions. Only the
// signals in flight are held, not every track at once.

#include "synth/mix.hpp"

#include <cstdint>

#include "synth/big_buffer.hpp"
#include "synth/master.hpp"
#include "synth/render.hpp"
#include "synth/track.hpp"
#include "synth/work_pool.hpp"

namespace dovrel {

Mix synthesize_mix(const std::optional<std::filesystem::path>& input_path, bool vintage_mode,
                   const std::optional<std::string>& text, Random& rng) {
    const ParsedScore score = load_score(input_path, text);
    return render_mix(score, vintage_mode, rng, WorkPool::default_workers());
}

Mix render_mix(const ParsedScore& score, bool vintage_mode, Random& rng, unsigned workers) {
    Mix mix;
    mix.rate = vintage_mode ? 22050 : SAMPLE_RATE;
    const RenderPlan plan = plan_render(score, rng);
    if (plan.max_len == 0) return mix;

    std::vector<std::size_t> order;
    bool any_drum = false;
    for (std::size_t i = 0; i < plan.tracks.size(); ++i)
        if (plan.tracks[i].drum_track) order.push_back(i), any_drum = true;
    for (std::size_t i = 0; i < plan.tracks.size(); ++i)
        if (!plan.tracks[i].drum_track) order.push_back(i);

    WorkPool pool(workers);
    // The first track to arrive becomes the sum (0 + x is x), which spares a whole-song buffer.
    std::vector<double> sum;
    std::vector<std::int32_t> hits = big_zeroed<std::int32_t>(any_drum ? plan.max_len : 0);
    render_tracks(
        plan, order, pool,
        [&](std::size_t index, std::vector<double>&& signal) {
            const bool drum = plan.tracks[index].drum_track;
            if (drum) add_hit_counts(signal, hits);
            if (sum.empty()) {
                sum = std::move(signal);
                sum.resize(plan.max_len, 0.0);  // within the capacity reserved for it
            } else if (drum || !any_drum) {
                for (std::size_t i = 0; i < signal.size(); ++i) sum[i] += signal[i];
            } else {
                add_ducked(signal, hits, sum);
            }
        },
        plan.max_len);
    hits = {};

    add_hiss_and_crackle(sum, rng);
    mix.samples = wow_flutter_normalised(sum, &pool);
    return mix;
}

}  // namespace dovrel
