// The host side and the block adapter: host blocks in chunks, event times and
// velocities, latency, the clock, and InBlocks serving pieces of any length.
#include <gtest/gtest.h>

#include "app/live/host_render.hpp"
#include "app/live/in_blocks.hpp"
#include "app/live/tests/rig.hpp"

using namespace corvalune;
using namespace corvalune::live;
using namespace corvalune::live::test;
using stream::EventKind;

namespace {

// Wires a rig's renderer into a HostRender with a hosted clock, so position is simply frames
// rendered; delay defaults to 480 frames.
struct Host {
    // Members are built in declaration order, so host must stay declared last: it takes
    // rig.renderer after rig, clock and velocities exist.
    explicit Host(std::shared_ptr<StubLog> log, std::uint64_t delay = 480)
        : rig(stub(std::move(log))),
          clock(std::make_shared<Clock>(48000, true)),
          velocities(std::make_shared<Velocities>()),
          stats(rig.stats),
          keys(rig.keys),
          host(std::move(rig.renderer), clock, velocities, delay) {}
    void render(std::size_t n) {
        std::vector<float> l(n), r(n);
        host.render(l, r);
    }
    Rig rig;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<Velocities> velocities;
    std::shared_ptr<Stats> stats;
    std::shared_ptr<Keys> keys;
    HostRender host;
};

}  // namespace

// A host block is cut into chunks of at most 1024 frames: 2500 = 1024 + 1024 + 452.
TEST(HostRender, ABlockOf2500FramesIsThreeChunksAndOneCallback) {
    auto log = std::make_shared<StubLog>();
    Host h(log);
    std::vector<float> l(2500, 9.0f), r(2500, 9.0f);
    h.host.render(l, r);
    const auto pieces = log->of(Call::Piece);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].offset, 1024u);
    EXPECT_EQ(pieces[1].offset, 1024u);
    EXPECT_EQ(pieces[2].offset, 452u);
    EXPECT_EQ(h.stats->callbacks.load(), 1u);
    EXPECT_EQ(h.stats->rendered_frames.load(), 2500u);
    EXPECT_EQ(h.clock->frames.load(), 2500u);
    EXPECT_EQ(h.clock->position(), 2500u);
    // The stub's constant arrives after the limiter's look-ahead, in every chunk.
    EXPECT_EQ(l[239], 0.0f);
    // The look-ahead is 240 frames, the 720 of latency less the 480 of delay.
    EXPECT_EQ(l[240], 0.5f);
    EXPECT_EQ(l[2499], 0.5f);
    EXPECT_EQ(r[2000], -0.5f);

    // An empty block still counts a callback and stamps the clock.
    h.render(0);
    // A zero-frame block still counts as a callback, and the frame count stays at 2500.
    EXPECT_EQ(h.stats->callbacks.load(), 2u);
    EXPECT_EQ(h.clock->frames.load(), 2500u);
}

// With 1000 frames rendered and a delay of 480, an event at offset 37 is due at 37 + 1000 + 480 =
// 1517.
TEST(HostRender, EventsAreDueAtOffsetPlusFramesRenderedPlusDelay) {
    auto log = std::make_shared<StubLog>();
    Host h(log);
    h.render(1000);
    h.velocities->map[90] = 70;
    h.host.event(37, 0, EventKind::note_on(60, 90));
    h.host.event(40, 0, EventKind::note_on(61, 0));
    // The velocity-0 note-on is not mapped, so only the first counts: one mapped note-on, input
    // 90, output 70.
    EXPECT_EQ(h.velocities->last.load(), (1u << 16) | (90u << 8) | 70u);
    h.render(1024);  // frames 1000..2023: the note at 1517 sounds in this block
    const auto on = log->of(Call::EventOn);
    ASSERT_EQ(on.size(), 2u);
    EXPECT_EQ(on[0].frame + on[0].offset, 1517u);
    EXPECT_EQ(on[0].event, EventKind::note_on(60, 70));
    EXPECT_EQ(on[1].event, EventKind::note_on(61, 0));
    EXPECT_FALSE(h.keys->at(1516).held[60]);
    EXPECT_TRUE(h.keys->at(1517).held[60]);
}

TEST(HostRender, LatencyIsTheDelayAndTheLimitersLookAhead) {
    Host h(std::make_shared<StubLog>(), 480);
    EXPECT_EQ(h.host.latency(), 720u);
    EXPECT_EQ(h.host.delay(), 480u);
}

// A stub without pieces renders 1024-frame blocks behind pieces of 100 frames.
TEST(InBlocks, PiecesOf100FramesRenderABlockWhenTheBufferRunsOut) {
    auto log = std::make_shared<StubLog>();
    InBlocks adapter(stub(log, {.signal = Signal::Ramp, .pieces = false}));
    EXPECT_TRUE(adapter.pieces());
    std::vector<float> l(100), r(100), all;
    std::vector<int> rendered_in;
    for (int p = 1; p <= 60; ++p) {
        const std::size_t before = log->of(Call::Process).size();
        adapter.process_piece(l, r);
        if (log->of(Call::Process).size() > before) rendered_in.push_back(p);
        all.insert(all.end(), l.begin(), l.end());
    }
    // Piece p covers frames 100(p−1) to 100p−1 and renders a block when it first needs frame
    // 1024k: frame 1024 falls in piece 11, 2048 in 21, 3072 in 31, 4096 in 41, and 5120 in 52
    // (5100..5199).
    EXPECT_EQ(rendered_in, (std::vector<int>{1, 11, 21, 31, 41, 52}));
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<float>(i)) << i;
    EXPECT_EQ(r[99], -5999.0f);

    // A piece longer than a block is served too.
    std::vector<float> big(3000), big_r(3000);
    // The buffer holds frames up to 6143, so this piece takes 6000..6143 from it and renders
    // blocks for the rest.
    adapter.process_piece(big, big_r);
    EXPECT_EQ(big.front(), 6000.0f);
    EXPECT_EQ(big.back(), 8999.0f);
}

TEST(InBlocks, ProcessBypassesTheBufferAndEventsLoseTheirOffset) {
    auto log = std::make_shared<StubLog>();
    InBlocks adapter(stub(log, {.signal = Signal::Ramp}));
    std::vector<float> l(100), r(100), block(1024), block_r(1024);
    // The inner engine's frames come out of order here: the buffered block and the directly
    // rendered one are served separately.
    adapter.process_piece(l, r);               // inner frames 0..1023 buffered, 0..99 out
    adapter.process(block, block_r);           // inner frames 1024..2047 straight out
    EXPECT_EQ(block.front(), 1024.0f);
    adapter.process_piece(l, r);               // the buffered frames 100..199 follow
    EXPECT_EQ(l.front(), 100.0f);
    // Events reach the inner engine at offset 0, since the buffer detaches its timing from the
    // caller's.
    adapter.event(500, EventKind::note_on(60, 80));
    adapter.event_on(700, 3, EventKind::note_off(60));
    const auto ev = log->of(Call::Event);
    const auto on = log->of(Call::EventOn);
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(ev[0].offset, 0u);
    EXPECT_EQ(on[0].offset, 0u);
    EXPECT_EQ(on[0].channel, 3);
    // forget_announced is not passed on, and the adapter reports no notes ahead.
    adapter.forget_announced();
    EXPECT_TRUE(log->of(Call::Forget).empty());
    EXPECT_EQ(adapter.notes_ahead(), 0u);
}

TEST(Renderer, AReplacingEngineWithoutPiecesIsWrappedInBlocks) {
    auto first = std::make_shared<StubLog>(), second = std::make_shared<StubLog>();
    Rig rig(stub(first));
    // The renderer asks the replacement once whether it has pieces; having none, it is wrapped.
    rig.commands.send({Cmd::Replace{stub(second, {.pieces = false})}});
    // Two runs of 100 frames need only one block of 1024, hence a single Process call.
    rig.run(100);
    rig.run(100);
    EXPECT_EQ(second->pieces_asked, 1);
    EXPECT_EQ(second->of(Call::Process).size(), 1u);
    EXPECT_TRUE(second->of(Call::Piece).empty());
}
