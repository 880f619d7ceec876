// The in-place stable sort orders by key and keeps equal keys in their order,
// as std::stable_sort does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/util/random.hpp"
#include "engine/util/stable_sort.hpp"

using namespace corvalune;

TEST(StableSortInPlace, MatchesTheStandardStableSort) {
    // (key, position in the input): equal keys must keep rising positions.
    SplitMix64 rng(12);
    for (const std::size_t size : {0u, 1u, 2u, 7u, 64u, 300u})
        for (const std::uint64_t keys : {1u, 3u, 1024u}) {
            std::vector<std::pair<std::uint64_t, std::size_t>> items;
            for (std::size_t i = 0; i < size; ++i) items.emplace_back(rng.next() % keys, i);
            std::vector<std::pair<std::uint64_t, std::size_t>> expected = items;
            std::stable_sort(expected.begin(), expected.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            stable_sort_in_place(std::span(items), [](const auto& e) { return e.first; });
            EXPECT_EQ(items, expected) << size << " items, " << keys << " keys";
        }
}
