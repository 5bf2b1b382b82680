// The master bus redone over a stretch: after a sum that changed over [a, b) only, the passes
// kept from the sum before it, redone over that stretch, give the mix stages, the peak, the
// scale and the output of the whole pass over the new sum bit for bit. The sums are noise with
// abrupt changes at the stretch's ends, so an output the stretch should have reached and did not
// shows at once.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/random.hpp"
#include "synth/bus/stage.hpp"
#include "synth/bus/wow_flutter.hpp"
#include "synth/master.hpp"
#include "synth/work_pool.hpp"

namespace dovrel {
namespace {

// Across pieces of the whole-mix passes, the last one short.
constexpr std::size_t N = 3 * BUS_RANGE + 1234;

std::vector<double> noise(std::uint32_t seed, std::size_t n) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    std::vector<double> x(n);
    for (double& v : x) v = u(gen);
    return x;
}

bool same_bits(std::span<const double> a, std::span<const double> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The bus of a plan of no tracks over `sum`, finished by `finish` (the sum as it stands).
template <class Finish>
std::vector<float> run_bus(std::span<const double> sum, std::size_t from, std::size_t to,
                           std::vector<double> room, WorkPool* pool, Finish finish) {
    RenderPlan plan;
    plan.max_len = sum.size();
    SeededRandom rng(1);
    MasterBus bus(plan, rng, pool, MasterBus::Feed::Whole, std::move(room));
    bus.add_span(from, to, sum, 0, {});
    return finish(bus);
}

TEST(BusPasses, AStretchRedoneEqualsTheWholePassOverTheNewSum) {
    enum class Peak { Kept, Raised, Lowered };
    struct Case {
        const char* what;
        std::size_t a, b;
        Peak peak;
    };
    const Case cases[] = {
        {"inside one piece", 70000, 70100, Peak::Kept},
        {"across a piece's border", BUS_RANGE - 50, BUS_RANGE + 50, Peak::Kept},
        {"one sample", 100000, 100001, Peak::Kept},
        {"at the start", 0, 300, Peak::Kept},
        {"at the end", N - 300, N, Peak::Kept},
        {"nothing", 5000, 5000, Peak::Kept},
        {"a new peak", 150000, 150400, Peak::Raised},
        {"the peak taken away", 20000, 20400, Peak::Lowered},
    };
    std::vector<double> before = noise(7, N);
    before[20200] = 1.5;  // the peak, inside "the peak taken away"
    const std::vector<double> fresh = noise(8, N);
    for (const bool pooled : {false, true}) {
        WorkPool pool(3);
        WorkPool* p = pooled ? &pool : nullptr;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(pooled ? "on a pool" : "on one thread");
            std::vector<double> after = before;
            std::copy(fresh.begin() + c.a, fresh.begin() + c.b, after.begin() + c.a);
            if (c.peak == Peak::Raised) after[c.a + 7] = -2.0;
            if (c.peak == Peak::Lowered) {
                ASSERT_LT(after[20200], 1.0);
            }

            BusPasses kept;
            run_bus(before, 0, N, {}, p,
                    [&](MasterBus& bus) { return bus.finish_kept(kept, 0, N); });
            const double first_scale = kept.scale;
            // The room holds the old sum: only the stretch is written anew.
            const std::vector<float> got =
                run_bus(after, c.a, c.b, std::move(kept.sum), p,
                        [&](MasterBus& bus) { return bus.finish_kept(kept, c.a, c.b); });
            double scale = 0.0;
            const std::vector<float> want = run_bus(
                after, 0, N, {}, p, [&](MasterBus& bus) { return bus.finish(nullptr, &scale); });

            EXPECT_TRUE(same_bits(kept.sum, after));
            std::vector<double> mixed = after;
            WowFlutter::process_range(after, mixed, 0, N);
            EXPECT_TRUE(same_bits(kept.mixed, mixed)) << "the mix stages differ";
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
            EXPECT_EQ(kept.scale, scale);
            switch (c.peak) {
                case Peak::Kept:
                    EXPECT_EQ(scale, first_scale);
                    break;
                case Peak::Raised:
                    EXPECT_LT(scale, first_scale);
                    break;
                case Peak::Lowered:
                    EXPECT_GT(scale, first_scale);
                    break;
            }
        }
    }
}

// The range form of wow and flutter gives what the pass in place gives, over any stretch.
TEST(BusPasses, WowAndFlutterOverAStretchIsThePassInPlace) {
    const std::vector<double> x = noise(3, N);
    std::vector<double> whole = x;
    WowFlutter::process_range(x, whole, 0, N);
    std::vector<double> in_place = x;
    WorkPool pool(3);
    SeededRandom rng(1);
    MixStages(BusContext{rng, &pool}).process(in_place);
    EXPECT_TRUE(same_bits(whole, in_place));
    for (const auto& [a, b] : {std::pair<std::size_t, std::size_t>{0, 10},
                               {4000, 4100},
                               {BUS_RANGE - 1, BUS_RANGE + 1},
                               {N - 5, N}}) {
        std::vector<double> part(N, 0.0);
        WowFlutter::process_range(x, part, a, b, &pool);
        EXPECT_TRUE(same_bits(std::span<const double>(part).subspan(a, b - a),
                              std::span<const double>(in_place).subspan(a, b - a)))
            << a << " to " << b;
    }
}

}  // namespace
}  // namespace dovrel
