// RenderCache::render_window: a stretch of the mix an edit made, before the whole of it.
//
// Why the window equals the whole render there: a track held is the same signal; a track not
// held is rendered from an event some way ahead of the window, with its phases and its random
// source brought to that event by replaying every earlier event without synthesis (the same
// phase sums, the same number of draws), so its voices are the whole render's sample for
// sample; only its low-pass and reverb start silent there, and they are given the warm-up in
// which their memory fades below a millionth. The bus is then the whole render's arithmetic over
// the window: the bed's draws of those blocks, the tracks added in the bus's order with the
// ducking counted from the drum tracks' last 0.1 s, wow and flutter reading around each
// sample, and the last render's normalisation.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "score/timing.hpp"
#include "synth/bus/sidechain_duck.hpp"
#include "synth/bus/tape_noise.hpp"
#include "synth/bus/wow_flutter.hpp"
#include "synth/master.hpp"
#include "synth/render_cache.hpp"
#include "synth/slow_sine.hpp"
#include "synth/voice.hpp"
#include "synth/work_pool.hpp"

namespace dovrel {

namespace {

// What the filter's and reverb's memory may still add, as a share of full scale.
constexpr double FORGOTTEN = 1e-6;

// Where each event of the track begins, and the track's length last.
std::vector<std::size_t> event_starts(const TrackPlan& tp) {
    std::vector<std::size_t> starts;
    starts.reserve(tp.events.size() + 1);
    std::size_t at = 0;
    for (const EventPlan& ep : tp.events) {
        starts.push_back(at);
        at += static_cast<std::size_t>(ep.delay < 0 ? -ep.delay : ep.delay) + ep.num_samples +
              ep.silent;
    }
    starts.push_back(at);
    return starts;
}

// Steps of a memory scaled by `factor` each step until `from` has become FORGOTTEN.
double steps_to_forget(double factor, double from) {
    if (from <= FORGOTTEN) return 0.0;
    if (factor <= 0.0) return 1.0;
    return std::ceil(std::log(FORGOTTEN / from) / std::log(factor));
}

}  // namespace

std::size_t fx_warm_up(const TrackPlan& track) {
    double alpha = LPF_MAX;
    double rev = 0.0;
    double gain = 1.0;
    const Track& t = *track.track;
    for (std::size_t i = 0; i < t.events.size(); ++i) {
        const NoteEvent& ev = t.events[i];
        alpha = std::min(alpha, std::clamp(ev.lpf, LPF_MIN, LPF_MAX));
        rev = std::max(rev, std::fabs(ev.rev_amt));
        gain = std::max(gain, std::fabs(ev.vol * event_gain(t.marks_of(i))));
    }
    constexpr std::size_t NEVER = std::numeric_limits<std::size_t>::max();
    double samples = 0.0;
    // The low-pass holds the last input, at most about the voice's full scale, times the gain
    // after it.
    if (alpha < LPF_MAX) samples += steps_to_forget(1.0 - alpha, gain);
    if (rev > 0.0) {
        // The delay line holds at most dry / (1 - loop); the output reads it at `rev`.
        const double loop = rev * REVERB_FEEDBACK;
        if (loop >= 1.0) return NEVER;
        const double held = rev * gain / (1.0 - loop);
        samples += (steps_to_forget(loop, held) + 1.0) * static_cast<double>(REVERB_DELAY);
    }
    return samples >= static_cast<double>(NEVER) ? NEVER : static_cast<std::size_t>(samples);
}

std::optional<MixWindow> RenderCache::render_window(const ParsedScore& score,
                                                    const SeededRandom& source,
                                                    const WindowRequest& request,
                                                    std::optional<unsigned> workers) const {
    if (!last_scale_ || request.length == 0) return std::nullopt;
    SeededRandom rng = source;
    const RenderPlan plan = plan_render(score, rng);
    const std::size_t n = plan.max_len;
    if (request.start >= n) return std::nullopt;
    const std::size_t tracks = plan.tracks.size();

    // The tracks held, and where the others begin to differ from a track held with their seed.
    std::vector<const std::vector<double>*> held(tracks, nullptr);
    std::vector<std::size_t> changed;
    std::vector<std::vector<std::size_t>> starts(tracks);
    for (std::size_t i = 0; i < tracks; ++i) {
        if (const auto it = signals_.find(key_of(plan.tracks[i])); it != signals_.end()) {
            held[i] = it->second.get();
        } else {
            changed.push_back(i);
            starts[i] = event_starts(plan.tracks[i]);
        }
    }

    std::size_t start = request.start;
    if (request.snap_within > 0 && !changed.empty()) {
        std::size_t boundary = std::numeric_limits<std::size_t>::max();
        for (std::size_t i : changed) {
            const auto it = std::lower_bound(starts[i].begin(), starts[i].end(), request.start);
            if (it != starts[i].end()) boundary = std::min(boundary, *it);
        }
        if (boundary - request.start <= request.snap_within) start = boundary;
        if (start >= n) return std::nullopt;
    }
    const std::size_t length = std::min(request.length, n - start);
    // Wow and flutter read REACH samples either side; the ducking counts the drums' last WINDOW.
    const std::size_t sum_begin = start - std::min(start, WowFlutter::REACH);
    const std::size_t sum_end = std::min(n, start + length + WowFlutter::REACH);
    const std::size_t from = sum_begin - std::min(sum_begin, SidechainDuck::WINDOW);

    // Each track over [from, sum_end), silent past its end.
    std::vector<std::span<const double>> part(tracks);
    for (std::size_t i = 0; i < tracks; ++i)
        if (held[i] != nullptr) {
            const std::size_t size = held[i]->size();
            part[i] = std::span<const double>(*held[i]).subspan(
                std::min(from, size), std::min(size, sum_end) - std::min(from, size));
        }

    // A changed track whose events up to the window are those of the track held with its seed
    // and voice reads that track's signal there.
    std::vector<std::size_t> to_render;
    for (std::size_t i : changed) {
        const TrackPlan& tp = plan.tracks[i];
        const std::size_t need_end = std::min(sum_end, tp.length);
        for (const auto& [key, signal] : signals_) {
            if (key.seed != tp.seed || !(key.instrument == tp.instrument)) continue;
            const std::vector<NoteEvent>& events = tp.track->events;
            const std::vector<EventMarks>& kept_marks = key.marks;  // empty in a plain score
            const auto held_marks = [&kept_marks](std::size_t e) -> const EventMarks& {
                return kept_marks.empty() ? PLAIN_MARKS : kept_marks[e];
            };
            std::size_t same = 0;
            while (same < events.size() && same < key.events.size() &&
                   events[same] == key.events[same] && tp.events[same] == key.timing[same] &&
                   tp.track->marks_of(same) == held_marks(same))
                ++same;
            if (starts[i][same] >= need_end && signal->size() >= need_end) {
                const std::size_t size = signal->size();
                part[i] = std::span<const double>(*signal).subspan(
                    std::min(from, size), std::min(size, sum_end) - std::min(from, size));
                held[i] = signal.get();
            }
            break;
        }
        if (held[i] == nullptr) to_render.push_back(i);
    }

    std::vector<std::vector<double>> rendered(tracks);
    // Each job extends a copy of its seed's marks (two tracks may share a seed).
    std::vector<std::vector<SeededRandom>> marks(tracks);
    for (std::size_t i : to_render)
        if (const auto it = draw_marks_.find(plan.tracks[i].seed); it != draw_marks_.end())
            marks[i] = it->second;
    WorkPool pool(workers.value_or(WorkPool::default_workers()));
    pool.parallel_for(to_render.size(), [&](std::size_t job) {
        const std::size_t i = to_render[job];
        const TrackPlan& tp = plan.tracks[i];
        const std::vector<std::size_t>& at = starts[i];
        const std::size_t need_end = std::min(sum_end, tp.length);
        if (from >= need_end) return;
        const std::size_t warm = fx_warm_up(tp);
        const std::size_t warm_from = from - std::min(from, warm);
        // The last event that begins at or before the warm-up.
        const std::size_t first =
            static_cast<std::size_t>(std::upper_bound(at.begin(), at.end() - 1, warm_from) -
                                     at.begin()) -
            1;
        TrackRenderer renderer(tp, &pool);
        // The source after the draws skipped: from the mark before them, made once per seed.
        const std::uint64_t draws = renderer.skip_counting(first);
        std::vector<SeededRandom>& seed_marks = marks[i];
        if (seed_marks.empty()) seed_marks.emplace_back(tp.seed);
        while (seed_marks.size() <= draws / DRAW_MARK) {
            SeededRandom next = seed_marks.back();
            skip_draws(next, DRAW_MARK);
            seed_marks.push_back(next);
        }
        SeededRandom source = seed_marks[draws / DRAW_MARK];
        skip_draws(source, draws % DRAW_MARK);
        renderer.set_source(source);
        std::vector<double> out;
        while (!renderer.done() && renderer.position() < need_end) renderer.render_next(out);
        const std::size_t offset = at[first];
        rendered[i].assign(out.begin() + static_cast<std::ptrdiff_t>(from - offset),
                           out.begin() + static_cast<std::ptrdiff_t>(need_end - offset));
    });
    for (std::size_t i : to_render) {
        std::vector<SeededRandom>& kept = draw_marks_[plan.tracks[i].seed];
        if (marks[i].size() > kept.size()) kept = std::move(marks[i]);
    }
    std::vector<std::string> names;
    for (std::size_t i : to_render) {
        part[i] = rendered[i];
        names.push_back(plan.tracks[i].track->name);
    }

    // The bed over [sum_begin, sum_end): the one held when its source stood where this one
    // stands and its blocks there are whole in both songs, else drawn for those blocks.
    std::vector<double> sum(sum_end - sum_begin, 0.0);
    const std::size_t bed_first = sum_begin / BED_BLOCK * BED_BLOCK;
    const std::size_t bed_last = std::min(n, (sum_end + BED_BLOCK - 1) / BED_BLOCK * BED_BLOCK);
    const bool bed_held = bed_before_ && *bed_before_ == rng &&
                          (bed_.size() == n || bed_last <= std::min(bed_.size(), n)) &&
                          bed_.size() >= sum_end;
    if (bed_held) {
        std::copy(bed_.begin() + static_cast<std::ptrdiff_t>(sum_begin),
                  bed_.begin() + static_cast<std::ptrdiff_t>(sum_end), sum.begin());
    } else {
        // Every block before is whole: 2 draws a sample (hiss, then crackle).
        SeededRandom bed_rng = rng;
        if (bed_before_ && *bed_before_ == rng && !bed_marks_.empty())
            bed_rng = bed_source_at(bed_first);
        else
            skip_draws(bed_rng, 2 * bed_first);
        std::vector<double> bed(bed_last - bed_first, 0.0);
        BedStages(BusContext{bed_rng, nullptr}).process(bed);
        std::copy(bed.begin() + static_cast<std::ptrdiff_t>(sum_begin - bed_first),
                  bed.begin() + static_cast<std::ptrdiff_t>(sum_end - bed_first), sum.begin());
    }

    // The tracks in the bus's order, the ducked ones at the drums' counts.
    std::vector<std::size_t> order;
    std::vector<std::span<const double>> keys;
    for (std::size_t i = 0; i < tracks; ++i)
        if (plan.tracks[i].drum_track) {
            order.push_back(i);
            keys.push_back(part[i]);
        }
    const bool keyed = !keys.empty();
    for (std::size_t i = 0; i < tracks; ++i)
        if (!plan.tracks[i].drum_track) order.push_back(i);
    WholeKeyCount count(keys, sum_begin - from);
    std::array<std::int32_t, BED_BLOCK> hits;
    std::array<double, BED_BLOCK> gains;
    for (std::size_t b = 0; b < sum.size(); b += BED_BLOCK) {
        const std::size_t m = std::min(BED_BLOCK, sum.size() - b);
        if (keyed) {
            count.next(std::span<std::int32_t>(hits.data(), m));
            SidechainDuck::gains(std::span<const std::int32_t>(hits.data(), m),
                                 std::span<double>(gains.data(), m));
        }
        double* s = sum.data() + b;
        const std::size_t at = sum_begin - from + b;
        for (std::size_t i : order) {
            const std::span<const double> x = part[i];
            if (at >= x.size()) continue;
            const std::size_t k = std::min(m, x.size() - at);
            if (keyed && !plan.tracks[i].drum_track)
                for (std::size_t j = 0; j < k; ++j) s[j] += x[at + j] * gains[j];
            else
                for (std::size_t j = 0; j < k; ++j) s[j] += x[at + j];
        }
    }

    // Wow and flutter, then the last render's scale.
    MixWindow window;
    window.start = start;
    window.scale = *last_scale_;
    window.song_length = n;
    window.rendered = std::move(names);
    window.samples.resize(length);
    for (std::size_t k = 0; k < length; ++k) {
        const std::size_t i = start + k;
        const double pos = WowFlutter::read_position(i, n);
        const auto left = static_cast<std::size_t>(pos);
        double y = 0.0;
        if (left + 1 >= n) {
            y = sum[n - 1 - sum_begin];
        } else {
            const double frac = pos - static_cast<double>(left);
            const double a = sum[left - sum_begin];
            y = (sum[left + 1 - sum_begin] - a) * frac + a;
        }
        window.samples[k] = static_cast<float>(y * window.scale);
    }
    return window;
}

}  // namespace dovrel
