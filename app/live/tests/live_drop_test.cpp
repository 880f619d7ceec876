// Dropping a player that plays through the shared output returns within a
// bounded time, every time, even when the audio library's stop of the
// stream hangs (as it can with a JACK server that no longer calls its client
// back). Runs against a JACK server of the test's own on the dummy back end,
// and under the thread sanitizer too.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/devices/tests/jack_server.hpp"
#include "app/live/player.hpp"
#include "app/live/tests/no_rt.hpp"
#include "app/live/tests/stub_engine.hpp"
#include "engine/util/tests/eventually.hpp"

using namespace corvalune;
using namespace corvalune::live;
using namespace std::chrono_literals;

TEST(OnJack, DroppingAPlayerReturnsWithinTwoSecondsTwentyTimesInARow) {
    std::string why_not;
    devices::testing::JackServer server(48000, why_not);
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    for (int i = 0; i < 20; ++i) {
        auto mix = std::make_unique<stream::LayerMix>(48000);
        mix->set(0, std::make_unique<test::Stub>(test::StubConfig{.level = 0.1f}), {});
        auto started = Player::start(std::move(mix), 0.05, kSharedOutput, 0);
        ASSERT_TRUE(started.ok()) << started.error();
        std::unique_ptr<Player> p = std::move(*started);
        // Playing: the device has taken sound from the ring.
        ASSERT_TRUE(test_support::eventually([&] { return p->stats->rendered_frames.load() >= 4096; }));
        const auto from = std::chrono::steady_clock::now();
        p.reset();
        const auto took = std::chrono::steady_clock::now() - from;
        EXPECT_LT(took, 2s) << "drop " << i << " took "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
}
