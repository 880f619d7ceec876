/*
 * Tests HostedPlayer, which builds a Lite controller from a sample rate and an optional state text
 * and hands out the host-side renderer separately. apply sets the controller's room and volume,
 * and piano() writes the state text back. Renders through a watched mixer show which engine plays
 * after each room change.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/window/tests/watched_player.hpp"
#include "app/window/tests/workers.hpp"
#include "app/window/hosted.hpp"
#include "engine/util/tests/eventually.hpp"

using namespace corvalune;
using namespace corvalune::live;
using corvalune::test_support::eventually;
using corvalune::live::testing::Watched;
using corvalune::live::testing::playing;
using corvalune::live::testing::render;

TEST(HostedPlayer, MadeWithAStateTextAndWritesItBack) {
    // room=Dry selects room index 1, and volume=-6 reaches both the controller and the player's
    // shared statistics.
    auto made = HostedPlayer::make(48000, "Corvalune Player\nroom=Dry\nvolume=-6\n", {}, app::Quality::Draft);
    ASSERT_TRUE(made) << made.error();
    ASSERT_NE(made->host, nullptr);
    EXPECT_EQ(made->player->lite().room, 1u);
    EXPECT_EQ(made->player->lite().volume, -6.0f);
    EXPECT_EQ(made->player->lite().player().stats->volume_db.load(), -6.0f);
    EXPECT_EQ(made->player->piano(), "Corvalune Player\nroom=Dry\nvolume=-6\n");
    // The host side was taken out of the player.
    EXPECT_EQ(made->player->lite().player().take_host(), nullptr);

    // With no state text the defaults are written back: room Studio, volume 0.
    auto plain = HostedPlayer::make(48000, std::nullopt, {}, app::Quality::Draft);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->player->piano(), "Corvalune Player\nroom=Studio\nvolume=0\n");

    // An unknown room name fails the whole make, and the error names the room.
    auto refused = HostedPlayer::make(48000, "Corvalune Player\nroom=Attic\n", {}, app::Quality::Draft);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no room called Attic");
}

TEST(HostedPlayer, TheCurrentRoomBuildsNothingANewRoomDropsAPendingBuild) {
    Watched watched;
    auto made = HostedPlayer::make(44100, std::nullopt, watched.opener(), app::Quality::Draft);
    ASSERT_TRUE(made) << made.error();
    HostedPlayer& hosted = *made->player;
    HostRender& host = *made->host;
    Lite& lite = hosted.lite();
    render(host);
    const stream::Engine* studio = playing(*watched.mix);

    // Applying room 0, the one already in use, only sets the volume, so the same Studio engine
    // keeps playing after the render.
    ASSERT_TRUE(hosted.apply({0, 3.5f}));
    render(host);
    EXPECT_EQ(playing(*watched.mix), studio);
    EXPECT_EQ(lite.volume, 3.5f);

    lite.choose_room(3);
    ASSERT_TRUE(lite.room_build);
    // choose_room(3) left a Concert Hall build pending; applying room 1 drops it, and the
    // requested volume of 100 is stored as 14.
    ASSERT_TRUE(hosted.apply({1, 100.0f}));
    EXPECT_FALSE(lite.room_build);
    EXPECT_EQ(lite.room, 1u);
    EXPECT_EQ(lite.volume, 14.0f);
    render(host);
    const stream::Engine* dry = playing(*watched.mix);
    EXPECT_NE(dry, studio);
    // The Concert Hall build finishes into nothing: once every worker has
    // ended it has been sent, and the next frame finds no engine for it.
    ASSERT_TRUE(eventually([] { return running_workers() == 0; }));
    lite.tick();
    render(host);
    EXPECT_EQ(playing(*watched.mix), dry);
    EXPECT_EQ(hosted.piano(), "Corvalune Player\nroom=Dry\nvolume=14\n");
}

TEST(HostedPlayer, AFailedRoomKeepsTheEngineAndVolumeButStoresTheRoom) {
    auto made = HostedPlayer::make(44100, std::nullopt, {}, app::Quality::Draft);
    ASSERT_TRUE(made) << made.error();
    HostedPlayer& hosted = *made->player;
    // A dynamics value beyond its range makes the room build inside apply fail. The room index 2
    // is still stored, while the volume stays at 0 instead of taking -10.
    hosted.lite().engine_spec.dynamics = 1000.0;
    const Status s = hosted.apply({2, -10.0f});
    ASSERT_FALSE(s);
    EXPECT_EQ(hosted.lite().room, 2u);
    EXPECT_EQ(hosted.lite().volume, 0.0f);
}
