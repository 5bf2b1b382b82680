// The slot that hands a whole value to a real-time reader: what a pin sees, how long it keeps a
// value alive, and on which thread a replaced value is released.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/realtime_slot.hpp"

namespace dovrel {
namespace {

// A value that records on which thread it was released and poisons itself when it goes, so a
// reader that still uses it afterwards sees a wrong checksum.
struct Tracked {
    static constexpr std::size_t N = 256;
    int id = 0;
    std::vector<int> data;
    explicit Tracked(int i) : id(i), data(N, i) {}
    bool intact() const {
        if (data.size() != N) return false;
        for (int v : data)
            if (v != id) return false;
        return true;
    }
};

struct ReleaseLog {
    std::mutex mutex;
    std::vector<std::pair<int, std::thread::id>> released;  // id, releasing thread

    std::shared_ptr<const Tracked> make(int id) {
        return std::shared_ptr<const Tracked>(new Tracked(id), [this](const Tracked* t) {
            {
                std::lock_guard lock(mutex);
                released.emplace_back(t->id, std::this_thread::get_id());
            }
            const_cast<Tracked*>(t)->data.assign(Tracked::N, -1);
            delete t;
        });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return released.size();
    }
};

TEST(RealtimeSlot, PinSeesWhatWasStoredLastAndNothingBeforeTheFirst) {
    ReleaseLog log;
    RealtimeSlot<Tracked> slot;
    {
        const RealtimeSlot<Tracked>::Pin pin(slot);
        EXPECT_EQ(pin.get(), nullptr);
    }
    EXPECT_EQ(slot.load(), nullptr);
    for (int id : {1, 2, 3}) {
        slot.store(log.make(id));
        const RealtimeSlot<Tracked>::Pin pin(slot);
        ASSERT_NE(pin.get(), nullptr);
        EXPECT_EQ(pin.get()->id, id);
        EXPECT_EQ(slot.load()->id, id);
    }
    // Replaced values without other owners are gone at once; the last one stays.
    EXPECT_EQ(log.count(), 2u);
    slot.store(nullptr);
    EXPECT_EQ(log.count(), 3u);
    const RealtimeSlot<Tracked>::Pin pin(slot);
    EXPECT_EQ(pin.get(), nullptr);
}

// A value replaced while a reader holds it stays whole until the pin ends; the store waits for
// that and the value is released on the storing thread, not on the reader's.
TEST(RealtimeSlot, ReplacedValueOutlivesThePinAndIsReleasedByTheWriter) {
    ReleaseLog log;
    RealtimeSlot<Tracked> slot;
    slot.store(log.make(1));

    std::atomic<bool> pinned{false}, unpin{false}, stored{false};
    std::atomic<bool> still_intact{false};
    std::thread::id reader_id;
    std::thread reader([&] {
        reader_id = std::this_thread::get_id();
        const RealtimeSlot<Tracked>::Pin pin(slot);
        pinned = true;
        while (!unpin) std::this_thread::yield();
        still_intact = pin.get() != nullptr && pin.get()->id == 1 && pin.get()->intact();
    });
    while (!pinned) std::this_thread::yield();

    std::thread::id writer_id;
    std::thread writer([&] {
        writer_id = std::this_thread::get_id();
        slot.store(log.make(2));
        stored = true;
    });
    // Once the new value is in place, a pin taken now sees it, while the old value, still
    // pinned, is not released and the writer has not returned.
    for (;;) {
        const RealtimeSlot<Tracked>::Pin fresh(slot);
        ASSERT_NE(fresh.get(), nullptr);
        if (fresh.get()->id == 2) break;
        std::this_thread::yield();
    }
    EXPECT_FALSE(stored.load());
    EXPECT_EQ(log.count(), 0u);
    unpin = true;
    reader.join();
    writer.join();
    EXPECT_TRUE(still_intact.load());
    ASSERT_EQ(log.count(), 1u);
    EXPECT_EQ(log.released[0].first, 1);
    EXPECT_EQ(log.released[0].second, writer_id);
    EXPECT_NE(log.released[0].second, reader_id);
}

// A value that other owners still share is not released by the store at all.
TEST(RealtimeSlot, ValueSharedElsewhereSurvivesItsReplacement) {
    ReleaseLog log;
    RealtimeSlot<Tracked> slot;
    slot.store(log.make(1));
    std::shared_ptr<const Tracked> kept = slot.load();
    slot.store(log.make(2));
    EXPECT_EQ(log.count(), 0u);
    EXPECT_TRUE(kept->intact());
    kept.reset();
    EXPECT_EQ(log.count(), 1u);
}

TEST(RealtimeSlot, ReadersBeyondThePinRecordsPinNothing) {
    ReleaseLog log;
    RealtimeSlot<Tracked> slot;
    slot.store(log.make(7));
    std::vector<std::unique_ptr<RealtimeSlot<Tracked>::Pin>> pins;
    for (std::size_t k = 0; k < RealtimeSlot<Tracked>::PINS; ++k) {
        pins.push_back(std::make_unique<RealtimeSlot<Tracked>::Pin>(slot));
        ASSERT_NE(pins.back()->get(), nullptr) << "pin " << k;
    }
    const RealtimeSlot<Tracked>::Pin extra(slot);
    EXPECT_EQ(extra.get(), nullptr);
    pins.pop_back();  // a record is free again
    const RealtimeSlot<Tracked>::Pin again(slot);
    ASSERT_NE(again.get(), nullptr);
    EXPECT_EQ(again.get()->id, 7);
}

// Two writers replace the value as fast as they can while two readers pin it over and over: a
// reader only ever sees whole values, never an older one after a newer one from the same
// writer, every value is released exactly once, and never on a reader's thread.
TEST(RealtimeSlot, ReadersSeeOnlyWholeValuesWhileWritersReplaceThem) {
    ReleaseLog log;
    RealtimeSlot<Tracked> slot;
    constexpr int PER_WRITER = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, backwards{0};
    std::atomic<long> reads{0};
    std::vector<std::thread::id> reader_ids(2);
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            reader_ids[r] = std::this_thread::get_id();
            int last_seen[2] = {0, 0};
            while (!done) {
                const RealtimeSlot<Tracked>::Pin pin(slot);
                const Tracked* t = pin.get();
                if (t == nullptr) continue;
                if (!t->intact()) ++torn;
                const int writer = t->id % 2, seq = t->id / 2;
                if (seq < last_seen[writer]) ++backwards;
                last_seen[writer] = seq;
                ++reads;
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int k = 1; k <= PER_WRITER; ++k) slot.store(log.make(2 * k + w));
        });
    }
    for (std::thread& t : writers) t.join();
    while (reads < 1000) std::this_thread::yield();
    done = true;
    for (std::thread& t : readers) t.join();
    slot.store(nullptr);

    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    ASSERT_EQ(log.count(), 2u * PER_WRITER);
    std::vector<int> times(2 * PER_WRITER + 2, 0);
    for (const auto& [id, thread] : log.released) {
        ++times[id];
        EXPECT_NE(thread, reader_ids[0]);
        EXPECT_NE(thread, reader_ids[1]);
    }
    for (int id = 2; id < 2 * PER_WRITER + 2; ++id) ASSERT_EQ(times[id], 1) << "value " << id;
}

}  // namespace
}  // namespace dovrel
