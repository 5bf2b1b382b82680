/*
 * Sums rendered tracks over a noise bed, lowers the non-drum tracks where drums sound, then runs
 * the mix stage and peak normalisation on the result. The sum is filled in one of two ways: add
 * and track_end take pieces as they arrive and share the ducking counts in duck_, while add_span
 * takes whole signals and derives those counts afresh in each range. Both finishing calls move the
 * sum away, so a bus yields one mix and nothing may be added afterwards.
 */
#include "synth/master.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "common/big_buffer.hpp"

namespace dovrel {

namespace {

bool any_key(const RenderPlan& plan) {
    for (const TrackPlan& tp : plan.tracks)
        if (tp.drum_track) return true;
    return false;
}

// An old buffer is reused only for whole feeding, where each sample is overwritten. Piecewise
// feeding adds into the sum, so leftovers in the buffer would end up in the mix.
std::vector<double> room_for(std::size_t n, MasterBus::Feed feed, std::vector<double>&& room) {
    if (feed != MasterBus::Feed::Whole || room.capacity() < n) return big_vector<double>(n);
    room.resize(n);
    return std::move(room);
}

}  // namespace

// The plan is held by reference and must outlive the bus. duck_ stays empty for whole feeding,
// because add_span counts the keys itself.
MasterBus::MasterBus(const RenderPlan& plan, Random& rng, WorkPool* pool, Feed feed,
                     std::vector<double> room)
    : plan_(plan),
      context_{rng, pool},
      keyed_(any_key(plan)),
      sum_(room_for(plan.max_len, feed, std::move(room))),
      bed_(context_),
      duck_(keyed_ && feed == Feed::Pieces ? plan.max_len : 0,
            keyed_ && feed == Feed::Pieces ? plan.tracks.size() : 0) {}

// With drums at indices 1 and 3 of four tracks, the order is 1, 3, 0, 2.
std::vector<std::size_t> MasterBus::track_order() const {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < plan_.tracks.size(); ++i)
        if (plan_.tracks[i].drum_track) order.push_back(i);
    for (std::size_t i = 0; i < plan_.tracks.size(); ++i)
        if (!plan_.tracks[i].drum_track) order.push_back(i);
    return order;
}

void MasterBus::bed(std::size_t begin, std::size_t end) {
    bed_.process(std::span<double>(sum_).subspan(begin, end - begin));
}

void MasterBus::bed_apart(std::span<double> x) {
    bed_.process(x);
}

// Ducking rewrites x in place before it is summed. There is no lock and no bounds check: the
// caller keeps calls for one position apart and pieces inside the mix.
void MasterBus::add(std::size_t track, std::size_t offset, std::span<double> x) {
    if (plan_.tracks[track].drum_track)
        duck_.key(track, offset, x);
    else if (keyed_)
        duck_.process(offset, x);
    double* s = sum_.data() + offset;
    for (std::size_t i = 0; i < x.size(); ++i) s[i] += x[i];
}

void MasterBus::track_end(std::size_t track, std::size_t length) {
    if (plan_.tracks[track].drum_track) duck_.key_end(track, length);
}

void MasterBus::add_whole(std::span<const double> start, std::size_t given,
                          std::span<const std::span<const double>> signals, std::size_t copy_at,
                          std::span<double> copy) {
    add_span(0, sum_.size(), start, given, signals, copy_at, copy);
}

// For order D, A, B with D a drum, given 1 and copy_at 2, the sum begins as start, which already
// holds D; A is added ducked, the copy is taken, then B is added.
void MasterBus::add_span(std::size_t from, std::size_t to, std::span<const double> start,
                         std::size_t given, std::span<const std::span<const double>> signals,
                         std::size_t copy_at, std::span<double> copy) {
    // Blocks small enough that the sum, the counts and the gains of one stay in the cache
    // while every track passes over it.
    constexpr std::size_t BLOCK = 2048;
    const std::vector<std::size_t> order = track_order();
    std::vector<std::span<const double>> keys;
    bool ducking = false;  // a track still to add is ducked
    for (std::size_t p = 0; p < order.size(); ++p) {
        // Keys are collected even below given: a drum already contained in start must still duck
        // the tracks added now.
        if (plan_.tracks[order[p]].drum_track)
            keys.push_back(signals[order[p]]);
        else
            ducking = ducking || (keyed_ && p >= given);
    }
    for_ranges(from, to, context_.pool, [&](std::size_t begin, std::size_t end) {
        // Each range has its own counter, started at its first sample, so ranges share no state;
        // next must then be called block after block.
        WholeKeyCount count(keys, begin);
        std::array<std::int32_t, BLOCK> hits;
        std::array<double, BLOCK> gains;
        for (std::size_t b = begin; b < end; b += BLOCK) {
            const std::size_t n = std::min(BLOCK, end - b);
            if (ducking) {
                count.next(std::span<std::int32_t>(hits.data(), n));
                SidechainDuck::gains(std::span<const std::int32_t>(hits.data(), n),
                                     std::span<double>(gains.data(), n));
            }
            double* s = sum_.data() + b;
            std::copy_n(start.data() + b, n, s);
            for (std::size_t p = given; p < order.size(); ++p) {
                const std::size_t index = order[p];
                const std::span<const double> signal = signals[index];
                // A signal may be shorter than the mix. With 3000 samples, the block at 2048 adds
                // 952 and the one at 4096 is skipped, which also keeps the unsigned subtraction
                // from wrapping.
                if (b < signal.size()) {
                    const std::size_t m = std::min(n, signal.size() - b);
                    const double* x = signal.data() + b;
                    if (keyed_ && !plan_.tracks[index].drum_track)
                        for (std::size_t j = 0; j < m; ++j) s[j] += x[j] * gains[j];
                    else
                        for (std::size_t j = 0; j < m; ++j) s[j] += x[j];
                }
                // Outside the length test, so the copy is complete even where this track has
                // already ended. Writing over start is fine, since this block of it was read
                // above.
                if (p + 1 == copy_at) std::copy_n(s, n, copy.data() + b);
            }
        }
    });
}

std::vector<float> MasterBus::finish(std::vector<double>* room, double* scale) {
    duck_ = SidechainDuck(0, 0);  // its counts are no longer needed
    MixStages(context_).process(sum_);
    std::vector<float> out = normalise_to_float(sum_, context_.pool, scale);
    // What room receives has been through the mix stages, unlike kept.sum in finish_kept.
    if (room != nullptr) *room = std::move(sum_);
    sum_ = {};
    return out;
}

std::vector<float> MasterBus::finish_kept(BusPasses& kept, std::size_t begin, std::size_t end) {
    // The one mix stage, redone over a stretch through its range form.
    static_assert(std::is_same_v<MixStages, StageChain<WowFlutter>>);
    duck_ = SidechainDuck(0, 0);
    WorkPool* pool = context_.pool;
    const std::size_t n = sum_.size();
    const std::size_t pieces = (n + BUS_RANGE - 1) / BUS_RANGE;
    // Only sizes and bounds are tested; that the sums agree outside the stretch is the caller's
    // promise.
    const bool again = kept.mixed.size() == n && kept.out.size() == n &&
                       kept.peaks.size() == pieces && begin <= end && end <= n;
    if (!again) {
        begin = 0;
        end = n;
        // An eighth more, so that a song a little longer after an edit takes no fresh memory.
        if (kept.mixed.capacity() < n) kept.mixed = big_vector<double>(n, n + n / 8);
        kept.mixed.resize(n);
        kept.peaks.assign(pieces, 0.0);
    } else {
        // Outputs read their inputs up to REACH away.
        begin = begin > WowFlutter::REACH ? begin - WowFlutter::REACH : 0;
        end = std::min(n, end + WowFlutter::REACH);
    }
    if (begin < end) {
        // Written to a separate buffer, so the sum stays unmixed for kept.sum and earlier results
        // outside the stretch survive.
        WowFlutter::process_range(sum_, kept.mixed, begin, end, pool);
        piece_peaks(kept.mixed, begin, end, kept.peaks, pool);
    }
    const double scale = normalise_scale(kept.peaks);
    // One factor applies to the whole output: if an edit raises the peak from 1.9 to 3.8, it drops
    // from 0.5 to 0.25 and all samples are narrowed again. An edit that leaves the highest peak
    // alone touches only its stretch.
    if (!again || scale != kept.scale) {
        if (kept.out.capacity() < n) kept.out = big_vector<float>(n, n + n / 8);
        kept.out.resize(n);
        narrow_scaled(kept.mixed, scale, 0, n, kept.out, pool);
    } else {
        narrow_scaled(kept.mixed, scale, begin, end, kept.out, pool);
    }
    kept.scale = scale;
    kept.sum = std::move(sum_);
    sum_ = {};
    // Returned as a copy, leaving kept.out in place for the next render.
    return kept.out;
}

}  // namespace dovrel
