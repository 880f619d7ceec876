// The shared output on a real JACK server (dummy back end, no sound card):
// opening, the texts, and the keeper replacing the stream when the server
// goes away and comes back.
#include <gtest/gtest.h>


#include <memory>
#include <thread>

#include "app/devices/open_shared.hpp"
#include "engine/util/tests/eventually.hpp"
#include "fake_source.hpp"
#include "jack_server.hpp"

namespace corvalune::devices {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using testing::FakeSource;
using testing::JackServer;
using testing::SourceLog;

// One server for the suite; a test that stops it starts it again.
struct SharedOnJack : ::testing::Test {
    static inline std::unique_ptr<JackServer> server;
    static inline std::string why_not;
    static void SetUpTestSuite() { server = std::make_unique<JackServer>(48000, why_not); }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override {
        if (!why_not.empty()) GTEST_SKIP() << why_not;
    }
};

TEST_F(SharedOnJack, TheDefaultDeviceOpensAtItsRateAndCallsBack) {
    const auto rate = default_shared_rate();
    ASSERT_TRUE(rate.ok()) << rate.error();
    EXPECT_EQ(*rate, 48000.0);
    std::atomic<int> callbacks{0};
    std::atomic<std::size_t> channels{0};
    std::atomic<std::size_t> frames{0};
    auto error = std::make_shared<std::atomic<bool>>(false);
    Result<shared_out::Opened> opened = open_shared(
        48000.0,
        [&](std::span<float> buffer, std::size_t n) {
            channels = n;
            frames = buffer.size() / n;
            for (float& x : buffer) x = 0.0f;
            ++callbacks;
        },
        error);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened->device_name, "system");
    EXPECT_TRUE(eventually([&] { return callbacks.load() > 5; }));
    EXPECT_EQ(channels.load(), 2u);
    EXPECT_EQ(frames.load(), 256u);
    EXPECT_FALSE(opened->stream->stopped());
    opened->stream.reset();
    const int after = callbacks.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(callbacks.load(), after);
    EXPECT_FALSE(error->load());
}

TEST_F(SharedOnJack, AnotherRateIsRefusedWithTheDevicesOwn) {
    Result<shared_out::Opened> opened =
        open_shared(44100.0, [](std::span<float>, std::size_t) {}, std::make_shared<std::atomic<bool>>(false));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "system plays at 48000 Hz, not 44100");
}

TEST_F(SharedOnJack, TheKeeperReportsPlaysDrainsWhileTheServerIsGoneAndReopens) {
#if defined(__SANITIZE_ADDRESS__)
    // Killing and restarting the server under the sanitizer's slow start-up
    // has hung the JACK client library's own threads; the release and
    // plain-path runs keep this case.
    GTEST_SKIP() << "the server restart is not run under the address sanitizer";
#endif
    auto log = std::make_shared<SourceLog>();
    shared_out::Reply reply;
    auto outcome = reply.get_future();
    const shared_out::Open open = [](shared_out::DataCallback data, shared_out::ErrorFlag error) {
        return open_shared(48000.0, std::move(data), std::move(error));
    };
    shared_out::SharedOut out(open, std::make_unique<FakeSource>(log), 48000.0, std::move(reply));
    const Result<std::string> first = outcome.get();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, "system");

    const auto fills_of = [&](std::size_t samples) {
        std::size_t n = 0;
        for (const auto& fill : log->taken()) n += fill.samples == samples && fill.channels == 2 ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return fills_of(512) > 10; }));  // device periods of 256 frames

    // The server goes away: the keeper drops the stream (within about a
    // second and a half on a quiet machine) and drains 10 ms at a time.
    server.reset();
    EXPECT_TRUE(eventually([&] { return fills_of(960) > 20; }));

    // It comes back under the same name: the keeper opens it again.
    server = std::make_unique<JackServer>(48000, why_not);
    ASSERT_TRUE(why_not.empty()) << why_not;
    const std::size_t before = fills_of(512);
    EXPECT_TRUE(eventually([&] { return fills_of(512) > before + 10; }));
}

}  // namespace
}  // namespace corvalune::devices
