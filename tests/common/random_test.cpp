#include "common/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace dovrel {
namespace {

TEST(SeededRandom, SameSeedGivesSameDraws) {
    SeededRandom a(42), b(42), c(43);
    bool differs = false;
    for (int i = 0; i < 100; ++i) {
        const double x = a.random();
        EXPECT_EQ(x, b.random());
        differs |= x != c.random();
        EXPECT_GE(x, 0.0);
        EXPECT_LT(x, 1.0);
    }
    EXPECT_TRUE(differs);
}

TEST(Random, RandintCoversInclusiveRangeOnly) {
    SeededRandom rng(7);
    std::set<std::int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const auto v = rng.randint(-2, 2);
        ASSERT_GE(v, -2);
        ASSERT_LE(v, 2);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 5u);
}

TEST(Random, WeightedIndexFollowsWeights) {
    SeededRandom rng(11);
    const std::array<double, 3> weights = {40.0, 0.0, 60.0};
    std::array<int, 3> counts{};
    const int n = 20000;
    for (int i = 0; i < n; ++i) ++counts[rng.weighted_index(weights)];
    EXPECT_EQ(counts[1], 0);
    EXPECT_NEAR(counts[0] / double(n), 0.4, 0.02);
    EXPECT_NEAR(counts[2] / double(n), 0.6, 0.02);
}

TEST(Random, SampleIndicesAreDistinct) {
    SeededRandom rng(3);
    for (int round = 0; round < 50; ++round) {
        const auto picked = rng.sample_indices(10, 4);
        ASSERT_EQ(picked.size(), 4u);
        const std::set<std::size_t> unique(picked.begin(), picked.end());
        EXPECT_EQ(unique.size(), 4u);
        for (auto i : picked) EXPECT_LT(i, 10u);
    }
    EXPECT_THROW(rng.sample_indices(3, 4), std::invalid_argument);
}

// ---- the mappings from raw engine output to draws ------------------------------------------

// The engine's raw output is what makes seeds portable; the standard fixes it: the 10000th
// output of a default-seeded mt19937_64.
TEST(SeededRandom, EngineOutputIsTheStandardOne) {
    std::mt19937_64 engine;
    engine.discard(9999);
    EXPECT_EQ(engine(), 9981545732273789042ull);
}

TEST(SeededRandom, RealsAreTheTop53BitsOfOneOutputEach) {
    SeededRandom rng(31);
    std::mt19937_64 raw(31);
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t x = raw();
        ASSERT_EQ(rng.random(), static_cast<double>(x >> 11) / 9007199254740992.0) << i;
    }
    EXPECT_EQ(uniform_unit(0), 0.0);
    EXPECT_EQ(uniform_unit(~std::uint64_t{0}), 1.0 - 0x1.0p-53);  // never 1
    EXPECT_EQ(uniform_unit(std::uint64_t{1} << 63), 0.5);
}

TEST(Random, MultiplyWideGivesThe128BitProduct) {
    struct Case {
        std::uint64_t a, b, high, low;
    };
    const std::uint64_t max = ~std::uint64_t{0};
    const Case cases[] = {
        {0, max, 0, 0},
        {max, max, max - 1, 1},  // (2^64 - 1)^2 = 2^128 - 2^65 + 1
        {std::uint64_t{1} << 63, 6, 3, 0},
        {0x123456789ABCDEF0ull, 0x0FEDCBA987654321ull, 0x0121FA00AD77D742ull,
         0x2236D88FE5618CF0ull},
        {0xFFFFFFFFull, 0xFFFFFFFFull, 0, 0xFFFFFFFE00000001ull},
    };
    for (const Case& c : cases) {
        std::uint64_t high = 0;
        EXPECT_EQ(multiply_wide(c.a, c.b, high), c.low) << c.a << " * " << c.b;
        EXPECT_EQ(high, c.high) << c.a << " * " << c.b;
    }
}

// Lemire's method on scripted raw outputs: the draw is the high half of x * s, and an x whose
// low half falls below 2^64 mod s is drawn again (that keeps every result equally likely).
TEST(Random, UniformBelowRejectsOnlyTheBiasedLowProducts) {
    struct Case {
        std::uint64_t s;
        std::vector<std::uint64_t> outputs;  // raw outputs in order
        std::uint64_t expected;
        std::size_t used;  // outputs taken
    };
    const std::uint64_t half = std::uint64_t{1} << 63;
    const Case cases[] = {
        {6, {half + (half >> 1)}, 4, 1},  // 0.75 * 6: high half 4, low half 2^63
        {3, {0, half}, 1, 2},             // 2^64 mod 3 = 1: a low half of 0 is rejected
        {3, {0, 0, ~std::uint64_t{0}}, 2, 3},
        {half + 1, {0, 1}, 0, 2},  // 2^64 mod s = 2^63 - 1
        {half + 1, {3}, 1, 1},     // 3 * s = 2^64 + 2^63 + 3
        {1, {0}, 0, 1},            // 2^64 mod 1 = 0: nothing is rejected
    };
    for (const Case& c : cases) {
        std::size_t used = 0;
        const std::uint64_t got = uniform_below(c.s, [&] { return c.outputs.at(used++); });
        EXPECT_EQ(got, c.expected) << "s=" << c.s;
        EXPECT_EQ(used, c.used) << "s=" << c.s;
    }
}

// Fixed draws of each mapping for a fixed seed (checked against the mappings written out apart
// on the engine's raw output): a change of any mapping changes the songs that
// every seed gives, and must show up here.
TEST(SeededRandom, PinnedDrawsOfEveryMapping) {
    SeededRandom rng(2024);
    std::vector<double> reals;
    for (int i = 0; i < 3; ++i) reals.push_back(rng.random());
    EXPECT_EQ(reals, (std::vector<double>{0x1.39b1c9e957cb2p-1, 0x1.96e50634f5cdbp-1,
                                          0x1.10086ce6c6f18p-2}));
    std::vector<std::int64_t> dice;
    for (int i = 0; i < 8; ++i) dice.push_back(rng.randint(1, 6));
    EXPECT_EQ(dice, (std::vector<std::int64_t>{3, 1, 1, 6, 4, 2, 4, 4}));
    EXPECT_EQ(rng.randint(-1000000, 1000000), 205322);
    EXPECT_EQ(rng.randint(0, std::numeric_limits<std::int64_t>::max()), 8614439338595877384);
    EXPECT_EQ(rng.randint(std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max()),
              4522990366259962114);
    EXPECT_EQ(rng.uniform(-2.0, 3.0), -0x1.c0dffe2ff4ce2p+0);
    std::array<double, 3> filled{};
    rng.fill_uniform(filled, 10.0, 20.0);
    EXPECT_EQ(filled, (std::array<double, 3>{0x1.703b3f3488ac6p+3, 0x1.ac598a6c5259p+3,
                                             0x1.36ccc95bdcbap+4}));
    EXPECT_EQ(rng.choice_index(7), 5u);
    const std::array<double, 3> weights{1.0, 2.0, 3.0};
    EXPECT_EQ(rng.weighted_index(weights), 1u);
    EXPECT_EQ(rng.sample_indices(10, 3), (std::vector<std::size_t>{9, 5, 4}));
}

TEST(SeededRandom, RandintRefusesAnEmptyRange) {
    SeededRandom rng(1);
    EXPECT_THROW(rng.randint(3, 2), std::invalid_argument);
    EXPECT_EQ(rng.randint(5, 5), 5);
}

TEST(ThreadRandom, EachThreadHasItsOwnSource) {
    Random* main_source = &thread_random();
    Random* other_source = nullptr;
    std::thread([&] { other_source = &thread_random(); }).join();
    EXPECT_NE(main_source, other_source);
    // Two platform-seeded sources do not repeat each other.
    double a = thread_random().random(), b = 0.0;
    std::thread([&] { b = thread_random().random(); }).join();
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace dovrel
