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

// The device side of the test: every open, whether it succeeds, and the live
// stream's callback and error flag.
struct Device {
    struct Attempt {
        long long at_ms;
        bool ok;
    };
    std::vector<Attempt> attempts;
    std::vector<long long> closed_ms;
    std::function<bool(int attempt)> accept = [](int) { return true; };
    DataCallback data;
    ErrorFlag error;
    std::atomic<bool> live{false};
    bool stopped = false;
    FakePace* pace = nullptr;
    std::size_t channels = 2;

    // The device asks for 480 frames.
    void call_back() {
        std::vector<float> buffer(480 * channels);
        data(buffer, channels);
    }
};

class FakeStream final : public Stream {
public:
    explicit FakeStream(Device& device) : device_(device) { device_.live = true; }
    ~FakeStream() override {
        device_.live = false;
        device_.closed_ms.push_back(ms(device_.pace->now()));
    }
    bool stopped() const override { return device_.stopped; }

private:
    Device& device_;
};

Open open_on(Device& device) {
    return [&device](DataCallback data, ErrorFlag error) -> Result<Opened> {
        const bool ok = device.accept(static_cast<int>(device.attempts.size()));
        device.attempts.push_back({ms(device.pace->now()), ok});
        if (!ok) return Error{"the device went away"};
        device.data = std::move(data);
        device.error = std::move(error);
        device.stopped = false;
        return Opened{std::make_unique<FakeStream>(device), "Speakers"};
    };
}

struct Keeper : ::testing::Test {
    FakePace pace;
    Device device;
    std::shared_ptr<SourceLog> log = std::make_shared<SourceLog>();
    std::atomic<bool> stop{false};

    Keeper() { device.pace = &pace; }

    // Runs the keeper on this thread until `script` sets the stop flag; the
    // script runs after each of the keeper's sleeps.
    Result<std::string> run(std::function<void(long long now_ms)> script) {
        pace.on_sleep = [&](Nanos now) { script(ms(now)); };
        Reply reply;
        auto outcome = reply.get_future();
        keep(open_on(device), std::make_unique<FakeSource>(log), 48000.0, stop, std::move(reply), pace);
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
    // While closed: 480 frames of 2 channels (10 ms at 48 kHz) per drain.
    const auto fills = log->taken();
    std::size_t drains = 0;
    for (const auto& fill : fills) {
        if (fill.samples == 960 && fill.channels == 2) ++drains;
    }
    const long long closed_for = device.attempts[4].at_ms - device.closed_ms[0];
    EXPECT_NEAR(static_cast<double>(drains), static_cast<double>(closed_for) / 10.0, 2.0);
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
        FakePace clock;  // only for the device's time stamps
        Device device;
    };
    const auto rig = std::make_shared<Rig>();
    rig->device.pace = &rig->clock;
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
    const Open open = [gate](DataCallback, ErrorFlag) -> Result<Opened> {
        return Opened{std::make_unique<HangingStream>(gate), "Speakers"};
    };
    Reply reply;
    auto outcome = reply.get_future();
    const auto started = std::chrono::steady_clock::now();
    {
        SharedOut out(open, std::make_unique<FakeSource>(std::make_shared<SourceLog>()), 48000.0, std::move(reply));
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
