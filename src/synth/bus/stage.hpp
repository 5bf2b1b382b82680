#pragma once
// What the stages of the master bus share.
//
// A stage over the bed or the summed mix is a struct built from a BusContext, with
//   void process(std::span<double> x)
// that changes x in place and keeps in its members whatever carries from one call to the next.
// A StageChain runs a list of them in order; the lists are in synth/master.hpp.

#include <cstddef>
#include <functional>
#include <span>
#include <tuple>

#include "common/random.hpp"

namespace dovrel {

class WorkPool;

struct BusContext {
    Random& rng;     // the render's source, drawn by one stage at a time
    WorkPool* pool;  // for stages that run over the whole mix at once (may be null)
};

template <class... Stages>
class StageChain {
  public:
    explicit StageChain(const BusContext& context) : stages_(Stages(context)...) {}

    void process(std::span<double> x) {
        std::apply([x](Stages&... stage) { (stage.process(x), ...); }, stages_);
    }

  private:
    std::tuple<Stages...> stages_;
};

// Samples per parallel piece of a whole-mix pass.
inline constexpr std::size_t BUS_RANGE = std::size_t{1} << 16;

// f(begin, end) for the consecutive pieces of BUS_RANGE samples (the last one shorter) that
// cover [0, n), side by side on the pool when there is one.
void for_ranges(std::size_t n, WorkPool* pool,
                const std::function<void(std::size_t, std::size_t)>& f);
// The same over [begin, end): the pieces of [0, n) above, each cut to [begin, end).
void for_ranges(std::size_t begin, std::size_t end, WorkPool* pool,
                const std::function<void(std::size_t, std::size_t)>& f);

}  // namespace dovrel
