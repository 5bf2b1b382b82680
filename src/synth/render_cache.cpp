// RenderCache::render: the plan and the master bus exactly as render_mix makes them. The bed is
// drawn while the missing tracks render on the pool, each into a buffer of its own; then every
// track, kept or new, is added to the bus whole, read where it lies.
//
// Why this is render_mix bit for bit: render_mix lays the bed over the whole song before any
// track reaches a sample, then adds the tracks sample by sample in the bus's order; the bed's
// draws per block of 2048 samples do not depend on how the song is cut into pieces. Here the bed
// is laid in one call and the tracks are added in the same order, so every sample of the sum is
// the same sequence of additions. The ducking counts are whole numbers, the same however they
// are counted. A score whose signals are too large to keep is rendered as render_mix renders it.
//
// What a render may take from the last one besides the signals: its bed, when the source stands
// where it stood before that bed and the song is as long (the draws are then the same), and the
// sum of the bed and the tracks the bus began with, when this render's bus begins with the same
// tracks in the same roles (the additions up to them are then the same).

#include "synth/render_cache.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <span>
#include <typeinfo>

#include "common/big_buffer.hpp"
#include "synth/bus/stage.hpp"
#include "synth/master.hpp"
#include "synth/render.hpp"
#include "synth/slow_sine.hpp"
#include "synth/voice.hpp"
#include "synth/work_pool.hpp"

namespace dovrel {

namespace {

// The bed is drawn per block of SlowSine::BLOCK samples (TapeNoise).
static_assert(SlowSine::BLOCK == 2048);

void mix_in(std::size_t& h, std::uint64_t v) {
    h ^= static_cast<std::size_t>(v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void mix_in(std::size_t& h, double v) {
    mix_in(h, std::bit_cast<std::uint64_t>(v));
}

// The samples [first, last) outside which a and b are equal bit for bit (past the end of one, a
// sample of the other differs); first == last when they are equal. Compared by pieces side by
// side: a piece equal as a whole costs one memcmp.
std::pair<std::size_t, std::size_t> differing(std::span<const double> a, std::span<const double> b,
                                              WorkPool& pool) {
    const std::size_t common = std::min(a.size(), b.size());
    const std::size_t pieces = (common + BUS_RANGE - 1) / BUS_RANGE;
    std::vector<std::pair<std::size_t, std::size_t>> found(pieces, {0, 0});
    auto same = [&](std::size_t i) { return std::memcmp(&a[i], &b[i], sizeof(double)) == 0; };
    for_ranges(common, &pool, [&](std::size_t begin, std::size_t end) {
        if (std::memcmp(&a[begin], &b[begin], (end - begin) * sizeof(double)) == 0) return;
        std::size_t first = begin, last = end;
        while (same(first)) ++first;
        while (same(last - 1)) --last;
        found[begin / BUS_RANGE] = {first, last};
    });
    std::size_t first = common, last = std::max(a.size(), b.size());
    if (last == common) last = 0;
    for (const auto& [f, l] : found)
        if (f < l) {
            first = std::min(first, f);
            last = std::max(last, l);
        }
    return first < last ? std::make_pair(first, last)
                        : std::make_pair(std::size_t{0}, std::size_t{0});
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
    return Key{track.instrument, track.seed, track.track->events, track.track->marks, track.events};
}

std::uint64_t RenderCache::held_bytes() const {
    std::uint64_t bytes = 0;
    for (const auto& [key, signal] : signals_) bytes += signal->size() * sizeof(double);
    return bytes;
}

void RenderCache::clear() {
    signals_.clear();
    last_scale_.reset();
    spares_.clear();
    bed_before_.reset();
    bed_after_.reset();
    bed_ = {};
    bed_marks_.clear();
    draw_marks_.clear();
    prefix_ = {};
    prefix_tracks_.clear();
    passes_ = {};
    bus_tracks_.clear();
}

std::vector<double> RenderCache::take_room(std::size_t n) {
    std::vector<double> buffer = take_room_unset(n);
    buffer.clear();
    return buffer;
}

std::vector<double> RenderCache::take_room_unset(std::size_t n) {
    auto best = spares_.end();
    for (auto it = spares_.begin(); it != spares_.end(); ++it)
        if (it->capacity() >= n && (best == spares_.end() || it->capacity() < best->capacity()))
            best = it;
    if (best == spares_.end()) {
        // An eighth more, so that the same track a little longer after an edit still fits.
        return big_vector<double>(n, n + n / 8);
    }
    std::vector<double> buffer = std::move(*best);
    spares_.erase(best);
    // Samples a spare holds already are left as they are: writing zeros over a whole song
    // costs as much as adding a track to it.
    buffer.resize(n);
    return buffer;
}

void RenderCache::give_room(std::vector<double>&& buffer) {
    if (buffer.capacity() > 0) spares_.push_back(std::move(buffer));
}

SeededRandom RenderCache::bed_source_at(std::size_t sample) const {
    const std::size_t mark = std::min(sample / BED_MARK, bed_marks_.size() - 1);
    SeededRandom source = bed_marks_[mark];
    skip_draws(source, 2 * (sample - mark * BED_MARK));  // hiss, then crackle
    return source;
}

void RenderCache::top_up_spares() {
    // The longest signals first, each matched by the smallest spare that holds it.
    std::vector<std::size_t> lengths;
    for (const auto& [key, signal] : signals_) lengths.push_back(signal->size());
    std::sort(lengths.begin(), lengths.end(), std::greater<>());
    std::vector<bool> taken(spares_.size(), false);
    for (std::size_t n : lengths) {
        std::size_t best = spares_.size();
        for (std::size_t s = 0; s < spares_.size(); ++s)
            if (!taken[s] && spares_[s].capacity() >= n &&
                (best == spares_.size() || spares_[s].capacity() < spares_[best].capacity()))
                best = s;
        if (best < spares_.size()) {
            taken[best] = true;
            continue;
        }
        // Written once, so that every page is there when a render takes it.
        spares_.push_back(big_vector<double>(n + n / 8));
        taken.push_back(true);
    }
}

void RenderCache::trim_spares(std::uint64_t sum_bytes) {
    std::sort(spares_.begin(), spares_.end(),
              [](const auto& a, const auto& b) { return a.capacity() > b.capacity(); });
    // Room for as many signals as are held, a sum and a bed: what a render of every track takes.
    std::uint64_t limit = 2 * sum_bytes;
    for (const auto& [key, signal] : signals_) limit += signal->capacity() * sizeof(double);
    limit = std::min(limit, MAX_SPARE_BYTES);
    std::uint64_t bytes = 0;
    std::erase_if(spares_, [&](const std::vector<double>& buffer) {
        const std::uint64_t b = buffer.capacity() * sizeof(double);
        if (bytes + b > limit) return true;
        bytes += b;
        return false;
    });
}

std::optional<std::pair<std::size_t, std::size_t>> RenderCache::changed_span(
    std::span<const std::size_t> order, std::span<const Key> keys, std::span<const Signal> signals,
    const RenderPlan& plan, WorkPool& pool) const {
    if (bus_tracks_.size() != order.size()) return std::nullopt;
    std::size_t first = plan.max_len, last = 0;
    for (std::size_t p = 0; p < order.size(); ++p) {
        const std::size_t index = order[p];
        const PrefixTrack& before = bus_tracks_[p];
        // A key changes the ducking wherever it changed, over every other track.
        if (before.drum_track != plan.tracks[index].drum_track) return std::nullopt;
        if (before.key == keys[index]) continue;
        const auto old = signals_.find(before.key);
        if (before.drum_track || old == signals_.end()) return std::nullopt;
        const auto [f, l] = differing(*old->second, *signals[index], pool);
        if (f < l) {
            first = std::min(first, f);
            last = std::max(last, l);
        }
    }
    if (first >= last) return std::make_pair(std::size_t{0}, std::size_t{0});
    return std::make_pair(first, std::min(last, plan.max_len));
}

std::vector<float> RenderCache::mix_whole(const RenderPlan& plan, Random& rng, WorkPool& pool,
                                          std::span<const Key> keys, std::vector<Signal>& signals,
                                          std::vector<std::size_t> missing,
                                          ProgressCounter& counter, std::uint64_t& sum_bytes) {
    // The longest work first, so that the last track to start is a short one.
    std::stable_sort(missing.begin(), missing.end(), [&](std::size_t a, std::size_t b) {
        return plan.tracks[a].note_samples > plan.tracks[b].note_samples;
    });
    for (std::size_t index : missing)
        signals[index] =
            std::make_shared<std::vector<double>>(take_room(plan.tracks[index].length));

    // A bed kept from the last render; or, when its source stood where this one stands but the
    // song is as long no more (a tempo edit), its whole blocks up to the shorter song's end with
    // the rest drawn after them, since the draws up to there are the same; or a bed drawn whole.
    // Either is drawn while the missing tracks render.
    const std::size_t n = plan.max_len;
    auto* seeded = typeid(rng) == typeid(SeededRandom) ? static_cast<SeededRandom*>(&rng) : nullptr;
    const bool same_source = seeded != nullptr && bed_before_ && *seeded == *bed_before_;
    const bool same_bed = same_source && bed_.size() == n;
    std::optional<SeededRandom> before;
    std::vector<double> bed;
    std::vector<SeededRandom> marks;
    std::size_t reuse = 0;  // samples of the bed kept
    if (same_bed) {
        *seeded = *bed_after_;
    } else {
        if (seeded != nullptr) before = *seeded;
        if (same_source) reuse = std::min(bed_.size(), n) / BED_BLOCK * BED_BLOCK;
        if (reuse > 0) {
            *seeded = bed_source_at(reuse);
            const std::size_t kept_marks = (reuse + BED_MARK - 1) / BED_MARK;
            marks.assign(bed_marks_.begin(),
                         bed_marks_.begin() +
                             static_cast<std::ptrdiff_t>(std::min(kept_marks, bed_marks_.size())));
            bed = std::move(bed_);
            bed_before_.reset();  // the bed held is being rewritten
            std::fill(bed.begin() + static_cast<std::ptrdiff_t>(std::min(reuse, bed.size())),
                      bed.end(), 0.0);
        } else {
            bed = take_room(n);
        }
    }
    // Whether this render's bus passes are kept for the next one: a later source can stand where
    // this one stood only when it is seeded, and the passes must fit.
    const bool keep_passes =
        seeded != nullptr && static_cast<std::uint64_t>(n) * (2 * sizeof(double) + sizeof(float)) <=
                                 MAX_KEPT_PASSES_BYTES;
    // The passes of the last render, taken out so that a render that fails leaves none behind.
    BusPasses kept = std::move(passes_);
    passes_ = {};
    const bool kept_whole = kept.sum.size() == n && kept.mixed.size() == n && kept.out.size() == n;
    if (kept.sum.size() != n) give_room(std::move(kept.sum));
    MasterBus bus(plan, rng, &pool, MasterBus::Feed::Whole,
                  kept.sum.size() == n ? std::move(kept.sum) : take_room_unset(n));
    pool.parallel_for(missing.size() + 1, [&](std::size_t job) {
        if (job == 0) {
            if (!same_bed) {
                bed.resize(n, 0.0);
                // In pieces of BED_MARK samples, the source marked before each.
                for (std::size_t at = reuse; at < n;) {
                    if (seeded != nullptr && at % BED_MARK == 0) marks.push_back(*seeded);
                    const std::size_t end = std::min(n, (at / BED_MARK + 1) * BED_MARK);
                    bus.bed_apart(std::span<double>(bed).subspan(at, end - at));
                    at = end;
                }
            }
            return;
        }
        const std::size_t index = missing[job - 1];
        TrackRenderer renderer(plan.tracks[index], &pool);
        while (!renderer.done()) {
            renderer.render_next(*signals[index]);
            counter.event_done();
        }
    });
    if (!same_bed) {
        give_room(std::move(bed_));
        bed_ = std::move(bed);
        bed_marks_ = std::move(marks);
        bed_before_ = std::move(before);
        if (seeded != nullptr)
            bed_after_ = *seeded;
        else
            bed_after_.reset();
    }

    const std::vector<std::size_t> order = bus.track_order();
    std::vector<std::span<const double>> whole;
    whole.reserve(signals.size());
    for (const Signal& signal : signals) whole.emplace_back(*signal);
    std::vector<PrefixTrack> tracks;
    for (std::size_t index : order) tracks.push_back({keys[index], plan.tracks[index].drum_track});

    // Outside the samples the edit changed, every addition to the sum is the one the last render
    // made (the same values in the same order, the keys' counts unchanged), and so is every pass
    // after it: the bus redoes the changed samples only.
    const auto span =
        same_bed && kept_whole ? changed_span(order, keys, signals, plan, pool) : std::nullopt;
    std::vector<float> out;
    if (span) {
        const auto [a, b] = *span;
        // From the sum kept of the tracks the bus begins with, when the edit left them as they
        // were; else from the bed, that sum taking the same changes.
        const std::size_t given = prefix_tracks_.size();
        const bool from_prefix =
            given > 0 && std::equal(prefix_tracks_.begin(), prefix_tracks_.end(), tracks.begin());
        if (a < b) {
            if (from_prefix)
                bus.add_span(a, b, prefix_, given, whole);
            else
                bus.add_span(a, b, bed_, 0, whole, given, prefix_);
        }
        for (std::size_t p = 0; p < given; ++p) prefix_tracks_[p] = tracks[p];
        last_bus_samples_ = b - a;
        out = bus.finish_kept(kept, a, b);
    } else {
        add_all(bus, order, keys, plan, missing, same_bed, whole);
        last_bus_samples_ = n;
        if (keep_passes) {
            out = bus.finish_kept(kept, 0, n);
        } else {
            std::vector<double> room;
            out = bus.finish(&room, &kept.scale);
            give_room(std::move(room));
        }
    }
    if (!bed_before_) give_room(std::move(bed_));  // no later source can match it
    last_scale_ = kept.scale;
    sum_bytes = n * sizeof(double);
    if (keep_passes) {
        passes_ = std::move(kept);
        bus_tracks_ = std::move(tracks);
    } else {
        give_room(std::move(kept.sum));
        give_room(std::move(kept.mixed));
        bus_tracks_.clear();
    }
    return out;
}

void RenderCache::add_all(MasterBus& bus, std::span<const std::size_t> order,
                          std::span<const Key> keys, const RenderPlan& plan,
                          std::span<const std::size_t> missing, bool same_bed,
                          std::span<const std::span<const double>> whole) {
    // The bus starts from the sum kept of the tracks it begins with, when they are as they were;
    // it keeps the sum of the tracks it begins with that this render did not change.
    std::vector<PrefixTrack> leading;
    for (std::size_t index : order) {
        if (std::find(missing.begin(), missing.end(), index) != missing.end()) break;
        leading.push_back({keys[index], plan.tracks[index].drum_track});
    }
    // When the bus begins with a track rendered now (the first render, or an edit of that
    // track), the sum kept is that of every track but the last: an edit of the last track alone,
    // the first one included, then adds that track only.
    if (leading.empty())
        for (std::size_t p = 0; p + 1 < order.size(); ++p)
            leading.push_back({keys[order[p]], plan.tracks[order[p]].drum_track});
    // The keys come first in the order: equal leading tracks that hold a ducked track hold every
    // key, and so the same counts.
    const bool same_prefix =
        same_bed && prefix_tracks_.size() <= leading.size() &&
        std::equal(prefix_tracks_.begin(), prefix_tracks_.end(), leading.begin());
    const std::size_t given = same_prefix ? prefix_tracks_.size() : 0;
    if (!bed_before_ || leading.empty()) {
        // No later render can start from a sum made here.
        bus.add_whole(given > 0 ? prefix_ : bed_, given, whole);
        give_room(std::move(prefix_));
        prefix_tracks_.clear();
    } else {
        if (given == 0 && prefix_.capacity() < plan.max_len) {
            give_room(std::move(prefix_));
            prefix_ = take_room_unset(plan.max_len);
        }
        prefix_.resize(plan.max_len);
        bus.add_whole(given > 0 ? prefix_ : bed_, given, whole, leading.size(), prefix_);
        prefix_tracks_ = std::move(leading);
    }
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
    if (!keep) clear();

    std::vector<Key> keys;
    keys.reserve(tracks);
    std::vector<Signal> signals(tracks);
    for (std::size_t i = 0; i < tracks; ++i) {
        keys.push_back(key_of(plan.tracks[i]));
        if (const auto it = signals_.find(keys[i]); it != signals_.end()) signals[i] = it->second;
    }

    ProgressCounter counter(options.progress, count_events(plan));
    std::vector<std::string> rendered_names;
    std::size_t reused = 0;
    std::uint64_t sum_bytes = 0;
    last_bus_samples_ = 0;
    // A song of no samples has nothing to render (its tracks' events all last no time).
    if (plan.max_len > 0) {
        std::vector<std::size_t> missing;
        for (std::size_t i = 0; i < tracks; ++i) {
            if (signals[i]) {
                ++reused;
                for (std::size_t e = 0; e < plan.tracks[i].events.size(); ++e) counter.event_done();
            } else {
                rendered_names.push_back(plan.tracks[i].track->name);
                missing.push_back(i);
            }
        }
        WorkPool pool(options.workers.value_or(WorkPool::default_workers()));
        if (!keep) {
            last_scale_.reset();
            last_bus_samples_ = plan.max_len;
            mix.samples = stream_mix(plan, rng, pool, &counter);
        } else {
            mix.samples = mix_whole(plan, rng, pool, keys, signals, missing, counter, sum_bytes);
        }
    }
    counter.finish();

    std::unordered_map<Key, Signal, KeyHash> held;
    if (keep)
        for (std::size_t i = 0; i < tracks; ++i)
            if (signals[i]) held.insert_or_assign(std::move(keys[i]), signals[i]);
    // The signals let go of become room for the next render.
    signals.clear();
    for (auto& [key, signal] : signals_)
        if (signal.use_count() == 1) give_room(std::move(*signal));
    signals_ = std::move(held);
    // Marks of seeds no track holds any more are not needed again.
    std::erase_if(draw_marks_, [&](const auto& entry) {
        return std::none_of(signals_.begin(), signals_.end(),
                            [&](const auto& signal) { return signal.first.seed == entry.first; });
    });
    if (room_for_edits_ && keep) top_up_spares();
    trim_spares(sum_bytes);
    tracks_rendered_ += rendered_names.size();
    last_rendered_ = std::move(rendered_names);
    last_reused_ = reused;
    return mix;
}

}  // namespace dovrel
