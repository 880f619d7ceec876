// The key display: entries applied at their times in arrival order, the loss
// of entries when the ring is full, the reset entry, and a renderer and a
// window on two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/live/keys.hpp"

using namespace corvalune::live;

TEST(Keys, AKeyIsDownBetweenItsNoteOnAndNoteOff) {
    Keys keys;
    keys.send({1000, 60, 1});
    keys.send({2000, 60, 0});
    EXPECT_FALSE(keys.at(999).held[60]);
    EXPECT_TRUE(keys.at(1500).held[60]);
    EXPECT_EQ(keys.at(1500).held.count(), 1u);
    EXPECT_FALSE(keys.at(2500).held[60]);
}

TEST(Keys, EntriesStayInArrivalOrderBehindOneNotYetDue) {
    Keys keys;
    keys.send({3000, 64, 1});
    keys.send({1000, 67, 1});  // earlier time, later arrival: waits behind 64
    keys.send({3000, kSustainCode, 90});
    EXPECT_FALSE(keys.at(2000).held[67]);
    const KeyView v = keys.at(3000);
    EXPECT_TRUE(v.held[64]);
    EXPECT_TRUE(v.held[67]);
    EXPECT_EQ(v.sustain, 90);
}

TEST(Keys, PedalsResetAndUnknownCodes) {
    Keys keys;
    keys.send({10, 21, 1});
    keys.send({10, 127, 1});
    keys.send({10, kSustainCode, 127});
    keys.send({10, kSostenutoCode, 64});
    keys.send({10, kSoftCode, 1});
    KeyView v = keys.at(10);
    EXPECT_EQ(v.held.count(), 2u);
    EXPECT_TRUE(v.held[127]);
    EXPECT_EQ(v.sustain, 127);
    EXPECT_EQ(v.sostenuto, 64);
    EXPECT_EQ(v.soft, 1);

    keys.send({20, 203, 5});
    keys.send({20, 150, 5});
    EXPECT_EQ(keys.at(20), v);  // ignored codes change nothing

    keys.send({30, kResetCode, 0});
    keys.send({31, 60, 1});
    EXPECT_EQ(keys.at(29), v);
    v = keys.at(30);
    EXPECT_EQ(v, KeyView{});
    EXPECT_TRUE(keys.at(31).held[60]);
}

TEST(Keys, AFullRingDropsTheNextEntryAndTheDisplayStartsClean) {
    Keys keys;
    keys.send({0, 40, 1});
    EXPECT_TRUE(keys.at(0).held[40]);  // a key held before the loss
    keys.send({1, kSustainCode, 77});
    for (std::size_t i = 1; i < Keys::kCapacity; ++i) keys.send({1 + i, 60, static_cast<std::uint8_t>(i % 2)});
    keys.send({1'000'000, 100, 1});  // dropped: the ring is full
    const KeyView v = keys.at(~0ull);
    // Cleared first, so key 40 is up; then every entry of the ring applies.
    EXPECT_FALSE(v.held[40]);
    EXPECT_FALSE(v.held[100]);
    EXPECT_TRUE(v.held[60]);
    EXPECT_EQ(v.sustain, 77);
    // And the display works on after the loss.
    keys.send({2'000'000, 50, 1});
    EXPECT_TRUE(keys.at(2'000'000).held[50]);
}

TEST(Keys, ARendererAndAWindowOnTwoThreads) {
    Keys keys;
    std::atomic<bool> done{false};
    std::thread renderer([&] {
        for (std::uint64_t t = 0; t < 50000; ++t)
            keys.send({t, static_cast<std::uint8_t>(21 + t % 88), static_cast<std::uint8_t>((t / 88) % 2)});
        done = true;
    });
    std::uint64_t seen = 0;
    bool only_piano_keys = true;
    while (!done) {
        const KeyView v = keys.at(seen += 7);
        for (int k = 0; k < 128; ++k) only_piano_keys &= !v.held[k] || (k >= 21 && k <= 108);
    }
    renderer.join();
    EXPECT_TRUE(only_piano_keys);
    keys.at(~0ull);
    keys.send({50000, kResetCode, 0});
    EXPECT_EQ(keys.at(~0ull), KeyView{});
}
