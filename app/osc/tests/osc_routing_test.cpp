// Live note routing: with a sink installed, notes, controllers and all notes
// off go to it at their due instants instead of the render side; switching
// the sink off or away lets go of everything it may hold.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "app/osc/link.hpp"
#include "app/osc/tests/link_fixture.hpp"

using namespace corvalune;
using namespace corvalune::osc;
using namespace corvalune::osc::test;
using Bytes3 = std::array<std::uint8_t, 3>;

namespace {

std::vector<Bytes3> bytes_of(const std::vector<SinkLog::Entry>& entries) {
    std::vector<Bytes3> out;
    for (const auto& e : entries) out.push_back(e.bytes);
    return out;
}

// Sustain up and all notes off, channel by channel.
std::vector<Bytes3> closing() {
    std::vector<Bytes3> out;
    for (std::uint8_t c = 0; c < 16; ++c) {
        out.push_back({static_cast<std::uint8_t>(0xB0 + c), 64, 0});
        out.push_back({static_cast<std::uint8_t>(0xB0 + c), 123, 0});
    }
    return out;
}

TEST_F(LinkTest, RoutedNotesReachTheSinkWhenDueAndLevelsStillPlay) {
    auto log = std::make_shared<SinkLog>();
    link_->route(SinkLog::sink(log));
    client_->send("/cv/note_off", {61});
    client_->send("/cv/cc", {64, 127, 16});
    const auto sent = std::chrono::steady_clock::now();
    client_->send_bytes(bundle(tag_from_now(0.05)).element(encoded("/cv/note_on", {60, 100, 2})));
    client_->send("/cv/level", {-6, 3});
    client_->sync();

    const std::vector<SinkLog::Entry> got = log->wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    // Those due at once at once; the stamped note 50 ms later.
    EXPECT_EQ(bytes_of(got), (std::vector<Bytes3>{{0x80, 61, 0}, {0xBF, 64, 127}, {0x91, 60, 100}}));
    EXPECT_GE(got[2].at - sent, std::chrono::milliseconds(45));
    // Only the level reached the render side.
    EXPECT_EQ(record_->take(), (std::vector<Played>{{Played::Kind::level, kNow + kDelay, 2, {}, -6.0f}}));
}

TEST_F(LinkTest, OverdueMessagesLeaveInArrivalOrder) {
    // The first call holds the router up, so that both later messages are
    // overdue when it looks again, the second due before the first.
    auto log = std::make_shared<SinkLog>();
    auto first = std::make_shared<std::atomic<bool>>(true);
    link_->route([log, first](const MidiBytes& b) {
        if (first->exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        SinkLog::sink(log)(b);
    });
    // Both are stamped before anything is sent: however long the sends take,
    // both are due before the router is let go.
    const Bytes later = bundle(tag_from_now(0.1)).element(encoded("/cv/note_on", {51, 1}));
    const Bytes sooner = bundle(tag_from_now(0.05)).element(encoded("/cv/note_on", {52, 1}));
    client_->send("/cv/note_on", {50, 1});
    client_->send_bytes(later);
    client_->send_bytes(sooner);
    const std::vector<SinkLog::Entry> got = log->wait_for(3);
    EXPECT_EQ(bytes_of(got), (std::vector<Bytes3>{{0x90, 50, 1}, {0x90, 51, 1}, {0x90, 52, 1}}));
}

TEST_F(LinkTest, RoutedAllNotesOffGoesToEveryChannelOfTheSink) {
    auto log = std::make_shared<SinkLog>();
    link_->route(SinkLog::sink(log));
    client_->send("/cv/all_notes_off", {});
    client_->sync();
    std::vector<Bytes3> expected;
    for (std::uint8_t c = 0; c < 16; ++c) expected.push_back({static_cast<std::uint8_t>(0xB0 + c), 123, 0});
    EXPECT_EQ(bytes_of(log->wait_for(16)), expected);
    EXPECT_TRUE(record_->take().empty());  // no reset on the render side
}

TEST_F(LinkTest, SwitchingRoutingOffOrAwayClosesTheSink) {
    auto log = std::make_shared<SinkLog>();
    link_->route(SinkLog::sink(log));
    client_->send("/cv/note_on", {60, 100});
    client_->sync();
    ASSERT_EQ(log->wait_for(1).size(), 1u);

    // A new sink: the old one hears its closing messages, the new one what
    // follows.
    auto next = std::make_shared<SinkLog>();
    link_->route(SinkLog::sink(next));
    const std::vector<Bytes3> old = bytes_of(log->wait_for(33));
    ASSERT_EQ(old.size(), 33u);
    EXPECT_EQ(old[0], (Bytes3{0x90, 60, 100}));
    EXPECT_EQ(std::vector<Bytes3>(old.begin() + 1, old.end()), closing());
    client_->send("/cv/note_on", {62, 100});
    client_->sync();
    EXPECT_EQ(bytes_of(next->wait_for(1)), (std::vector<Bytes3>{{0x90, 62, 100}}));

    // Off: the sink closes and notes play on the render side again.
    link_->route(std::nullopt);
    EXPECT_EQ(next->wait_for(33).size(), 33u);
    client_->send("/cv/note_on", {64, 100});
    client_->sync();
    EXPECT_EQ(record_->take(), (std::vector<Played>{midi(kNow + kDelay, 0, 0x90, 64, 100)}));
    EXPECT_EQ(next->wait_for(33).size(), 33u);
}

TEST_F(LinkTest, RoutedVelocitiesPassTheSwitchedOnTable) {
    link_.reset();
    open(true);
    auto log = std::make_shared<SinkLog>();
    link_->route(SinkLog::sink(log));
    client_->send("/cv/note_on", {60, 100, 4});
    client_->send("/cv/note_on", {60, 0, 4});
    client_->sync();
    EXPECT_EQ(bytes_of(log->wait_for(2)), (std::vector<Bytes3>{{0x93, 60, 51}, {0x93, 60, 0}}));
}

TEST_F(LinkTest, DroppingTheLinkClosesItsSinkAndDiscardsWhatWaits) {
    auto log = std::make_shared<SinkLog>();
    link_->route(SinkLog::sink(log));
    // Far ahead: still waiting when the link goes.
    client_->send_bytes(bundle(tag_from_now(600)).element(encoded("/cv/note_on", {60, 100})));
    client_->sync();
    link_.reset();
    EXPECT_EQ(bytes_of(log->wait_for(32)), closing());
}

TEST_F(LinkTest, RoutedMessagesBeyondTheBoundAreDroppedAndCounted) {
    auto log = std::make_shared<SinkLog>();
    link_->route(SinkLog::sink(log));
    // Datagrams of many notes each, all due in 50 minutes.
    const Bytes note = encoded("/cv/note_on", {60, 100});
    constexpr std::size_t kPerDatagram = 1800;
    constexpr std::size_t kDatagrams = 6;
    for (std::size_t d = 0; d < kDatagrams; ++d) {
        Wire w = bundle(tag_from_now(3000));
        for (std::size_t i = 0; i < kPerDatagram; ++i) w.element(note);
        client_->send_bytes(w);
        client_->sync();
    }
    // The router's channel and its list hold kMaxRouted each at most.
    EXPECT_GE(link_->dropped(), kDatagrams * kPerDatagram - 2 * kMaxRouted);
    link_->route(std::nullopt);
    EXPECT_EQ(bytes_of(log->wait_for(32)), closing());
}

}  // namespace
