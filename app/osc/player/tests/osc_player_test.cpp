// The link opened on a live player: network notes, pedals, levels and resets
// reach its render side at the player's clock plus its delay, through the
// velocity table while it is switched on.
#include <gtest/gtest.h>

#include <vector>

#include "app/live/player.hpp"
#include "app/live/tests/stub_engine.hpp"
#include "app/osc/player/player_link.hpp"
#include "app/osc/tests/link_fixture.hpp"

using namespace corvalune;
using namespace corvalune::osc;
using namespace corvalune::osc::test;
using live::test::Call;
using live::test::Stub;
using live::test::StubLog;
using stream::EventKind;

namespace {

std::unique_ptr<stream::LayerMix> mix_of(std::shared_ptr<StubLog> log) {
    auto mix = std::make_unique<stream::LayerMix>(48000);
    mix->set(0, std::make_unique<Stub>(live::test::StubConfig{}, std::move(log)), {});
    return mix;
}

struct Heard {
    std::uint64_t frame;
    EventKind event;
};

// What the layer's engine was given, with the frame each event sounded at.
std::vector<Heard> heard(const StubLog& log) {
    std::vector<Heard> out;
    for (const Call& c : log.of(Call::Event)) out.push_back({c.frame + c.offset, c.event});
    return out;
}

TEST(OscPlayer, NetworkMessagesPlayOnTheHostedPlayer) {
    auto log = std::make_shared<StubLog>();
    Result<std::unique_ptr<live::Player>> started = live::Player::start(mix_of(log), 0.01, live::kHostOutput, 48000);
    ASSERT_TRUE(started.ok()) << started.error();
    live::Player& player = **started;
    std::unique_ptr<live::HostRender> host = player.take_host();
    ASSERT_EQ(player.delay, 480u);

    Result<OscIn> link = osc::listen(0, player, "Corvalune Player");
    ASSERT_TRUE(link.ok()) << link.error();
    Client client(link->port());
    client.send("/cv/note_on", {60.5f, 100, 2});
    client.send("/cv/cc", {64, 127});
    client.send("/cv/level", {-6, 3});
    client.send("/cv/note_on", {200, 100});  // outside the keyboard: nothing
    client.sync();
    std::vector<float> left(1024), right(1024);
    host->render(left, right);

    // Played one delay after the clock's position when they arrived.
    std::vector<Heard> got = heard(*log);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].frame, 480u);
    EXPECT_EQ(got[0].event.kind, stream::Kind::NoteOn);
    EXPECT_EQ(got[0].event.key, 61);
    EXPECT_EQ(got[0].event.velocity, 100);
    EXPECT_EQ(got[1].frame, 480u);
    EXPECT_EQ(got[1].event.kind, stream::Kind::Sustain);
    EXPECT_EQ(got[1].event.value(), 127);
    EXPECT_TRUE(player.keys->at(480).held[61]);
    // The level went to channel 3 (index 2) of the layer mix.
    EXPECT_EQ(player.stats->levels_db[2].load(), -6.0f);

    // The table maps only while switched on, and records the touch.
    player.velocities->map[100].store(40);
    player.velocities->on.store(true);
    log->calls.clear();
    client.send("/cv/note_on", {62, 100});
    client.sync();
    host->render(left, right);
    got = heard(*log);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, 1024u + 480u);  // the clock has moved on by the block
    EXPECT_EQ(got[0].event.velocity, 40);
    EXPECT_EQ(player.velocities->last.load() & 0xFFFF, 100u * 256 + 40);

    // All notes off resets the render side: every key lets go.
    log->calls.clear();
    client.send("/cv/all_notes_off", {});
    client.sync();
    host->render(left, right);
    std::size_t released = 0;
    for (const Heard& h : heard(*log)) released += h.event.kind == stream::Kind::NoteOff;
    EXPECT_GE(released, 88u);
}

TEST(OscPlayer, TheLinkOutlivesThePlayer) {
    auto log = std::make_shared<StubLog>();
    Result<std::unique_ptr<live::Player>> started = live::Player::start(mix_of(log), 0.01, live::kHostOutput, 48000);
    ASSERT_TRUE(started.ok());
    Result<OscIn> link = osc::listen(0, **started, "Corvalune Player");
    ASSERT_TRUE(link.ok());
    started->reset();
    Client client(link->port());
    client.send("/cv/note_on", {60, 100});
    client.send("/cv/all_notes_off", {});
    client.sync();  // still answering
}

}  // namespace
