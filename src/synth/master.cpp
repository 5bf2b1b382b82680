// Master bus, in order: ducking (non-drum tracks times 0.4^hits, hits counted over the last
// 4410 samples of every drum track), hiss and crackle, wow and flutter
//   read_pos[i] = i + (0.002 sin(2pi 0.3 t) + 0.0005 sin(2pi 8 t)) * 44100,  t = i / 44100 s
// with linear interpolation, then normalisation to a peak of 0.95.

#include "synth/master.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/constants.hpp"
#include "common/big_buffer.hpp"
#include "synth/slow_sine.hpp"
#include "synth/vecmath.hpp"
#include "synth/voice.hpp"
#include "synth/work_pool.hpp"

namespace dovrel {

namespace {

constexpr double RATE = SAMPLE_RATE;
constexpr std::size_t BLOCK = SlowSine::BLOCK;
constexpr std::size_t RANGE = 1 << 16;  // samples per parallel piece of the bus

// 0.4^k for every k until it underflows to 0.
const std::vector<double>& duck_table() {
    static const std::vector<double> table = [] {
        std::vector<double> t;
        for (int k = 0;; ++k) {
            const double g = std::pow(DUCK_BASE, static_cast<double>(k));
            t.push_back(g);
            if (g == 0.0) break;
        }
        return t;
    }();
    return table;
}

void for_ranges(std::size_t n, WorkPool* pool,
                const std::function<void(std::size_t, std::size_t)>& f) {
    const std::size_t pieces = (n + RANGE - 1) / RANGE;
    auto one = [&](std::size_t p) { f(p * RANGE, std::min(n, (p + 1) * RANGE)); };
    if (pool != nullptr)
        pool->parallel_for(pieces, one, /*leaf=*/true);
    else
        for (std::size_t p = 0; p < pieces; ++p) one(p);
}

}  // namespace

void HitCounter::add(std::span<const double> x, std::size_t offset, std::span<std::int32_t> hits) {
    std::int32_t count = count_;
    for (std::size_t j = 0; j < x.size(); ++j) {
        const std::size_t i = offset + j;
        std::uint8_t& slot = ring_[i % SC_WINDOW];  // holds the flag of sample i - 4410
        const std::uint8_t loud = std::fabs(x[j]) > HIT_THRESHOLD ? 1 : 0;
        count += loud - slot;
        slot = loud;
        hits[i] += count;
    }
    count_ = count;
}

void HitCounter::finish(std::size_t end, std::span<std::int32_t> hits) {
    const std::size_t stop = std::min(hits.size(), end + SC_WINDOW - 1);
    for (std::size_t i = end; i < stop; ++i) {
        std::uint8_t& slot = ring_[i % SC_WINDOW];
        count_ -= slot;
        slot = 0;
        hits[i] += count_;
    }
}

void add_hit_counts(std::span<const double> signal, std::span<std::int32_t> hits) {
    HitCounter counter;
    counter.add(signal, 0, hits);
    counter.finish(signal.size(), hits);
}

double duck_gain(std::int32_t hits) {
    const std::vector<double>& table = duck_table();
    return static_cast<std::size_t>(hits) < table.size() ? table[static_cast<std::size_t>(hits)]
                                                         : 0.0;
}

void add_ducked(std::span<const double> signal, std::span<const std::int32_t> hits,
                std::span<double> mix) {
    const std::vector<double>& table = duck_table();
    const std::size_t last = table.size() - 1;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        const auto h = static_cast<std::size_t>(hits[i]);
        mix[i] += signal[i] * table[std::min(h, last)];
    }
}

void add_hiss_and_crackle(std::span<double> mix, Random& rng) {
    std::array<double, BLOCK> hiss;
    std::array<double, BLOCK> crackle;
    for (std::size_t k0 = 0; k0 < mix.size(); k0 += BLOCK) {
        const std::size_t count = std::min(BLOCK, mix.size() - k0);
        rng.fill_uniform(std::span<double>(hiss.data(), count), -1.0, 1.0);
        rng.fill_uniform(std::span<double>(crackle.data(), count), 0.0, 1.0);
        for (std::size_t j = 0; j < count; ++j) {
            double x = mix[k0 + j] + HISS_LEVEL * hiss[j];
            if (crackle[j] > CRACKLE_THRESHOLD) x += CRACKLE_LEVEL;
            mix[k0 + j] = x;
        }
    }
}

double wow_flutter_position(std::size_t i, std::size_t n) {
    const double t = static_cast<double>(i) / RATE;
    const double pos =
        static_cast<double>(i) + (WOW_DEPTH * std::sin(TWO_PI * WOW_RATE * t) +
                                  FLUTTER_DEPTH * std::sin(TWO_PI * FLUTTER_RATE * t)) *
                                     RATE;
    return std::clamp(pos, 0.0, static_cast<double>(n - 1));
}

namespace {

// Wow-and-flutter output samples [begin, end) (at most BLOCK of them) into out.
void wobble_block(std::span<const double> in, std::size_t begin, std::size_t count, double* out) {
    static const SlowSine wow(TWO_PI * WOW_RATE / RATE);
    static const SlowSine flutter(TWO_PI * FLUTTER_RATE / RATE);
    const std::size_t n = in.size();
    const double top = static_cast<double>(n - 1);
    std::array<double, BLOCK> shift{};
    const double t0 = static_cast<double>(begin) / RATE;
    wow.add(TWO_PI * WOW_RATE * t0, WOW_DEPTH, count, shift.data());
    flutter.add(TWO_PI * FLUTTER_RATE * t0, FLUTTER_DEPTH, count, shift.data());
    for (std::size_t j = 0; j < count; ++j) {
        double pos = static_cast<double>(begin + j) + shift[j] * RATE;
        pos = std::clamp(pos, 0.0, top);
        const auto left = static_cast<std::size_t>(pos);
        if (left + 1 >= n) {
            out[j] = in[n - 1];
        } else {
            const double frac = pos - static_cast<double>(left);
            out[j] = (in[left + 1] - in[left]) * frac + in[left];
        }
    }
}

}  // namespace

std::vector<double> wow_and_flutter(std::span<const double> in, WorkPool* pool) {
    const std::size_t n = in.size();
    std::vector<double> out = big_vector<double>(n);
    for_ranges(n, pool, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k0 = begin; k0 < end; k0 += BLOCK)
            wobble_block(in, k0, std::min(BLOCK, end - k0), out.data() + k0);
    });
    return out;
}

std::vector<float> wow_flutter_normalised(std::span<const double> in, WorkPool* pool) {
    // Two passes over the wobbled signal instead of holding it: the first finds its peak, the
    // second computes it again, scales and narrows.
    const std::size_t n = in.size();
    const std::size_t pieces = (n + RANGE - 1) / RANGE;
    std::vector<double> peaks(pieces, 0.0);
    for_ranges(n, pool, [&](std::size_t begin, std::size_t end) {
        std::array<double, BLOCK> w;
        double peak = 0.0;
        for (std::size_t k0 = begin; k0 < end; k0 += BLOCK) {
            const std::size_t count = std::min(BLOCK, end - k0);
            wobble_block(in, k0, count, w.data());
            for (std::size_t j = 0; j < count; ++j) peak = std::max(peak, std::fabs(w[j]));
        }
        peaks[begin / RANGE] = peak;
    });
    const double peak = peaks.empty() ? 0.0 : *std::max_element(peaks.begin(), peaks.end());
    const double scale = NORMALISE_PEAK / peak;
    std::vector<float> out = big_vector<float>(n);
    for_ranges(n, pool, [&](std::size_t begin, std::size_t end) {
        std::array<double, BLOCK> w;
        for (std::size_t k0 = begin; k0 < end; k0 += BLOCK) {
            const std::size_t count = std::min(BLOCK, end - k0);
            wobble_block(in, k0, count, w.data());
            for (std::size_t j = 0; j < count; ++j)
                out[k0 + j] = static_cast<float>(peak > 0.0 ? w[j] * scale : w[j]);
        }
    });
    return out;
}

std::vector<float> normalise_to_float(std::span<const double> in, WorkPool* pool) {
    const std::size_t n = in.size();
    const std::size_t pieces = (n + RANGE - 1) / RANGE;
    std::vector<double> peaks(pieces, 0.0);
    for_ranges(n, pool, [&](std::size_t begin, std::size_t end) {
        double peak = 0.0;
        for (std::size_t i = begin; i < end; ++i) peak = std::max(peak, std::fabs(in[i]));
        peaks[begin / RANGE] = peak;
    });
    const double peak = peaks.empty() ? 0.0 : *std::max_element(peaks.begin(), peaks.end());
    std::vector<float> out = big_vector<float>(n);
    const double scale = peak > 0.0 ? NORMALISE_PEAK / peak : 1.0;
    for_ranges(n, pool, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            out[i] = static_cast<float>(peak > 0.0 ? in[i] * scale : in[i]);
    });
    return out;
}

}  // namespace dovrel
