/*
 * Cuts a sample range at multiples of BUS_RANGE counted from sample 0, not from begin, so a pass
 * over part of the mix meets the same piece borders as one over the whole.
 */
#include "synth/bus/stage.hpp"

#include <algorithm>

#include "synth/work_pool.hpp"

namespace dovrel {

void for_ranges(std::size_t n, WorkPool* pool,
                const std::function<void(std::size_t, std::size_t)>& f) {
    for_ranges(0, n, pool, f);
}

void for_ranges(std::size_t begin, std::size_t end, WorkPool* pool,
                const std::function<void(std::size_t, std::size_t)>& f) {
    if (begin >= end) return;
    const std::size_t first = begin / BUS_RANGE;
    // For [70000, 140000), first is 1 and pieces is 2: [70000, 131072) and [131072, 140000).
    const std::size_t pieces = (end + BUS_RANGE - 1) / BUS_RANGE - first;
    auto one = [&](std::size_t k) {
        const std::size_t p = first + k;
        f(std::max(begin, p * BUS_RANGE), std::min(end, (p + 1) * BUS_RANGE));
    };
    if (pool != nullptr)
        pool->parallel_for(pieces, one, /*leaf=*/true);
    else
        for (std::size_t k = 0; k < pieces; ++k) one(k);
}

}  // namespace dovrel
