/*
 * Tests the oneshot channel that carries a worker's single answer, the room piano parameter sets,
 * and the building of a room engine both on a worker and inline. wait_for polls a receiver every
 * 10 ms up to 6000 times, about a minute, and returns the value or nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/window/tests/workers.hpp"
#include "app/window/room_build.hpp"
#include "app/window/state.hpp"
#include "engine/params/selections.hpp"

using namespace corvalune;
using namespace corvalune::live;

namespace {

// Waits (up to a minute) for a worker's answer.
template <typename T>
std::optional<T> wait_for(OneshotReceiver<T>& r) {
    for (int i = 0; i < 6000; ++i) {
        if (auto v = r.try_receive()) return v;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

}  // namespace

// A oneshot accepts one send: a second send fails even before anything is received, and
// try_receive returns the value once and then nothing.
TEST(Oneshot, OneValueOnceAndAFailedSendWhenTheReceiverIsGone) {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(rx.try_receive());
    EXPECT_TRUE(tx.send(5));
    EXPECT_FALSE(tx.send(6));
    EXPECT_EQ(rx.try_receive(), 5);
    EXPECT_FALSE(rx.try_receive());

    auto [tx2, rx2] = oneshot<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(1);
    std::weak_ptr<int> watch = value;
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(tx2.send(std::move(value)));
    EXPECT_TRUE(watch.expired());  // dropped by the sender

    // A value sent and never taken goes with the receiver.
    auto [tx3, rx3] = oneshot<std::shared_ptr<int>>();
    auto kept = std::make_shared<int>(2);
    std::weak_ptr<int> watch3 = kept;
    EXPECT_TRUE(tx3.send(std::move(kept)));
    { auto gone = std::move(rx3); }
    EXPECT_TRUE(watch3.expired());
}

// lite::piano(room) must equal the default preset with kRooms[room]'s space choice applied.
TEST(RoomPiano, EachRoomIsTheDefaultPresetWithItsSpaceChoice) {
    const Params plain = params::preset("default").value();
    for (std::size_t room = 0; room < kRooms.size(); ++room) {
        Params expected = plain;
        const auto* choice = selections::SPACE_LIST.find(kRooms[room]);
        ASSERT_NE(choice, nullptr) << kRooms[room];
        selections::SPACE_LIST.apply(*choice, expected);
        EXPECT_TRUE(lite::piano(room) == expected) << kRooms[room];
    }
    // Two different rooms must give different parameters, and an index past the room list, such as
    // 99, gives the plain preset.
    EXPECT_FALSE(lite::piano(1) == lite::piano(3));
    EXPECT_TRUE(lite::piano(99) == plain);
}

// start_room_build answers from a worker, so the test waits for it. build_room runs on the calling
// thread, so its answer can be read straight away.
TEST(RoomBuild, TheWorkerSendsTheEngineOrTheBuildersText) {
    auto [tx, rx] = oneshot<BuiltEngine>();
    start_room_build({window_engine_spec(1, app::Quality::Draft), lite::piano(1), 44100.0, std::move(tx)});
    const auto built = wait_for(rx);
    ASSERT_TRUE(built);
    ASSERT_TRUE(*built) << built->error();
    EXPECT_NE(built->value(), nullptr);

    // A dynamics the knob refuses: the builder's own text comes back.
    auto [tx2, rx2] = oneshot<BuiltEngine>();
    app::EngineSpec spec = window_engine_spec(1, app::Quality::Draft);
    spec.dynamics = 1000.0;
    build_room({spec, lite::piano(0), 44100.0, std::move(tx2)});
    const auto refused = rx2.try_receive();
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    // The refusal must carry a text of its own, not an empty one.
    EXPECT_FALSE(refused->error().empty());
}
