/*
 * Counts the loud key samples in a sliding window and looks the gain up by that count.
 * SidechainDuck takes keys piece by piece and adds their running counts into one array over the
 * mix, which process reads afterwards. WholeKeyCount gets the same counts from keys held in
 * memory, a block per call, for gains to turn into factors. Both add the sample entering the
 * window and subtract the one leaving, so the work per sample does not grow with WINDOW.
 */
#include "synth/bus/sidechain_duck.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/big_buffer.hpp"

namespace dovrel {

namespace {

// 0.4^k for every k until it underflows to 0.
const std::vector<double>& duck_table() {
    // Built once, on first use, even when several threads arrive together. The closing entry is 0,
    // so a count past the end can be clamped to the last index.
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
        // Changes by -1, 0 or 1: a loud sample replacing a quiet one takes 7 to 8, and replacing a
        // loud one leaves 7.
        count += loud - slot;
        slot = loud;
        // Adds rather than assigns, since all keys share this array.
        hits_[i] += count;
    }
    c.count = count;
}

void SidechainDuck::key_end(std::size_t key, std::size_t end) {
    Counter& c = counters_[key];
    // For a key ended at 10000 the last sample written is 14408, whose window starts at 9999, the
    // key's final sample.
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

namespace {

// Sample i of a key counts as loud when it is above the threshold; past the key's end it is
// silent.
std::int32_t loud(std::span<const double> key, std::size_t i) {
    return i < key.size() && std::fabs(key[i]) > SidechainDuck::THRESHOLD ? 1 : 0;
}

}  // namespace

WholeKeyCount::WholeKeyCount(std::span<const std::span<const double>> keys, std::size_t begin)
    : keys_(keys), counts_(keys.size(), 0), at_(begin) {
    // The window that ends at sample begin - 1.
    const std::size_t from = begin >= SidechainDuck::WINDOW ? begin - SidechainDuck::WINDOW : 0;
    // Primes each count so that next can start by adding sample begin and dropping begin - WINDOW;
    // a begin of 0 leaves the counts at zero.
    for (std::size_t k = 0; k < keys.size(); ++k)
        for (std::size_t i = from; i < begin; ++i) counts_[k] += loud(keys[k], i);
}

void WholeKeyCount::next(std::span<std::int32_t> hits) {
    constexpr std::size_t WINDOW = SidechainDuck::WINDOW;
    constexpr double THRESHOLD = SidechainDuck::THRESHOLD;
    std::fill(hits.begin(), hits.end(), 0);
    for (std::size_t k = 0; k < keys_.size(); ++k) {
        const std::span<const double> key = keys_[k];
        std::int32_t count = counts_[k];
        std::size_t j = 0;
        // While both the sample entering the window and the one leaving it lie inside the key:
        // the changes of the count first (a loop without a carried value), then their sum.
        if (at_ >= WINDOW && at_ < key.size()) {
            // With at_ at 10000, a key of 10500 samples and a block of 2048, the fast path covers
            // 500 samples and the loop below the other 1548.
            const std::size_t inside = std::min(hits.size(), key.size() - at_);
            const double* enter = key.data() + at_;
            const double* leave = enter - WINDOW;
            std::array<std::int32_t, 1024> change;
            while (j < inside) {
                const std::size_t n = std::min(change.size(), inside - j);
                for (std::size_t t = 0; t < n; ++t)
                    change[t] = static_cast<std::int32_t>(std::fabs(enter[j + t]) > THRESHOLD) -
                                static_cast<std::int32_t>(std::fabs(leave[j + t]) > THRESHOLD);
                for (std::size_t t = 0; t < n; ++t) {
                    count += change[t];
                    hits[j + t] += count;
                }
                j += n;
            }
        }
        // Also takes the whole block when at_ is below WINDOW, where nothing may have left the
        // window yet, and past the key's end, where samples only leave.
        for (; j < hits.size(); ++j) {
            const std::size_t i = at_ + j;
            count += loud(key, i) - (i >= WINDOW ? loud(key, i - WINDOW) : 0);
            hits[j] += count;
        }
        counts_[k] = count;
    }
    // Moves on once, after all keys, as each of them reads the same stretch.
    at_ += hits.size();
}

double SidechainDuck::gain(std::int32_t hits) {
    const std::vector<double>& table = duck_table();
    return static_cast<std::size_t>(hits) < table.size() ? table[static_cast<std::size_t>(hits)]
                                                         : 0.0;
}

void SidechainDuck::gains(std::span<const std::int32_t> hits, std::span<double> out) {
    const std::vector<double>& table = duck_table();
    const std::size_t last = table.size() - 1;
    for (std::size_t j = 0; j < hits.size(); ++j)
        out[j] = table[std::min(static_cast<std::size_t>(hits[j]), last)];
}

}  // namespace dovrel
