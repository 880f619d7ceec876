// The shared output's keeper on a virtual clock, with streams that a test
// opens, fails and silences as a device would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/devices/shared_out.hpp"
#include "engine/util/tests/eventually.hpp"
#include "fake_pace.hpp"
#include "fake_source.hpp"

namespace corvalune::devices::shared_out {
namespace {

using namespace std::chrono_literals;
using testing::FakePace;
using testing::FakeSource;
using testing::ms;
using testing::SourceLog;

// One copy of an opener, counted while it lives. Each close of a dropped
// stream and each reopen runs on a thread of its own holding a copy until it
// has handed its outcome to the keeper, so the copies beyond the test's own
// are that work still under way.
class CountedCopy {
public:
    explicit CountedCopy(std::shared_ptr<std::atomic<int>> alive) : alive_(std::move(alive)) { ++*alive_; }
    CountedCopy(const CountedCopy& other) : alive_(other.alive_) { ++*alive_; }
    CountedCopy& operator=(const CountedCopy&) = delete;
    ~CountedCopy() { --*alive_; }

private:
    std::shared_ptr<std::atomic<int>> alive_;
};

// The device side of the test: every open, whether it succeeds, every close,
// and the live stream's callback and error flag. Closes and reopens run on
// threads of their own; the test reads what they write once they have handed
// their outcome over.
struct Device {
    struct Attempt {
        long long at_ms;  // when the open began
        bool ok;
    };
    std::vector<Attempt> attempts;
    std::vector<long long> closed_ms;
    std::function<bool(int attempt)> accept = [](int) { return true; };
    DataCallback data;
    ErrorFlag error;
    std::atomic<bool> live{false};
    bool stopped = false;
    std::atomic<bool> closes_wait{false};
    // The keeper's time as the test last saw it, for the stamps: a thread
    // that closes or reopens must not read the clock while the keeper moves it.
    std::atomic<long long> now_ms{0};
    std::size_t channels = 2;
    std::shared_ptr<std::atomic<int>> openers = std::make_shared<std::atomic<int>>(0);

    // The device asks for 480 frames.
    void call_back() {
        std::vector<float> buffer(480 * channels);
        data(buffer, channels);
    }

    // While shut, an open waits at the gate, and so does a close when
    // `closes_wait`, as the system's open and stop can block for a long time.
    void shut() {
        const std::lock_guard hold(gate.lock);
        gate.shut = true;
    }
    void open_gate() {
        {
            const std::lock_guard hold(gate.lock);
            gate.shut = false;
        }
        gate.opened.notify_all();
    }
    void wait_at_gate() {
        std::unique_lock hold(gate.lock);
        ++gate.waiting;
        gate.opened.wait_for(hold, test_support::kHangGuard, [this] { return !gate.shut; });
        --gate.waiting;
    }
    // Whether all work beyond the `own` copies of the opener has handed its
    // outcome over, or waits at the shut gate.
    bool settled(int own) {
        const std::lock_guard hold(gate.lock);
        return openers->load() - own == (gate.shut ? gate.waiting : 0);
    }
    int waiting() {
        const std::lock_guard hold(gate.lock);
        return gate.waiting;
    }

private:
    struct Gate {
        std::mutex lock;
        std::condition_variable opened;
        bool shut = false;
        int waiting = 0;
    };
    Gate gate;
};

class FakeStream final : public Stream {
public:
    explicit FakeStream(Device& device) : device_(device) { device_.live = true; }
    ~FakeStream() override {
        device_.live = false;
        if (device_.closes_wait) device_.wait_at_gate();
        device_.closed_ms.push_back(device_.now_ms.load());
    }
    bool stopped() const override { return device_.stopped; }

private:
    Device& device_;
};

Open open_on(Device& device) {
    return [&device, copy = CountedCopy(device.openers)](DataCallback data, ErrorFlag error) -> Result<Opened> {
        const long long at = device.now_ms.load();
        device.wait_at_gate();
        const bool ok = device.accept(static_cast<int>(device.attempts.size()));
        device.attempts.push_back({at, ok});
        if (!ok) return Error{"the device went away"};
        device.data = std::move(data);
        device.error = std::move(error);
        device.stopped = false;
        return Opened{std::make_unique<FakeStream>(device), "Speakers"};
    };
}

// The fills that drained the ring (10 ms of 2 channels at 48 kHz), told apart
// from a device's own when the device has other than 2 channels.
std::size_t drains_in(SourceLog& log) {
    std::size_t drains = 0;
    for (const auto& fill : log.taken()) {
        if (fill.samples == 960 && fill.channels == 2) ++drains;
    }
    return drains;
}

struct Keeper : ::testing::Test {
    FakePace pace;
    Device device;
    std::shared_ptr<SourceLog> log = std::make_shared<SourceLog>();
    std::atomic<bool> stop{false};

    Keeper() { device.now_ms = ms(pace.now()); }
    // Work still under way touches the device: it is let through and waited
    // for.
    ~Keeper() override {
        device.open_gate();
        EXPECT_TRUE(test_support::eventually([&] { return device.openers->load() == 0; }));
    }

    // Runs the keeper on this thread until `script` sets the stop flag; the
    // script runs after each of the keeper's sleeps. Around it the test waits
    // for the work under way to hand its outcome over (opens held at the shut
    // gate aside), so that the keeper, which looks for an outcome once a
    // turn, sees it at the same virtual time on any machine.
    Result<std::string> run(std::function<void(long long now_ms)> script) {
        const Open open = open_on(device);
        const int own = device.openers->load();
        const auto settle = [&] { ASSERT_TRUE(test_support::eventually([&] { return device.settled(own); })); };
        pace.on_sleep = [&](Nanos now) {
            settle();
            device.now_ms = ms(now);
            script(ms(now));
            settle();
        };
        Reply reply;
        auto outcome = reply.get_future();
        keep(open, std::make_unique<FakeSource>(log), 48000.0, stop, std::move(reply), pace);
        return outcome.get();
    }
};

TEST_F(Keeper, AFailedFirstOpenIsReportedAndEndsTheKeeper) {
    device.accept = [](int) { return false; };
    const Result<std::string> outcome = run([](long long) { FAIL() << "the keeper slept"; });
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "the device went away");
    EXPECT_EQ(device.attempts.size(), 1u);
}

TEST_F(Keeper, AStreamThatKeepsCallingBackIsKeptAndFeedsTheDevice) {
    const long long start = ms(pace.now());
    const Result<std::string> outcome = run([&](long long now) {
        device.call_back();
        if (now - start >= 5000) stop = true;
    });
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(*outcome, "Speakers");
    EXPECT_EQ(device.attempts.size(), 1u);
    ASSERT_EQ(device.closed_ms.size(), 1u);  // closed only at the stop
    EXPECT_EQ(device.closed_ms[0] - start, 5000);
    for (const auto& fill : log->taken()) {
        EXPECT_EQ(fill.samples, 960u);
        EXPECT_EQ(fill.channels, 2u);
    }
}

TEST_F(Keeper, SilenceOfExactlyOneSecondKeepsTheStreamAndLongerDropsIt) {
    const long long start = ms(pace.now());
    run([&](long long now) {
        // Callbacks every poll for 2 s, then none; the keeper's polls fall on
        // multiples of 50 ms, so the silence is seen as 1000 ms, then 1050.
        if (now - start <= 2000) device.call_back();
        if (!device.closed_ms.empty()) stop = true;
    });
    ASSERT_EQ(device.closed_ms.size(), 1u);
    EXPECT_EQ(device.closed_ms[0] - start, 2000 + 1050);
}

TEST_F(Keeper, ClosedItDrainsTenMillisecondsEveryTenAndRetriesTwiceASecondSilently) {
    const long long start = ms(pace.now());
    device.accept = [](int attempt) { return attempt == 0 || attempt >= 4; };
    device.channels = 6;  // the device's own fills told apart from the drains
    run([&](long long now) {
        if (now - start == 100) device.error->store(true);
        if (device.attempts.size() == 5 && device.live && now - device.attempts.back().at_ms >= 200) stop = true;
        if (device.live && device.attempts.size() == 5) device.call_back();
    });
    // Dropped at the first poll after the error, then tried every 500 ms or
    // so (each try waits for a 10 ms drain step), the fifth try succeeding.
    ASSERT_GE(device.closed_ms.size(), 1u);
    EXPECT_EQ(device.closed_ms[0] - start, 100);
    ASSERT_EQ(device.attempts.size(), 5u);
    for (std::size_t i = 2; i < device.attempts.size(); ++i) {
        const long long gap = device.attempts[i].at_ms - device.attempts[i - 1].at_ms;
        EXPECT_GE(gap, 500);
        EXPECT_LE(gap, 510);
    }
    // While closed: 480 frames of 2 channels (10 ms at 48 kHz) per drain, on
    // until the keeper takes up the stream of the fifth try, a turn later.
    const long long closed_for = device.attempts[4].at_ms - device.closed_ms[0];
    EXPECT_NEAR(static_cast<double>(drains_in(*log)), static_cast<double>(closed_for) / 10.0, 2.0);
}

TEST_F(Keeper, AReopenThatHangsHoldsUpNeitherTheDrainsNorTheStreamItOpensAtLast) {
    const long long start = ms(pace.now());
    device.channels = 6;  // the device's own fills told apart from the drains
    std::size_t drains_while_hanging = 0;
    run([&](long long now) {
        if (device.live) device.call_back();
        if (now - start == 100) {
            device.shut();
            device.error->store(true);
        }
        if (now - start == 3000) {
            drains_while_hanging = drains_in(*log);
            device.open_gate();
        }
        if (now - start == 4000) stop = true;
    });
    // Dropped at 100 ms, tried again at 600 ms, and that open hung until
    // 3000 ms: no other try meanwhile, and a drain every 10 ms all along.
    ASSERT_EQ(device.attempts.size(), 2u);
    EXPECT_EQ(device.attempts[1].at_ms - start, 600);
    EXPECT_TRUE(device.attempts[1].ok);
    EXPECT_EQ(drains_while_hanging, 290u);
    // Its stream was taken up at once: no drain since, and the keeper closed
    // it at the stop.
    EXPECT_EQ(drains_in(*log), drains_while_hanging);
    ASSERT_EQ(device.closed_ms.size(), 2u);
    EXPECT_EQ(device.closed_ms[0] - start, 100);
    EXPECT_EQ(device.closed_ms[1] - start, 4000);
}

TEST_F(Keeper, AStreamWhoseCloseHangsIsClosedWhileTheKeeperDrainsOnAndOpensNoOtherMeanwhile) {
    const long long start = ms(pace.now());
    std::size_t drains_while_hanging = 0;
    std::size_t attempts_while_hanging = 0;
    run([&](long long now) {
        if (now - start == 100) {
            device.shut();
            device.closes_wait = true;
            device.error->store(true);
        }
        if (now - start == 2000) {
            drains_while_hanging = drains_in(*log);
            attempts_while_hanging = device.attempts.size();
            device.closes_wait = false;
            device.open_gate();
        }
        if (device.attempts.size() == 2 && device.live) stop = true;
    });
    // Dropped at 100 ms, its close hung until 2000 ms: a drain every 10 ms
    // all along, and no open before the close was done, then one at once,
    // its spacing long past.
    EXPECT_EQ(drains_while_hanging, 190u);
    EXPECT_EQ(attempts_while_hanging, 1u);
    ASSERT_EQ(device.closed_ms.size(), 2u);
    EXPECT_EQ(device.closed_ms[0] - start, 2000);
    ASSERT_EQ(device.attempts.size(), 2u);
    EXPECT_EQ(device.attempts[1].at_ms - start, 2000);
}

TEST_F(Keeper, StoppedWhileAReopenHangsItReturnsAndTheReopenClosesTheStreamItOpens) {
    const long long start = ms(pace.now());
    run([&](long long now) {
        if (now - start == 100) {
            device.shut();
            device.error->store(true);
        }
        if (now - start == 1000) stop = true;
    });
    // The keeper has returned with the reopen of 600 ms still waiting at the
    // gate, which no one opens until now.
    EXPECT_EQ(device.waiting(), 1);
    EXPECT_EQ(device.attempts.size(), 1u);
    EXPECT_EQ(device.closed_ms.size(), 1u);
    device.open_gate();
    ASSERT_TRUE(test_support::eventually([&] { return device.openers->load() == 0; }));
    // The open succeeded, and its thread closed the stream, with no keeper to
    // take it.
    ASSERT_EQ(device.attempts.size(), 2u);
    EXPECT_TRUE(device.attempts[1].ok);
    EXPECT_EQ(device.closed_ms.size(), 2u);
    EXPECT_FALSE(device.live);
}

TEST_F(Keeper, AStreamTheLibraryStoppedIsReplaced) {
    const long long start = ms(pace.now());
    run([&](long long now) {
        if (device.live) device.call_back();
        if (now - start == 300) device.stopped = true;
        if (device.attempts.size() == 2) stop = true;
    });
    ASSERT_EQ(device.closed_ms.size(), 2u);
    EXPECT_EQ(device.closed_ms[0] - start, 300);
    EXPECT_GE(device.attempts[1].at_ms - device.closed_ms[0], 500);
}

TEST_F(Keeper, MonoAndSixChannelDevicesAreFedWithTheirOwnChannelCount) {
    for (const std::size_t channels : {1u, 6u}) {
        log->fills.clear();
        device.channels = channels;
        stop = false;
        run([&](long long) {
            device.call_back();
            stop = true;
        });
        const auto fills = log->taken();
        ASSERT_FALSE(fills.empty());
        EXPECT_EQ(fills[0].channels, channels);
        EXPECT_EQ(fills[0].samples, 480 * channels);
    }
}

TEST(SharedOut, DroppingTheHandleStopsTheKeeperOnTheRealClock) {
    // The device is shared with the keeper: on a machine too busy for the
    // keeper to end within the drop's bound it is let go, and closes the
    // stream a little later.
    struct Rig {
        Device device;
    };
    const auto rig = std::make_shared<Rig>();
    const Open open = [rig, opener = open_on(rig->device)](DataCallback data, ErrorFlag error) {
        return opener(std::move(data), std::move(error));
    };
    auto log = std::make_shared<SourceLog>();
    Reply reply;
    auto outcome = reply.get_future();
    {
        SharedOut out(open, std::make_unique<FakeSource>(log), 48000.0, std::move(reply));
        ASSERT_TRUE(outcome.get().ok());
        EXPECT_TRUE(rig->device.live);
    }
    EXPECT_TRUE(test_support::eventually([&] { return !rig->device.live.load(); }));
}

TEST(SharedOut, OnTheRealClockTheKeeperDrainsWhileAReopenHangsAndADropDoesNotWaitForIt) {
    struct Rig {
        Device device;
    };
    const auto rig = std::make_shared<Rig>();
    auto log = std::make_shared<SourceLog>();
    Reply reply;
    auto outcome = reply.get_future();
    {
        SharedOut out(
            [rig, opener = open_on(rig->device)](DataCallback data, ErrorFlag error) {
                return opener(std::move(data), std::move(error));
            },
            std::make_unique<FakeSource>(log), 48000.0, std::move(reply));
        ASSERT_TRUE(outcome.get().ok());
        // The stream fails, and the reopen that follows hangs.
        rig->device.shut();
        rig->device.error->store(true);
        ASSERT_TRUE(test_support::eventually([&] { return rig->device.waiting() == 1; }));
        const std::size_t drains = drains_in(*log);
        EXPECT_TRUE(test_support::eventually([&] { return drains_in(*log) >= drains + 10; }));
    }
    // The keeper has returned while the reopen still hangs: the reopen's copy
    // of the opener is the last.
    EXPECT_TRUE(test_support::eventually([&] { return rig->device.openers->load() == 1; }));
    EXPECT_EQ(rig->device.waiting(), 1);
    rig->device.open_gate();
    EXPECT_TRUE(test_support::eventually([&] { return rig->device.openers->load() == 0; }));
    // The stream it opened then was closed on its own thread.
    EXPECT_FALSE(rig->device.live);
}

// A stream whose stop does not return until the test lets it, as RtAudio's
// can with a JACK server that has stopped calling back; left alone, it
// returns only after the hang guard, far beyond any bound of the keeper's.
class HangingStream final : public Stream {
public:
    struct Gate {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
        std::atomic<bool> closed{false};
    };
    explicit HangingStream(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    ~HangingStream() override {
        std::unique_lock hold(gate_->lock);
        gate_->opened.wait_for(hold, test_support::kHangGuard, [this] { return gate_->open; });
        gate_->closed = true;
    }

private:
    std::shared_ptr<Gate> gate_;
};

TEST(SharedOut, DroppingTheHandleReturnsWithinItsBoundWhenTheStreamsStopHangs) {
    auto gate = std::make_shared<HangingStream::Gate>();
    Reply reply;
    auto outcome = reply.get_future();
    const auto started = std::chrono::steady_clock::now();
    {
        // The opener is the keeper's alone, so that the gate's count below
        // tells when the keeper has returned.
        SharedOut out(
            [gate](DataCallback, ErrorFlag) -> Result<Opened> {
                return Opened{std::make_unique<HangingStream>(gate), "Speakers"};
            },
            std::make_unique<FakeSource>(std::make_shared<SourceLog>()), 48000.0, std::move(reply));
        ASSERT_TRUE(outcome.get().ok());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, kBackEndStopWithin);
    // The drop returned while the stop still hung: the keeper was let go.
    // It ends once the stop returns.
    EXPECT_FALSE(gate->closed);
    {
        const std::lock_guard hold(gate->lock);
        gate->open = true;
    }
    gate->opened.notify_all();
    EXPECT_TRUE(test_support::eventually([&] { return gate->closed.load(); }));
    // And the keeper, which holds the gate through its opener, has returned.
    EXPECT_TRUE(test_support::eventually([&] { return gate.use_count() == 1; }));
}

}  // namespace
}  // namespace corvalune::devices::shared_out
