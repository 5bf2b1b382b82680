#include "common/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>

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
