#pragma once
// One Live session (from switching Live on): the render cache its renders share, the timing of
// the windows its edits are heard from first, and the seed
// every one of them draws from, so that a track that did not change renders to the same signal
// and is reused. Used under the synthesis lock only, by one render at a time.

#include <cstdint>
#include <limits>

#include "common/random.hpp"
#include "synth/live_edit.hpp"
#include "synth/render_cache.hpp"

namespace dovrel {

struct LiveSession {
    LiveSession() { cache.keep_room_for_edits(true); }

    RenderCache cache;
    PlayheadFirst edits;  // how long its windows take
    std::uint64_t seed = 0;
};

// A seed for a new song, drawn from the calling thread's source.
inline std::uint64_t fresh_seed() {
    return static_cast<std::uint64_t>(
        thread_random().randint(0, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace dovrel
