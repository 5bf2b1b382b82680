/*
 * Cuts a pass into fixed pieces, run on the pool or in order on the calling thread.
 */
#include "synth/bus/stage.hpp"

#include <algorithm>

#include "synth/work_pool.hpp"

namespace dovrel {

void for_ranges(std::size_t n, WorkPool* pool,
                const std::function<void(std::size_t, std::size_t)>& f) {
    // Rounds up: 65537 samples make two pieces, 0 make none.
    const std::size_t pieces = (n + BUS_RANGE - 1) / BUS_RANGE;
    auto one = [&](std::size_t p) { f(p * BUS_RANGE, std::min(n, (p + 1) * BUS_RANGE)); };
    if (pool != nullptr)
        pool->parallel_for(pieces, one, /*leaf=*/true);
    else
        for (std::size_t p = 0; p < pieces; ++p) one(p);
}

}  // namespace dovrel
