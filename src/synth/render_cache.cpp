// RenderCache::render: the plan and the master bus exactly as render_mix makes them, with the
// bed drawn while the missing tracks render on the pool, and every track fed to the bus whole,
// in the bus's order, as soon as the bed, it and the tracks before it in that order are at hand.
//
// Why this is render_mix bit for bit: render_mix lays the bed over the whole song before any
// track reaches a sample, then adds the tracks sample by sample in the bus's order; the bed's
// draws per block of 2048 samples do not depend on how the song is cut into pieces. Here the bed
// is laid in one call and the tracks are added in the same order, so every sample of the sum is
// the same sequence of additions. The ducking counts are whole numbers, summed in any order, and
// complete before the first ducked track since every key comes first in that order.

#include "synth/render_cache.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <span>

#include "synth/master.hpp"
#include "synth/render.hpp"
#include "synth/work_pool.hpp"

namespace dovrel {

namespace {

// Samples handed to the bus at a time: the bus ducks what it is given in place, and a kept
// signal must stay as it was rendered.
constexpr std::size_t FEED = std::size_t{1} << 16;

void feed_track(MasterBus& bus, std::size_t index, std::span<const double> signal,
                std::vector<double>& piece) {
    for (std::size_t offset = 0; offset < signal.size(); offset += FEED) {
        const std::size_t count = std::min(FEED, signal.size() - offset);
        piece.assign(signal.begin() + static_cast<std::ptrdiff_t>(offset),
                     signal.begin() + static_cast<std::ptrdiff_t>(offset + count));
        bus.add(index, offset, piece);
    }
    bus.track_end(index, signal.size());
}

void mix_in(std::size_t& h, std::uint64_t v) {
    h ^= static_cast<std::size_t>(v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void mix_in(std::size_t& h, double v) {
    mix_in(h, std::bit_cast<std::uint64_t>(v));
}

}  // namespace

std::size_t RenderCache::KeyHash::operator()(const Key& key) const {
    std::size_t h = 0;
    mix_in(h, key.seed);
    mix_in(h, std::hash<std::string_view>{}(instrument_name(key.instrument)));
    for (const NoteEvent& ev : key.events) {
        mix_in(h, ev.beats);
        mix_in(h, ev.vol);
        mix_in(h, ev.lpf);
        mix_in(h, ev.rev_amt);
        for (double f : ev.freqs) mix_in(h, f);
        for (const std::string& name : ev.names) mix_in(h, std::hash<std::string>{}(name));
    }
    for (const EventPlan& ep : key.timing) {
        mix_in(h, static_cast<std::uint64_t>(ep.delay));
        mix_in(h, static_cast<std::uint64_t>(ep.num_samples));
    }
    return h;
}

RenderCache::Key RenderCache::key_of(const TrackPlan& track) {
    return Key{track.instrument, track.seed, track.track->events, track.events};
}

std::uint64_t RenderCache::held_bytes() const {
    std::uint64_t bytes = 0;
    for (const auto& [key, signal] : signals_) bytes += signal->size() * sizeof(double);
    return bytes;
}

void RenderCache::clear() {
    signals_.clear();
}

Mix RenderCache::render(const ParsedScore& score, const RenderOptions& options) {
    Random& rng = options.random ? *options.random : thread_random();
    Mix mix;
    mix.output_rate = options.vintage ? 22050 : SAMPLE_RATE;
    const RenderPlan plan = plan_render(score, rng);
    const std::size_t tracks = plan.tracks.size();

    std::uint64_t bytes = 0;
    for (const TrackPlan& tp : plan.tracks) bytes += std::uint64_t{tp.length} * sizeof(double);
    const bool keep = bytes <= MAX_CACHED_SIGNAL_BYTES;
    if (!keep) signals_.clear();

    std::vector<Key> keys;
    keys.reserve(tracks);
    std::vector<Signal> signals(tracks);
    for (std::size_t i = 0; i < tracks; ++i) {
        keys.push_back(key_of(plan.tracks[i]));
        if (const auto it = signals_.find(keys[i]); it != signals_.end()) signals[i] = it->second;
    }

    ProgressCounter counter(options.progress, count_events(plan));
    auto count_done = [&](std::size_t index) {
        for (std::size_t e = 0; e < plan.tracks[index].events.size(); ++e) counter.event_done();
    };
    std::vector<std::string> rendered_names;
    std::size_t reused = 0;
    // A song of no samples has nothing to render (its tracks' events all last no time).
    if (plan.max_len > 0) {
        for (std::size_t i = 0; i < tracks; ++i) {
            if (signals[i]) {
                ++reused;
                count_done(i);
            } else {
                rendered_names.push_back(plan.tracks[i].track->name);
            }
        }

        WorkPool pool(options.workers.value_or(WorkPool::default_workers()));
        MasterBus bus(plan, rng, &pool);
        const std::vector<std::size_t> order = bus.track_order();
        std::vector<std::size_t> missing;
        for (std::size_t index : order)
            if (!signals[index]) missing.push_back(index);

        std::vector<double> piece;
        piece.reserve(FEED);
        std::size_t fed = 0;  // tracks of `order` on the bus
        std::atomic<bool> bed_laid{false};
        // Called by one thread at a time: the one delivering a track, then the caller.
        auto feed_ready = [&] {
            if (!bed_laid.load(std::memory_order_acquire)) return;
            for (; fed < order.size() && signals[order[fed]]; ++fed) {
                feed_track(bus, order[fed], *signals[order[fed]], piece);
                // Unless kept, a signal is needed no longer than this.
                if (!keep) signals[order[fed]].reset();
            }
        };
        // The bed is drawn while the missing tracks render; tracks reach the bus after it.
        pool.parallel_for(2, [&](std::size_t job) {
            if (job == 0) {
                bus.bed(0, plan.max_len);
                bed_laid.store(true, std::memory_order_release);
                return;
            }
            render_tracks(
                plan, missing, pool, [&](std::size_t index, std::vector<double>&& signal) {
                    signals[index] = std::make_shared<const std::vector<double>>(std::move(signal));
                    count_done(index);
                    feed_ready();
                });
        });
        feed_ready();
        mix.samples = bus.finish();
    }
    counter.finish();

    std::unordered_map<Key, Signal, KeyHash> held;
    if (keep)
        for (std::size_t i = 0; i < tracks; ++i)
            if (signals[i]) held.insert_or_assign(std::move(keys[i]), signals[i]);
    signals_ = std::move(held);
    tracks_rendered_ += rendered_names.size();
    last_rendered_ = std::move(rendered_names);
    last_reused_ = reused;
    return mix;
}

}  // namespace dovrel
