// The song transport against a hosted clock the test moves by hand: event
// stamps and their sending ahead of time, the position, seeks with the pedal
// chase, stopping, and a player that goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/live/tests/no_rt.hpp"
#include "app/live/transport.hpp"
#include "engine/util/tests/eventually.hpp"

using namespace corvalune;
using namespace corvalune::live;
using stream::EventKind;
using test_support::eventually;

namespace {

// Sample rate of the hosted clock: 24000 frames are half a second of song and 48000 frames one
// second.
constexpr double kRate = 48000;

// Holds the receiving ends of the timed-event and command channels while the transport under test
// gets the senders, so the test reads exactly what the transport's thread sends.
struct Fixture {
    Fixture() {
        auto [ets, etr] = channel<Timed>();
        auto [cts, ctr] = channel<Cmd>();
        events_tx = ets;
        commands_tx = cts;
        events = std::move(etr);
        commands = std::move(ctr);
    }
    // The default delay of 960 frames is 20 ms at kRate; every stamp and send point below is
    // offset by it.
    std::unique_ptr<Transport> play(std::vector<stream::Event> song, std::uint64_t delay = 960) {
        midi::Performance p;
        p.events = std::move(song);
        return Transport::start(events_tx, commands_tx, clock, velocities, delay, std::move(p));
    }
    // Waits for the next timed event: for as long as the hang guard, or a
    // short patience where none may come.
    std::optional<Timed> next(std::chrono::milliseconds patience = test_support::kHangGuard) {
        // Polls every 200 µs until the deadline, so an absent event costs the full patience.
        const auto give_up = std::chrono::steady_clock::now() + patience;
        Timed t;
        while (std::chrono::steady_clock::now() < give_up) {
            if (events.try_receive(t)) return t;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return std::nullopt;
    }
    // Takes one command off the queue, so this is true only when the first command waiting is a
    // Reset.
    bool reset_sent() {
        Cmd c;
        return commands.try_receive(c) && std::holds_alternative<Cmd::Reset>(c.what);
    }

    std::shared_ptr<Clock> clock = std::make_shared<Clock>(kRate, true);
    std::shared_ptr<Velocities> velocities = std::make_shared<Velocities>();
    Sender<Timed> events_tx;
    Sender<Cmd> commands_tx;
    Receiver<Timed> events;
    Receiver<Cmd> commands;
};

}  // namespace

TEST(Transport, EventsAreStampedWithTheirSoundingTimeAndSentOneDelayAhead) {
    Fixture f;
    f.clock->frames = 10000;
    auto t = f.play({{EventKind::note_on(60, 90), 0.0, 0}, {EventKind::note_off(60), 1.0, 3}});
    // Song time 0 sounds one delay after the clock at start: 10000 + 960.
    EXPECT_EQ(t->state()->start.load(), 10960);
    auto first = f.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->time, 10960u);
    EXPECT_EQ(first->event, EventKind::note_on(60, 90));
    // The second event's stamp is 10960 + 1.0 s × 48000 = 58960. It is sent once the clock plus
    // the 960 lead reaches that stamp; at 57999 the sum is 58959, one short.
    f.clock->frames = 57999;
    EXPECT_FALSE(f.next(std::chrono::milliseconds(30)));
    f.clock->frames = 58000;
    auto second = f.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->time, 58960u);
    EXPECT_EQ(second->channel, 3);
    // Every event has been sent, but finishing waits until the clock reaches the start plus the
    // song's end sample, 10960 + 48000.
    EXPECT_FALSE(t->finished());
    f.clock->frames = 58960;
    EXPECT_TRUE(eventually([&] { return t->finished(); }));
    t->stop();
}

TEST(Transport, PositionStartsAtZeroAndNeverPassesTheLength) {
    Fixture f;
    f.clock->frames = 10000;
    auto t = f.play({{EventKind::note_on(60, 90), 0.5, 0}, {EventKind::note_off(60), 2.0, 0}});
    EXPECT_EQ(t->length(), 2.0);
    EXPECT_EQ(t->position(), 0.0);  // song time 0 sounds at 10960
    f.clock->frames = 10960 + 24000;
    // 24000 frames past the start is 0.5 s.
    EXPECT_DOUBLE_EQ(t->position(), 0.5);
    f.clock->frames = 1'000'000'000;
    // Far past the end, the position is clamped to the length.
    EXPECT_EQ(t->position(), 2.0);
    t->stop();
    // stop sends the Reset and freezes the position at 2.0 s before the clock is moved back.
    EXPECT_TRUE(f.reset_sent());
    EXPECT_EQ(t->position(), 2.0);  // frozen where it stopped
    f.clock->frames = 0;
    EXPECT_EQ(t->position(), 2.0);
    // The thread sees the stop flag at its next turn and marks itself finished.
    EXPECT_TRUE(eventually([&] { return t->finished(); }));
}

TEST(Transport, ASeekResetsAndChasesThePedalsOfTheNewPosition) {
    Fixture f;
    f.clock->frames = 1000;
    auto t = f.play({{EventKind::sustain(100), 1.5, 2},
                     {EventKind::soft(30), 1.6, 2},
                     {EventKind::soft(0), 1.7, 2},
                     {EventKind::note_on(64, 80), 2.5, 2}},
                    960);
    // 2.0 s is song sample 96000.
    t->seek(2.0);
    EXPECT_DOUBLE_EQ(t->position(), 2.0);  // the request until it is served
    // The seek is served once the thread clears the request; its Reset is then the first command
    // queued.
    ASSERT_TRUE(eventually([&] { return t->state()->seek.load() == Transport::kNone; }));
    EXPECT_TRUE(f.reset_sent());
    // The new position sounds one lead after the clock at the seek, 1000 + 960 = 1960, so start is
    // 1960 − 96000 = −94040.
    const std::int64_t c = 1000 + 960;
    EXPECT_EQ(t->state()->start.load(), c - 96000);  // below zero: song time 0 lies before the player's start
    // Events before 2.0 s are not replayed. Only the last value of each pedal on channel 2 is
    // sent, stamped at c: sustain 100, then soft 0, which overrode soft 30.
    auto sustain = f.next();
    ASSERT_TRUE(sustain);
    EXPECT_EQ(sustain->time, static_cast<std::uint64_t>(c));
    EXPECT_EQ(sustain->channel, 2);
    EXPECT_EQ(sustain->event, EventKind::sustain(100));
    auto soft = f.next();
    ASSERT_TRUE(soft);
    EXPECT_EQ(soft->event, EventKind::soft(0));
    EXPECT_EQ(t->position(), 2.0);  // the floor holds it until the clock catches up
    // The note at 2.5 s sounds at −94040 + 120000 = 25960 and is sent once clock + 960 reaches it,
    // at frame 25000.
    f.clock->frames = 1000 + 24000;
    auto note = f.next();
    ASSERT_TRUE(note);
    EXPECT_EQ(note->time, static_cast<std::uint64_t>(c + 24000));
    t->stop();
}

TEST(Transport, MapsVelocitiesOnlyWhileTheMapIsInUse) {
    Fixture f;
    // This map is filled but left off, so velocity 90 passes unmapped; the second fixture turns
    // its map on.
    f.velocities->map[90] = 10;
    auto t = f.play({{EventKind::note_on(60, 90), 0.0, 0}});
    EXPECT_EQ(f.next()->event.velocity, 90);
    t->stop();
    Fixture g;
    g.velocities->map[90] = 10;
    g.velocities->on = true;
    auto u = g.play({{EventKind::note_on(60, 90), 0.0, 0}, {EventKind::note_on(61, 0), 0.0, 0}});
    // With the map on, 90 becomes 10, while the velocity-0 note_on stays 0.
    EXPECT_EQ(g.next()->event.velocity, 10);
    EXPECT_EQ(g.next()->event.velocity, 0);
    EXPECT_EQ(g.velocities->last.load(), (1u << 16) | (90u << 8) | 10u);
    u->stop();
}

TEST(Transport, AnEmptySongFinishesOnceTheClockReachesItsStartAndAGonePlayerEndsTheThread) {
    Fixture f;
    // An empty song has length 0 and nothing to send; it finishes once the clock reaches its
    // start, 0 + 960.
    auto t = f.play({});
    EXPECT_EQ(t->length(), 0.0);
    EXPECT_FALSE(f.next(std::chrono::milliseconds(20)));
    EXPECT_FALSE(t->finished());
    f.clock->frames = 960;
    EXPECT_TRUE(eventually([&] { return t->finished(); }));
    t->stop();

    Fixture g;
    auto u = g.play({{EventKind::note_on(60, 90), 0.0, 0}, {EventKind::note_on(62, 90), 10.0, 0}});
    ASSERT_TRUE(g.next());
    { auto gone = std::move(g.events); }
    // Ten seconds in, the second note (at 10.0 s, stamp 480960) is due because 480000 + 960
    // reaches it, so the thread tries to send it.
    g.clock->frames = 10 * 48000;
    // This transport is not stopped; its destructor at scope end joins the thread, which has
    // already ended.
    EXPECT_TRUE(eventually([&] { return u->finished(); }));
}
