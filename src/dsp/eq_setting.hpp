#pragma once
// The equalizer setting that every thread reads: the on/off switch and the six gains, replaced
// as a whole by one writer (the window's editor, or a player's owner) and read without a lock by
// the workers that export and by the audio callback once per playback hop.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "dsp/eq.hpp"

namespace dovrel {

// One state of the setting as a fixed-size value: the switch and the six gains.
struct EqSnapshot {
    bool enabled = true;
    EqGains gains{};

    // The gains the equalizer is to apply: none while switched off.
    std::span<const double> in_force() const {
        return enabled ? std::span<const double>(gains) : std::span<const double>();
    }
};

// Readers never lock and never wait for the writer. Each state is written into the next of a
// ring of slots and then published by its version number; a slot carries a sequence number that
// is odd while the slot is being written and 2 * version once it holds that version:
//   writer: seq = 2v + 1; fence; fields; seq = 2v (release); published = v (release)
//   reader: v = published; s1 = seq; fields; fence; s2 = seq; a copy counts when s1 == s2 == 2v
// The writer fills a slot no reader is directed to, so a reader retries only when the writer has
// gone round the whole ring during its copy of seven values.
class EqSetting {
  public:
    // Any thread, lock-free and without allocation: the switch and gains of one published state.
    EqSnapshot snapshot() const;
    // Any thread: absent when switched off, otherwise a copy of the six gains of one state.
    std::optional<EqGains> get_gains() const;
    // The writer's thread: publishes a new state.
    void set(bool enabled, const EqGains& gains);
    // The same from the gains a caller holds: absent switches the equalizer off.
    void set(const std::optional<EqGains>& gains) {
        set(gains.has_value(), gains.value_or(EqGains{}));
    }

  private:
    struct Slot {
        std::atomic<std::uint64_t> seq{0};
        std::atomic<bool> enabled{true};
        std::array<std::atomic<double>, EQ_BANDS.size()> gains{};
    };
    static constexpr std::size_t SLOTS = 4;
    std::array<Slot, SLOTS> slots_{};
    std::atomic<std::uint64_t> published_{0};  // version 0 is the initial state in slot 0
    // Orders writers among themselves (the program has one); readers never take it.
    std::mutex writer_;
};

}  // namespace dovrel
