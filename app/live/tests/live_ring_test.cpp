// The lock-free ring and the channels: exact capacity, wrapping in two
// pieces, order across threads, sends after the receiver is gone, and a
// bounded channel's drops.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include "app/live/channel.hpp"
#include "app/live/ring.hpp"

using namespace corvalune::live;

// A ring of capacity 5 holds five values and no more, and once the data wraps, peek returns it as
// two spans.
TEST(Ring, HoldsExactlyItsCapacityAndWrapsInTwoPieces) {
    Ring<float> ring(5);
    const std::vector<float> in{1, 2, 3, 4, 5, 6, 7};
    // write returns how many values it accepted: 5 of 7.
    EXPECT_EQ(ring.write(in), 5u);
    EXPECT_EQ(ring.free_space(), 0u);
    EXPECT_FALSE(ring.push(8));
    float x = 0;
    ASSERT_TRUE(ring.pop(x));
    EXPECT_EQ(x, 1);
    // The three values are contiguous, so the second span is empty.
    auto [a, b] = ring.peek(3);
    EXPECT_EQ(std::vector<float>(a.begin(), a.end()), (std::vector<float>{2, 3, 4}));
    EXPECT_TRUE(b.empty());
    // release consumes what peek showed, freeing room for the next write.
    ring.release(3);
    EXPECT_EQ(ring.write(std::vector<float>{6, 7, 8, 9}), 4u);
    EXPECT_EQ(ring.readable(), 5u);
    // Five readable values split at the end of storage: 5 before it, 6 through 9 after.
    auto [c, d] = ring.peek(5);
    EXPECT_EQ(std::vector<float>(c.begin(), c.end()), (std::vector<float>{5}));
    EXPECT_EQ(std::vector<float>(d.begin(), d.end()), (std::vector<float>{6, 7, 8, 9}));

    // A ring of capacity zero never accepts a value.
    Ring<int> none(0);
    EXPECT_FALSE(none.push(1));
    EXPECT_EQ(none.free_space(), 0u);
    EXPECT_EQ(none.readable(), 0u);
}

TEST(Ring, OneProducerAndOneConsumerKeepOrder) {
    Ring<std::uint32_t> ring(1000);
    constexpr std::uint32_t kCount = 200000;
    // Writes may be partial; next advances only by what was accepted, and iota regenerates the
    // rest on the next pass.
    std::thread producer([&] {
        std::vector<std::uint32_t> chunk(37);
        std::uint32_t next = 0;
        while (next < kCount) {
            std::iota(chunk.begin(), chunk.end(), next);
            // Shortens the final chunk so nothing past kCount is written.
            const std::size_t n = std::min<std::size_t>(chunk.size(), kCount - next);
            next += static_cast<std::uint32_t>(ring.write(std::span(chunk).first(n)));
        }
    });
    std::uint32_t expected = 0;
    bool in_order = true;
    while (expected < kCount) {
        // The consumer takes whatever is readable, checks both spans in order, then releases that
        // many.
        const std::size_t n = ring.readable();
        auto [a, b] = ring.peek(n);
        for (auto v : a) in_order &= v == expected++;
        for (auto v : b) in_order &= v == expected++;
        ring.release(n);
    }
    producer.join();
    EXPECT_TRUE(in_order);
}

TEST(Channel, ManySendersOneReceiverEachSendersOrderKept) {
    auto [tx, rx] = channel<std::pair<int, int>>();
    constexpr int kPer = 20000;
    std::vector<std::thread> senders;
    for (int s = 0; s < 3; ++s)
        senders.emplace_back([tx = tx, s] {
            for (int i = 0; i < kPer; ++i) ASSERT_TRUE(tx.send({s, i}));
        });
    std::vector<int> next(3, 0);
    int received = 0;
    bool in_order = true;
    while (received < 3 * kPer) {
        std::pair<int, int> v;
        if (!rx.try_receive(v)) continue;
        // Values from each sender must arrive with consecutive sequence numbers.
        in_order &= v.second == next[v.first]++;
        ++received;
    }
    for (auto& t : senders) t.join();
    EXPECT_TRUE(in_order);
    std::pair<int, int> v;
    EXPECT_FALSE(rx.try_receive(v));
}

TEST(Channel, SendsFailOnceTheReceiverIsGoneAndQueuedValuesAreFreed) {
    auto [tx, rx] = channel<std::unique_ptr<int>>();
    EXPECT_TRUE(tx.send(std::make_unique<int>(1)));
    EXPECT_TRUE(tx.send(std::make_unique<int>(2)));
    std::unique_ptr<int> out;
    ASSERT_TRUE(rx.try_receive(out));
    EXPECT_EQ(*out, 1);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(std::make_unique<int>(3)));
    // A default-constructed sender has no channel, and its sends fail.
    Sender<int> empty;
    EXPECT_FALSE(empty.send(1));
}

TEST(BoundedChannel, WhatFindsItFullIsDroppedAndCountedAndTheRestKeepsItsOrder) {
    auto [tx, rx] = bounded_channel<int>(4);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(tx.send(i));  // a full channel still takes the send
    // Ten sends into four slots: six found the channel full.
    EXPECT_EQ(rx.dropped(), 6u);
    int v = -1;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(rx.try_receive(v));
        EXPECT_EQ(v, i);
    }
    EXPECT_FALSE(rx.try_receive(v));
    // Room again once the receiver has taken what was there; around the end.
    for (int i = 10; i < 13; ++i) EXPECT_TRUE(tx.send(i));
    for (int i = 10; i < 13; ++i) {
        ASSERT_TRUE(rx.try_receive(v));
        EXPECT_EQ(v, i);
    }
    EXPECT_EQ(rx.dropped(), 6u);
    // try_send leaves a value that finds no room with the caller, uncounted.
    for (int i = 0; i < 4; ++i) tx.send(i);
    int extra = 99;
    // try_send takes its value by reference and leaves it with the caller when there is no room.
    EXPECT_FALSE(tx.try_send(extra));
    EXPECT_EQ(extra, 99);
    EXPECT_EQ(rx.dropped(), 6u);
}

TEST(BoundedChannel, ManySendersOneReceiverNothingLostUncountedAndEachSendersOrderKept) {
    auto [tx, rx] = bounded_channel<std::pair<int, int>>(64);
    constexpr int kPer = 20000;
    // Counts the senders still running, so the receiver knows when to stop polling.
    std::atomic<int> sending{3};
    std::vector<std::thread> senders;
    for (int s = 0; s < 3; ++s)
        senders.emplace_back([tx = tx, s, &sending] {
            for (int i = 0; i < kPer; ++i) ASSERT_TRUE(tx.send({s, i}));
            sending.fetch_sub(1);
        });
    std::vector<int> next(3, 0);
    std::uint64_t received = 0;
    bool in_order = true;
    std::pair<int, int> v;
    const auto take = [&] {
        while (rx.try_receive(v)) {
            // Drops may leave gaps, so each sender's sequence only has to rise, not run
            // consecutively.
            in_order &= v.second >= next[v.first];
            next[v.first] = v.second + 1;
            ++received;
        }
    };
    while (sending.load() > 0) take();
    for (auto& t : senders) t.join();
    // A final drain after the joins picks up anything sent after the last poll.
    take();
    EXPECT_TRUE(in_order);
    // Each value sent was either received or counted as dropped.
    EXPECT_EQ(received + rx.dropped(), 3u * kPer);
}

TEST(BoundedChannel, SendsFailOnceTheReceiverIsGoneAndValuesMoveOutWhole) {
    auto [tx, rx] = bounded_channel<std::unique_ptr<int>>(2);
    EXPECT_TRUE(tx.send(std::make_unique<int>(1)));
    std::unique_ptr<int> out;
    ASSERT_TRUE(rx.try_receive(out));
    EXPECT_EQ(*out, 1);
    EXPECT_TRUE(tx.send(std::make_unique<int>(2)));  // freed with the channel
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(std::make_unique<int>(3)));
}
