#include "synth/bus/wow_flutter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "common/constants.hpp"
#include "synth/slow_sine.hpp"
#include "synth/waveform.hpp"

namespace dovrel {

namespace {

constexpr double RATE = SAMPLE_RATE;
constexpr std::size_t BLOCK = SlowSine::BLOCK;
constexpr std::size_t REACH = WowFlutter::REACH;
static_assert((WowFlutter::WOW_DEPTH + WowFlutter::FLUTTER_DEPTH) * RATE + 2.0 <= REACH);
static_assert(BLOCK >= REACH && BUS_RANGE % BLOCK == 0 && BUS_RANGE >= 2 * REACH);

// The originals around the borders between pieces: border p (p >= 1) holds samples
// [p * BUS_RANGE - REACH, p * BUS_RANGE + REACH) as they were before the pass.
class Borders {
  public:
    Borders(std::span<const double> x, std::size_t pieces) : saved_(pieces * 2 * REACH) {
        for (std::size_t p = 1; p < pieces; ++p)
            for (std::size_t t = 0; t < 2 * REACH; ++t) {
                const std::size_t i = p * BUS_RANGE - REACH + t;
                if (i < x.size()) saved_[p * 2 * REACH + t] = x[i];
            }
    }

    // Sample i, within REACH of border p.
    double at(std::size_t p, std::size_t i) const {
        return saved_[p * 2 * REACH + (i + REACH - p * BUS_RANGE)];
    }

  private:
    std::vector<double> saved_;
};

// Output samples [k0, k0 + count) of an n-sample mix into out[0 ... count): k0 is a multiple of
// BLOCK (the sines are turned from the block's first sample) and src[i + off] is original
// sample i for every i the block reads, within REACH of it.
void wow_block(std::size_t k0, std::size_t count, std::size_t n, const double* src, std::size_t off,
               double* out) {
    static const SlowSine wow(TWO_PI * WowFlutter::WOW_RATE / RATE);
    static const SlowSine flutter(TWO_PI * WowFlutter::FLUTTER_RATE / RATE);
    const double top = static_cast<double>(n - 1);
    std::array<double, BLOCK> shift;
    std::fill_n(shift.begin(), count, 0.0);
    const double t0 = static_cast<double>(k0) / RATE;
    wow.add(TWO_PI * WowFlutter::WOW_RATE * t0, WowFlutter::WOW_DEPTH, count, shift.data());
    flutter.add(TWO_PI * WowFlutter::FLUTTER_RATE * t0, WowFlutter::FLUTTER_DEPTH, count,
                shift.data());
    auto clamped = [&](std::size_t j) {
        double pos = static_cast<double>(k0 + j) + shift[j] * RATE;
        pos = std::clamp(pos, 0.0, top);
        const auto left = static_cast<std::size_t>(pos);
        if (left + 1 >= n) {
            out[j] = src[n - 1 + off];
        } else {
            const double frac = pos - static_cast<double>(left);
            const double a = src[left + off];
            const double b = src[left + 1 + off];
            out[j] = (b - a) * frac + a;
        }
    };
    // Samples REACH or more from either end read inside the mix, where the clamp and the
    // last-sample case change nothing.
    const std::size_t lo = std::min(count, k0 < REACH ? REACH - k0 : 0);
    const std::size_t hi = std::max(lo, n > REACH + k0 ? std::min(count, n - REACH - k0) : 0);
    for (std::size_t j = 0; j < lo; ++j) clamped(j);
    for (std::size_t j = lo; j < hi; ++j) {
        const double pos = static_cast<double>(k0 + j) + shift[j] * RATE;
        const auto left = static_cast<std::size_t>(pos);
        const double frac = pos - static_cast<double>(left);
        const double a = src[left + off];
        out[j] = (src[left + 1 + off] - a) * frac + a;
    }
    for (std::size_t j = hi; j < count; ++j) clamped(j);
}

}  // namespace

double WowFlutter::read_position(std::size_t i, std::size_t n) {
    const double t = static_cast<double>(i) / RATE;
    const double pos =
        static_cast<double>(i) + (WOW_DEPTH * std::sin(TWO_PI * WOW_RATE * t) +
                                  FLUTTER_DEPTH * std::sin(TWO_PI * FLUTTER_RATE * t)) *
                                     RATE;
    return std::clamp(pos, 0.0, static_cast<double>(n - 1));
}

void WowFlutter::process(std::span<double> x) {
    const std::size_t n = x.size();
    if (n == 0) return;
    const std::size_t pieces = (n + BUS_RANGE - 1) / BUS_RANGE;
    const Borders borders(x, pieces);

    for_ranges(n, pool, [&](std::size_t begin, std::size_t end) {
        const std::size_t piece = begin / BUS_RANGE;
        // The originals of samples [k0 - REACH, k0 + count + REACH) of the current block.
        std::array<double, BLOCK + 2 * REACH> orig;
        std::size_t previous_count = 0;
        for (std::size_t k0 = begin; k0 < end; k0 += BLOCK) {
            const std::size_t count = std::min(BLOCK, end - k0);
            // Before the block: kept from the last block, or saved at the piece's border.
            if (k0 == begin) {
                for (std::size_t t = 0; t < REACH; ++t)
                    if (k0 + t >= REACH) orig[t] = borders.at(piece, k0 + t - REACH);
            } else {
                std::copy_n(orig.begin() + previous_count, REACH, orig.begin());
            }
            // The block and after it: unchanged within the piece, saved past its end.
            for (std::size_t i = k0; i < std::min(n, k0 + count + REACH); ++i)
                orig[i + REACH - k0] = i < end ? x[i] : borders.at(piece + 1, i);
            previous_count = count;

            wow_block(k0, count, n, orig.data(), REACH - k0, x.data() + k0);
        }
    });
}

}  // namespace dovrel

namespace dovrel {

void WowFlutter::process_range(std::span<const double> in, std::span<double> out, std::size_t begin,
                               std::size_t end, WorkPool* pool) {
    const std::size_t n = in.size();
    for_ranges(begin / BLOCK * BLOCK, std::min(n, end), pool, [&](std::size_t b, std::size_t e) {
        for (std::size_t k0 = b; k0 < e; k0 += BLOCK)
            wow_block(k0, std::min(BLOCK, e - k0), n, in.data(), 0, out.data() + k0);
    });
}

}  // namespace dovrel
