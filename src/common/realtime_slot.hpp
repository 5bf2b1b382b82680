#pragma once
// A value replaced whole by ordinary threads and read by a real-time thread (the audio callback)
// without a lock, an allocation or a release.
//
// The reader pins the current value for as long as it needs it: it announces the raw pointer it
// read in a pin record, then checks that the slot still holds it (a hazard pointer):
//   reader: p = current; record = p; while (current != p) { p = current; record = p; }
//   writer: current = new; wait until no record holds old; release old
// All of these are sequentially consistent, so either the writer sees the announcement and waits
// for the pin to end, or the reader sees the new value and moves its pin to it. A pin lasts one
// audio block, so a writer waits at most that long; the value it replaced is then released on
// the writer's thread, never on the reader's.
//
// Threads: `store` and `load` on any thread that may wait (they take a mutex; `store` also waits
// for pins of the value it replaces); `Pin` on any thread, lock-free, at most PINS at once.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace dovrel {

template <typename T>
class RealtimeSlot {
    // One reader's announcement of the value it reads.
    struct Record {
        std::atomic<bool> busy{false};
        std::atomic<const T*> pinned{nullptr};
    };

  public:
    // Readers that can hold a pin at the same moment (the program has one audio callback).
    static constexpr std::size_t PINS = 4;

    RealtimeSlot() = default;
    RealtimeSlot(const RealtimeSlot&) = delete;
    RealtimeSlot& operator=(const RealtimeSlot&) = delete;

    // Replaces the value (null for none). Returns once no reader can still see the old one; the
    // old value is released here, by the caller, when this held its last reference.
    void store(std::shared_ptr<const T> value) {
        std::shared_ptr<const T> old;
        {
            std::lock_guard lock(mutex_);
            old = std::exchange(owner_, std::move(value));
            current_.store(owner_.get());
        }
        if (old) wait_unpinned(old.get());
    }

    // The current value, shared.
    std::shared_ptr<const T> load() const {
        std::lock_guard lock(mutex_);
        return owner_;
    }

    // The current value for a real-time reader: stays valid until the pin ends, whatever is
    // stored meanwhile. Pins nothing (get() is null) when PINS readers already hold pins.
    class Pin {
      public:
        explicit Pin(const RealtimeSlot& slot) {
            for (Record& r : slot.records_) {
                bool free = false;
                if (r.busy.compare_exchange_strong(free, true)) {
                    record_ = &r;
                    break;
                }
            }
            if (record_ == nullptr) return;
            const T* p = slot.current_.load();
            for (;;) {
                record_->pinned.store(p);
                const T* now = slot.current_.load();
                if (now == p) break;
                p = now;
            }
            value_ = p;
        }
        ~Pin() {
            if (record_ == nullptr) return;
            record_->pinned.store(nullptr);
            record_->busy.store(false);
        }
        Pin(const Pin&) = delete;
        Pin& operator=(const Pin&) = delete;

        const T* get() const { return value_; }

      private:
        Record* record_ = nullptr;
        const T* value_ = nullptr;
    };

  private:
    void wait_unpinned(const T* old) const {
        for (const Record& r : records_) {
            while (r.pinned.load() == old) std::this_thread::yield();
        }
    }

    mutable std::mutex mutex_;  // writers and shared readers only
    std::shared_ptr<const T> owner_;
    std::atomic<const T*> current_{nullptr};
    mutable std::array<Record, PINS> records_{};
};

}  // namespace dovrel
