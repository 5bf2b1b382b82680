/*
 * Passes the setting from writer to readers through a ring of slots: a write fills the next slot
 * before publishing its version, and a read copies the published slot, starting over if it was
 * rewritten meanwhile.
 */
#include "dsp/eq_setting.hpp"

namespace dovrel {

EqSnapshot EqSetting::snapshot() const {
    for (;;) {
        const std::uint64_t version = published_.load(std::memory_order_acquire);
        const Slot& slot = slots_[version % SLOTS];
        const std::uint64_t before = slot.seq.load(std::memory_order_acquire);
        EqSnapshot copy;
        copy.enabled = slot.enabled.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < copy.gains.size(); ++i)
            copy.gains[i] = slot.gains[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        const std::uint64_t after = slot.seq.load(std::memory_order_relaxed);
        // Equal numbers alone would not do: after loading version 1, slot 1 may already hold
        // version 5 with seq 10.
        if (before == 2 * version && after == before) return copy;
    }
}

std::optional<EqGains> EqSetting::get_gains() const {
    const EqSnapshot copy = snapshot();
    if (!copy.enabled) return std::nullopt;
    return copy.gains;
}

void EqSetting::set(bool enabled, const EqGains& gains) {
    std::lock_guard lock(writer_);
    const std::uint64_t version = published_.load(std::memory_order_relaxed) + 1;
    Slot& slot = slots_[version % SLOTS];
    slot.seq.store(2 * version + 1, std::memory_order_relaxed);
    // Pairs with the acquire fence in snapshot: a reader that saw a new field also sees this odd
    // number or a later one.
    std::atomic_thread_fence(std::memory_order_release);
    slot.enabled.store(enabled, std::memory_order_relaxed);
    for (std::size_t i = 0; i < gains.size(); ++i)
        slot.gains[i].store(gains[i], std::memory_order_relaxed);
    slot.seq.store(2 * version, std::memory_order_release);
    published_.store(version, std::memory_order_release);
}

}  // namespace dovrel
