#include "synth/master.hpp"

#include "common/big_buffer.hpp"

namespace dovrel {

namespace {

bool any_key(const RenderPlan& plan) {
    for (const TrackPlan& tp : plan.tracks)
        if (tp.drum_track) return true;
    return false;
}

}  // namespace

MasterBus::MasterBus(const RenderPlan& plan, Random& rng, WorkPool* pool)
    : plan_(plan),
      context_{rng, pool},
      keyed_(any_key(plan)),
      sum_(big_vector<double>(plan.max_len)),
      bed_(context_),
      duck_(keyed_ ? plan.max_len : 0, keyed_ ? plan.tracks.size() : 0) {}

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

std::vector<float> MasterBus::finish() {
    duck_ = SidechainDuck(0, 0);  // its counts are no longer needed
    MixStages(context_).process(sum_);
    std::vector<float> out = normalise_to_float(sum_, context_.pool);
    sum_ = {};
    return out;
}

}  // namespace dovrel
