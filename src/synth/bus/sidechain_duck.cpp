#include "synth/bus/sidechain_duck.hpp"

#include <algorithm>
#include <cmath>

#include "common/big_buffer.hpp"

namespace dovrel {

namespace {

// 0.4^k for every k until it underflows to 0.
const std::vector<double>& duck_table() {
    static const std::vector<double> table = [] {
        std::vector<double> t;
        for (int k = 0;; ++k) {
            const double g = std::pow(SidechainDuck::BASE, static_cast<double>(k));
            t.push_back(g);
            if (g == 0.0) break;
        }
        return t;
    }();
    return table;
}

}  // namespace

SidechainDuck::SidechainDuck(std::size_t length, std::size_t keys)
    : hits_(big_vector<std::int32_t>(length)), counters_(keys) {}

void SidechainDuck::key(std::size_t key, std::size_t offset, std::span<const double> x) {
    Counter& c = counters_[key];
    std::int32_t count = c.count;
    for (std::size_t j = 0; j < x.size(); ++j) {
        const std::size_t i = offset + j;
        std::uint8_t& slot = c.ring[i % WINDOW];  // holds the flag of sample i - WINDOW
        const std::uint8_t loud = std::fabs(x[j]) > THRESHOLD ? 1 : 0;
        count += loud - slot;
        slot = loud;
        hits_[i] += count;
    }
    c.count = count;
}

void SidechainDuck::key_end(std::size_t key, std::size_t end) {
    Counter& c = counters_[key];
    const std::size_t stop = std::min(hits_.size(), end + WINDOW - 1);
    for (std::size_t i = end; i < stop; ++i) {
        std::uint8_t& slot = c.ring[i % WINDOW];
        c.count -= slot;
        slot = 0;
        hits_[i] += c.count;
    }
}

void SidechainDuck::process(std::size_t offset, std::span<double> x) const {
    const std::vector<double>& table = duck_table();
    const std::size_t last = table.size() - 1;
    const std::int32_t* h = hits_.data() + offset;
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = x[i] * table[std::min(static_cast<std::size_t>(h[i]), last)];
}

double SidechainDuck::gain(std::int32_t hits) {
    const std::vector<double>& table = duck_table();
    return static_cast<std::size_t>(hits) < table.size() ? table[static_cast<std::size_t>(hits)]
                                                         : 0.0;
}

}  // namespace dovrel
