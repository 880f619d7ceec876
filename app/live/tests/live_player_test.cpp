// The player's start: the arithmetic of delays, piece mode and ring, the
// effective delay after the device's callbacks, a hosted player and its host
// side, and a silent player running its render and pacing threads. The kinds
// that need a device are tried in live_devices_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "app/live/player.hpp"
#include "app/live/tests/no_rt.hpp"
#include "app/live/tests/stub_engine.hpp"
#include "engine/util/tests/eventually.hpp"

using namespace corvalune;
using namespace corvalune::live;
using namespace corvalune::live::test;
using stream::EventKind;
using test_support::eventually;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::unique_ptr<stream::LayerMix> mix_of(std::shared_ptr<StubLog> log, StubConfig config = {}) {
    auto mix = std::make_unique<stream::LayerMix>(48000);
    mix->set(0, std::make_unique<Stub>(config, std::move(log)), {});
    return mix;
}

}  // namespace

TEST(PlayerStart, DelaysPieceModeAndRingCapacity) {
    const struct {
        std::uint32_t kind;
        bool pieces;
        double delay;
        double rate;
        std::uint64_t asked;
        std::size_t ring;
    } cases[] = {
        {kSharedOutput, true, 0.01, 48000, 960, 26496},     // raised to 20 ms
        {kSharedOutput, false, 0.01, 48000, 2160, 28896},   // 45 ms outside piece mode
        {kExclusiveOutput, true, 0.01, 48000, 720, 26016},  // 15 ms
        {kSilentOutput, true, 0.03, 48000, 1440, 27456},
        {kSilentOutput, true, kNaN, 48000, 960, 26496},     // not a number: the minimum
        {kHostOutput, true, 0.0, 44100, 0, 24576},
        {kSharedOutput, false, 0.1, 44100, 4410, 33396},
        {kSharedOutput, false, 1e300, 48000, ~0ull, 0},     // saturates
    };
    for (const auto& c : cases) {
        const double m = player::minimum_delay(c.kind, c.pieces);
        const std::uint64_t d = player::asked_delay(c.delay, m, c.rate);
        EXPECT_EQ(d, c.asked) << c.kind << " " << c.delay;
        if (c.ring) {
            EXPECT_EQ(player::ring_capacity(d), c.ring) << c.kind << " " << c.delay;
        }
    }
    EXPECT_GT(player::ring_capacity(~0ull), 24576u);  // saturates instead of wrapping
    EXPECT_EQ(player::host_delay(0.01, 48000), 480u);
    EXPECT_EQ(player::host_delay(0.0104, 48000), 499u);  // rounded, not truncated
    EXPECT_EQ(player::host_delay(-0.5, 48000), 0u);
    EXPECT_EQ(player::host_delay(kNaN, 48000), 0u);
}

TEST(PlayerStart, TheEffectiveDelayFollowsLargeDeviceCallbacks) {
    const struct {
        std::uint64_t asked, callback;
        bool pieces;
        std::uint64_t effective;
        std::optional<std::uint64_t> raised_by;
    } cases[] = {
        {960, 1056, true, 1536, 1056},           // 1056 + 960 - 480
        {960, 480, true, 960, std::nullopt},     // ten ms or less: as asked
        {960, 481, true, 961, 481},
        {960, 20000, true, 960 + 8192, 20000},   // at most 8192 frames more
        {2160, 1056, false, 2736, 1056},         // 1056 + 2160 - 480
        {5000, 1056, false, 5000, std::nullopt}, // never below the asked delay
        {960, 0, true, 960, std::nullopt},       // no callback in 0.4 s
    };
    for (const auto& c : cases) {
        const auto e = player::effective_delay(c.asked, c.callback, 48000, c.pieces);
        EXPECT_EQ(e.delay, c.effective) << c.asked << " " << c.callback;
        EXPECT_EQ(e.raised_by, c.raised_by) << c.asked << " " << c.callback;
    }
}

TEST(PlayerStart, OutputRates) {
    EXPECT_EQ(*player::output_rate(kSilentOutput, 96000), 48000.0);
    EXPECT_EQ(*player::output_rate(kHostOutput, 96000), 96000.0);
    EXPECT_EQ(player::output_rate(4, 48000).error(), "there is no sound output of kind 4");
}

TEST(Player, HostedInPieceModeHandsOutItsHostSideOnce) {
    auto log = std::make_shared<StubLog>();
    auto started = Player::start(mix_of(log), 0.01, kHostOutput, 48000);
    ASSERT_TRUE(started.ok()) << started.error();
    auto& p = *started;
    EXPECT_TRUE(p->piece_mode);
    EXPECT_EQ(log->pieces_asked, 2);  // step 3 and again for the host side
    EXPECT_EQ(p->delay, 480u);
    EXPECT_EQ(p->output_name, "the host");
    EXPECT_TRUE(p->clock->hosted);

    auto host = p->take_host();
    ASSERT_TRUE(host);
    EXPECT_FALSE(p->take_host());
    EXPECT_EQ(host->latency(), 720u);

    // An event sent for now sounds one delay later, and the display shows it.
    p->events.send({p->clock->position() + p->delay, 0, EventKind::note_on(60, 90)});
    std::vector<float> l(1000), r(1000);
    host->render(l, r);
    EXPECT_EQ(p->clock->position(), 1000u);
    EXPECT_TRUE(p->keys->at(480).held[60]);
    // No adapter: the mix renders pieces of the host's length.
    EXPECT_EQ(log->of(Call::Piece).size(), 1u);
    EXPECT_TRUE(log->of(Call::Process).empty());

    // Dropping the player leaves the host side playing.
    p.reset();
    host->render(l, r);
    EXPECT_EQ(log->of(Call::Piece).size(), 2u);
    EXPECT_FALSE(log->dropped);
}

TEST(Player, HostedOutsidePieceModeWrapsTheEngineInBlocks) {
    auto log = std::make_shared<StubLog>();
    auto p = Player::start(mix_of(log, {.pieces = false}), 0.1, kHostOutput, 44100);
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE((*p)->piece_mode);
    EXPECT_EQ(log->pieces_asked, 1);  // only for the host side: 0.1 s is no piece-mode delay
    EXPECT_EQ((*p)->delay, 4410u);
    auto host = (*p)->take_host();
    std::vector<float> l(100), r(100);
    host->render(l, r);
    // The adapter had the mix render one whole block for the 100 frames.
    ASSERT_EQ(log->of(Call::Process).size() + log->of(Call::Piece).size(), 1u);
    EXPECT_EQ(log->calls.back().offset, 1024u);
    // A negative delay plays at once.
    auto q = Player::start(mix_of(std::make_shared<StubLog>()), -1.0, kHostOutput, 48000);
    EXPECT_EQ((*q)->delay, 0u);
}

TEST(Player, SilentOutputRendersAgainstItsPaceAndStopsWhenDropped) {
    auto log = std::make_shared<StubLog>();
    auto started = Player::start(mix_of(log, {.voices = 3}), 0.01, kSilentOutput, 0);
    ASSERT_TRUE(started.ok()) << started.error();
    auto p = std::move(*started);
    EXPECT_EQ(p->output_name, "silent output");
    EXPECT_TRUE(p->piece_mode);
    EXPECT_EQ(p->asked_delay, 960u);
    EXPECT_EQ(p->delay, 960u);  // 480-frame callbacks are no more than 10 ms
    EXPECT_FALSE(p->raised_by);
    EXPECT_FALSE(p->clock->hosted);
    EXPECT_TRUE(eventually([&] { return p->stats->callbacks.load() > 5; }));
    EXPECT_EQ(p->stats->largest_callback.load(), 480u);

    const std::uint64_t at = p->clock->position() + p->delay;
    p->events.send({at, 0, EventKind::note_on(64, 100)});
    EXPECT_TRUE(eventually([&] { return p->keys->at(p->clock->position()).held.test(64); }));
    EXPECT_TRUE(eventually([&] { return p->stats->started.load(); }));
    EXPECT_TRUE(eventually([&] { return p->stats->sounding_voices.load() == 3; }));
    // The render thread stays at most one delay ahead of what was drained.
    const std::uint64_t rendered = p->stats->rendered_frames.load();
    const std::uint64_t consumed = p->clock->frames.load();
    EXPECT_LE(rendered, consumed + 960 + 480 + 128);
    EXPECT_GT(rendered, 0u);

    const std::weak_ptr<Clock> clock = p->clock;
    p.reset();  // joins the render thread, which drops the engine
    EXPECT_TRUE(log->dropped);
    // The pacing thread, which shares the clock, was joined too.
    EXPECT_TRUE(clock.expired());
}

namespace {

// Renders silence, and once asked, holds the render thread in its next piece
// until let go: a render side that falls behind the device for as long as
// the test holds it.
class Stalling final : public stream::Engine {
public:
    struct Hold {
        std::mutex lock;
        std::condition_variable changed;
        bool asked = false;
        bool held = false;
    };
    explicit Stalling(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
    void event(std::size_t, EventKind) override {}
    void process(std::span<float> l, std::span<float> r) override { play(l, r, stream::kBlock); }
    bool pieces() override { return true; }
    void process_piece(std::span<float> l, std::span<float> r) override { play(l, r, l.size()); }
    bool idle() const override { return false; }
    std::size_t active_voices() const override { return 0; }
    void prefetch(std::uint8_t, std::uint8_t) override {}
    stream::Parts take_parts() override { return {}; }
    stream::Parts last_piece() const override { return {}; }

private:
    void play(std::span<float> l, std::span<float> r, std::size_t n) {
        {
            std::unique_lock lock(hold_->lock);
            if (hold_->asked) {
                hold_->held = true;
                hold_->changed.notify_all();
                hold_->changed.wait_for(lock, test_support::kHangGuard, [this] { return !hold_->asked; });
                hold_->held = false;
            }
        }
        std::fill_n(l.begin(), n, 0.0f);
        std::fill_n(r.begin(), n, 0.0f);
    }
    std::shared_ptr<Hold> hold_;
};

}  // namespace

TEST(Player, AStalledRenderNeitherFreezesTheClockNorFallsBehindIt) {
    auto hold = std::make_shared<Stalling::Hold>();
    auto mix = std::make_unique<stream::LayerMix>(48000);
    mix->set(0, std::make_unique<Stalling>(hold), {});
    auto started = Player::start(std::move(mix), 0.01, kSilentOutput, 0);
    ASSERT_TRUE(started.ok()) << started.error();
    auto& p = *started;
    ASSERT_TRUE(eventually([&] { return p->stats->started.load(); }));

    // While the render side stalls, the device plays silence, and that
    // silence is played time: what stamps live events moves on with it, so
    // notes played meanwhile keep their spacing.
    {
        const std::lock_guard lock(hold->lock);
        hold->asked = true;
    }
    ASSERT_TRUE(eventually([&] {
        const std::lock_guard lock(hold->lock);
        return hold->held;
    }));
    const std::uint64_t silent = p->clock->silent.load();
    const std::uint64_t from = p->clock->frames_at.load();
    for (std::uint64_t i = 1; i <= 10; ++i) {
        const std::uint64_t played = from + 960 * i;
        ASSERT_TRUE(eventually([&] { return p->clock->frames_at.load() >= played; }));
        EXPECT_GE(p->clock->position(), played);
    }
    EXPECT_GT(p->clock->silent.load(), silent);
    {
        const std::lock_guard lock(hold->lock);
        hold->asked = false;
    }
    hold->changed.notify_all();

    // The render side moves on by the silence rather than lag behind the
    // device for good: once it has caught up it is no further ahead of what
    // was played than before the stall.
    ASSERT_TRUE(eventually([&] { return p->stats->rendered_frames.load() >= p->clock->frames.load(); }));
    EXPECT_LE(p->stats->rendered_frames.load(), p->clock->frames.load() + 960 + 480 + 128);
    // Every frame the device asked for, silence included, is played time
    // (the two are read between two of its fills).
    EXPECT_TRUE(eventually([&] { return p->clock->frames.load() == p->stats->frames_asked.load(); }));
}
