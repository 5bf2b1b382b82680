#pragma once
// Sidechain ducking: sample i of a ducked track is multiplied by 0.4^h_i, where h_i counts the
// samples above 0.1 in magnitude among samples i - 4409 ... i of every key track (the drum
// tracks), a key track counting as silent past its end.
//
// The key is an input of its own: key tracks are fed in before any sample they duck, and a key
// track's loud samples go on ducking for WINDOW - 1 samples past its end, which key_end writes.
// Key tracks held whole need no counts kept for the whole mix: WholeKeyCount makes h_i for any
// stretch of samples on its own, so stretches can be ducked side by side.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dovrel {

class SidechainDuck {
  public:
    static constexpr std::size_t WINDOW = 4410;  // trunc(44100 * 0.1) samples
    static constexpr double THRESHOLD = 0.1;
    static constexpr double BASE = 0.4;

    // A mix of `length` samples keyed by up to `keys` tracks, numbered 0 ... keys - 1.
    SidechainDuck(std::size_t length, std::size_t keys);

    // The next piece of key track `key`, which starts at sample `offset`; the pieces of one key
    // follow each other. Pieces of two keys that cover one sample must not be fed at once.
    void key(std::size_t key, std::size_t offset, std::span<const double> x);
    // Key track `key` ended at sample `end`: writes the counts it still adds through
    // end + WINDOW - 2 (within the mix).
    void key_end(std::size_t key, std::size_t end);

    // Ducks in place the samples of a track from `offset` on; every key must have been fed past
    // them, or have ended.
    void process(std::size_t offset, std::span<double> x) const;

    // The count h_i, and 0.4^h (0 once that underflows).
    std::int32_t hits(std::size_t i) const { return hits_[i]; }
    static double gain(std::int32_t hits);
    // gain() of every count.
    static void gains(std::span<const std::int32_t> hits, std::span<double> out);

  private:
    // The sliding count of one key's loud samples.
    struct Counter {
        std::vector<std::uint8_t> ring = std::vector<std::uint8_t>(WINDOW, 0);
        std::int32_t count = 0;
    };

    std::vector<std::int32_t> hits_;
    std::vector<Counter> counters_;
};

// h_i of key tracks held whole, block after block from sample `begin` on: the counts key() and
// key_end() write for the same keys, summed over the keys.
class WholeKeyCount {
  public:
    // The keys must outlive the count.
    WholeKeyCount(std::span<const std::span<const double>> keys, std::size_t begin);

    // h_i for the next hits.size() samples.
    void next(std::span<std::int32_t> hits);

  private:
    std::span<const std::span<const double>> keys_;
    std::vector<std::int32_t> counts_;  // per key: its loud samples among the last WINDOW
    std::size_t at_;                    // the next sample
};

}  // namespace dovrel
