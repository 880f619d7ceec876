// The strings bank's index: every position filed stays found through
// inserts that grow the table, removals that shift the runs behind them and
// moves, as a map would keep it.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "engine/stream/record_index.hpp"
#include "engine/util/random.hpp"

namespace corvalune::stream {
namespace {

using Key = RecordIndex::Key;

Key key_of(double freq, double rate) { return {std::bit_cast<std::uint64_t>(freq), std::bit_cast<std::uint64_t>(rate)}; }

void expect_same(const RecordIndex& index, const std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t>& want,
                 const std::vector<Key>& gone) {
    ASSERT_EQ(index.size(), want.size());
    for (const auto& [k, position] : want) EXPECT_EQ(index.find({k.first, k.second}), std::optional(position));
    for (const Key& k : gone) {
        if (!want.contains({k.freq, k.rate})) {
            EXPECT_FALSE(index.find(k).has_value());
        }
    }
}

TEST(RecordIndex, KeepsWhatAMapKeepsThroughGrowthRemovalsAndMoves) {
    // Rounds of strings added and taken away as the bank does: the many
    // strings of a pedalled passage sharing a few decay rates, each removal
    // moving the last string into the hole.
    RecordIndex index;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> want;
    std::vector<Key> at;  // by position, as the bank's list
    std::vector<Key> gone;
    SplitMix64 draw(7);
    const double rates[] = {25.0 / 3.0, 0.5, 1.25, 3.0};
    for (int round = 0; round < 6; ++round) {
        const int adds = round % 2 == 0 ? 900 : 200;
        for (int i = 0; i < adds; ++i) {
            const Key k = key_of(30.0 + 4000.0 * draw.uniform(), rates[i % 4]);
            if (want.contains({k.freq, k.rate})) continue;
            index.insert(k, at.size());
            want[{k.freq, k.rate}] = at.size();
            at.push_back(k);
        }
        expect_same(index, want, gone);
        const std::size_t removals = at.size() * 2 / 3;
        for (std::size_t r = 0; r < removals; ++r) {
            const auto i = static_cast<std::size_t>(draw.uniform() * static_cast<double>(at.size()));
            index.erase(at[i]);
            want.erase({at[i].freq, at[i].rate});
            gone.push_back(at[i]);
            if (i + 1 != at.size()) {
                at[i] = at.back();
                index.move(at[i], i);
                want[{at[i].freq, at[i].rate}] = i;
            }
            at.pop_back();
        }
        expect_same(index, want, gone);
    }
}

TEST(RecordIndex, AnUnfiledKeyIsNotFoundAndRemovingItChangesNothing) {
    RecordIndex index;
    EXPECT_FALSE(index.find(key_of(440.0, 1.0)).has_value());
    index.erase(key_of(440.0, 1.0));
    index.insert(key_of(440.0, 1.0), 3);
    index.erase(key_of(440.0, 2.0));
    index.move(key_of(220.0, 1.0), 9);
    EXPECT_EQ(index.size(), 1u);
    EXPECT_EQ(index.find(key_of(440.0, 1.0)), std::optional<std::size_t>(3));
    EXPECT_FALSE(index.find(key_of(220.0, 1.0)).has_value());
}

}  // namespace
}  // namespace corvalune::stream
