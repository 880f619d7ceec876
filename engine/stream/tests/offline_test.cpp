// The offline driver and the render finish, against a probe engine that
// records what it is handed and plays a level the test chooses.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/params/params.hpp"
#include "engine/stream/measuring.hpp"
#include "engine/stream/offline.hpp"
#include "engine/stream/synth_engine.hpp"
#include "engine/stream/tests/paths.hpp"
#include "engine/stream/tests/performances.hpp"

using namespace corvalune;
using namespace corvalune::stream;

namespace {

struct Handed {
    std::uint64_t block;
    std::size_t offset;
    std::uint8_t channel;
    EventKind kind;
};

// Plays `level` on every frame; idle once `sounding_blocks` blocks are done
// (never, when negative).
class Probe final : public Engine {
public:
    explicit Probe(float level = 0.0f, long sounding_blocks = 0) : level_(level), sounding_(sounding_blocks) {}

    void event(std::size_t offset, EventKind kind) override { event_on(offset, 0, kind); }
    void event_on(std::size_t offset, std::uint8_t channel, EventKind kind) override {
        handed.push_back({blocks, offset, channel, kind});
    }
    void process(std::span<float> left, std::span<float> right) override {
        for (std::size_t i = 0; i < kBlock; ++i) left[i] = right[i] = level_;
        ++blocks;
    }
    bool pieces() override { return false; }
    void process_piece(std::span<float>, std::span<float>) override {}
    bool idle() const override {
        ++idle_asked;
        return sounding_ >= 0 && static_cast<long>(blocks) >= sounding_;
    }
    std::size_t active_voices() const override { return voices; }
    void prefetch(std::uint8_t key, std::uint8_t velocity) override {
        announced.push_back({blocks, 0, 0, EventKind::note_on(key, velocity)});
    }
    Parts take_parts() override { return {}; }
    Parts last_piece() const override { return {}; }

    std::vector<Handed> handed;
    std::vector<Handed> announced;  // block: the blocks rendered before the announcement
    std::uint64_t blocks = 0;
    mutable int idle_asked = 0;
    std::size_t voices = 0;

private:
    float level_;
    long sounding_;
};

Event at(double time, EventKind kind, std::uint8_t channel = 0) { return {kind, time, channel}; }

const EventKind kOn = EventKind::note_on(60, 100);

}  // namespace

TEST(OfflineDriver, NoEventsAndAQuietEngineGiveOneShortenedBlockThatFinishesEmpty) {
    Probe probe;
    auto raw = render_offline_timed(probe, {}, 48000, 0.0, nullptr);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(probe.blocks, 1u);
    EXPECT_EQ(raw->left.size(), 1u);  // total = ceil(0) + 1
    const Rendered r = package(std::move(raw.value()), 0.0, 0, 48000);
    EXPECT_EQ(r.left.size(), 0u);
    EXPECT_EQ(r.duration_seconds, 0.0);
    EXPECT_EQ(r.peak_dbfs, -std::numeric_limits<double>::infinity());
}

TEST(OfflineDriver, ANeverIdleEngineStopsAtTheTailAndIsCutToTotal) {
    Probe probe(0.5f, -1);
    const std::vector<Event> events = {at(0.0, kOn)};
    auto raw = render_offline_timed(probe, events, 48000, 15.0, nullptr);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->left.size(), 15u * 48000u + 1u);
    EXPECT_EQ(raw->right.size(), raw->left.size());
    EXPECT_EQ(probe.blocks, (15u * 48000u + 1u + 1023u) / 1024u);
}

TEST(OfflineDriver, EventsGoToTheBlockOfTheirRoundedFrameInListOrder) {
    Probe probe(0.0f, 0);
    const std::vector<Event> events = {
        at(1024.0 / 48000, EventKind::note_on(61, 1), 3),  // exactly frame 1024: offset 0 of block 1
        at(2047.5 / 48000, EventKind::sustain(100)),       // rounds half away: frame 2048
        at(0.5, EventKind::note_on(62, 2)),                // frame 24000
        at(0.5000001, EventKind::note_off(62)),            // also frame 24000
    };
    ASSERT_TRUE(render_offline_timed(probe, events, 48000, 0.0, nullptr).ok());
    ASSERT_EQ(probe.handed.size(), 4u);
    EXPECT_EQ(probe.handed[0].block, 1u);
    EXPECT_EQ(probe.handed[0].offset, 0u);
    EXPECT_EQ(probe.handed[0].channel, 3);
    EXPECT_EQ(probe.handed[1].block, 2u);
    EXPECT_EQ(probe.handed[1].offset, 0u);
    EXPECT_EQ(probe.handed[2].kind, EventKind::note_on(62, 2));
    EXPECT_EQ(probe.handed[2].block, 24000u / 1024u);
    EXPECT_EQ(probe.handed[2].offset, 24000u % 1024u);
    EXPECT_EQ(probe.handed[3].kind, EventKind::note_off(62));
    EXPECT_EQ(probe.handed[3].block, probe.handed[2].block);
    EXPECT_EQ(probe.handed[3].offset, probe.handed[2].offset);
}

TEST(OfflineDriver, AnnouncesEveryNoteOnInOrderAheadButNotPastASoftPedalChangeNotYetPlayed) {
    // A note-on in each of 200 blocks, notes 0 to 199; the soft pedal goes
    // down in the block of note 120, before it, and a repeated down changes
    // nothing.
    constexpr double kBlockTime = 1024.0 / 48000;
    std::vector<Event> events;
    for (int i = 0; i < 200; ++i) {
        const double t = (i + 0.5) * kBlockTime;
        if (i == 120) events.push_back(at(t - 0.25 * kBlockTime, EventKind::soft(127)));
        if (i == 160) events.push_back(at(t - 0.25 * kBlockTime, EventKind::soft(100)));
        events.push_back(at(t, EventKind::note_on(static_cast<std::uint8_t>(21 + i % 88), 1 + i % 127)));
        events.push_back(at(t + 0.1 * kBlockTime, EventKind::note_off(static_cast<std::uint8_t>(21 + i % 88))));
    }
    Probe probe(0.0f, 0);
    ASSERT_TRUE(render_offline_timed(probe, events, 48000, 0.0, nullptr).ok());

    // Note 120 follows the change in the change's own block, and is built on
    // the spot; every other note is announced, in order.
    ASSERT_EQ(probe.announced.size(), 199u);
    for (std::size_t j = 0; j < probe.announced.size(); ++j) {
        const std::size_t i = j < 120 ? j : j + 1;
        SCOPED_TRACE(i);
        EXPECT_EQ(probe.announced[j].kind, EventKind::note_on(static_cast<std::uint8_t>(21 + i % 88), 1 + i % 127));
        // Note i plays in block i: announced before it, when fewer than
        // kAnnouncedAhead announced notes were still to play.
        EXPECT_LE(probe.announced[j].block, i);
        EXPECT_GT(probe.announced[j].block + kAnnouncedAhead, i);
    }
    // Announcing waits at the change until its block has been rendered.
    EXPECT_EQ(probe.announced[119].block, 120u - kAnnouncedAhead);
    EXPECT_EQ(probe.announced[120].block, 121u);
    // The second down is no change: announcing runs on past it.
    EXPECT_LT(probe.announced[159].block, 160u);
}

TEST(OfflineDriver, IdleIsFirstAskedAtTheEndOfTheLastEventsBlock) {
    // The last event falls in block 2; an engine idle from the start still
    // renders blocks 0 to 2.
    Probe probe(0.0f, 0);
    const std::vector<Event> events = {at(2100.0 / 48000, kOn)};
    auto raw = render_offline_timed(probe, events, 48000, 10.0, nullptr);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(probe.blocks, 3u);
    EXPECT_EQ(probe.idle_asked, 1);
}

TEST(OfflineDriver, ProgressRisesToOneAndAFalseAnswerStops) {
    {
        Probe probe(0.1f, -1);
        std::vector<double> seen;
        const std::vector<Event> events = {at(3000.0 / 48000, kOn)};
        auto raw = render_offline_watched(probe, events, 48000, 0.2, nullptr, [&](double f) {
            seen.push_back(f);
            return true;
        });
        ASSERT_TRUE(raw.ok());
        ASSERT_GE(seen.size(), 4u);
        EXPECT_DOUBLE_EQ(seen[0], 1024.0 / 3000.0);
        for (std::size_t i = 2; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1.0);
    }
    {
        Probe probe(0.1f, -1);
        const std::vector<Event> events = {at(10.0, kOn)};
        auto raw = render_offline_watched(probe, events, 48000, 5.0, nullptr, [](double) { return false; });
        ASSERT_TRUE(raw.ok());
        EXPECT_EQ(raw->left.size(), 1024u);
    }
}

TEST(OfflineDriver, CostsHaveOneRecordPerBlockWithNoteOnsAndClampedVoices) {
    Probe probe(0.0f, 3);
    probe.voices = 70000;
    const std::vector<Event> events = {at(0.0, kOn), at(0.001, kOn), at(0.002, EventKind::note_off(60)),
                                       at(1500.0 / 48000, kOn)};
    std::vector<BlockCost> costs;
    ASSERT_TRUE(render_offline_timed(probe, events, 48000, 1.0, &costs).ok());
    ASSERT_EQ(costs.size(), probe.blocks);
    EXPECT_EQ(costs[0].note_ons, 2);
    EXPECT_EQ(costs[1].note_ons, 1);
    EXPECT_EQ(costs[2].note_ons, 0);
    for (const BlockCost& c : costs) {
        EXPECT_EQ(c.voices, 65535);
        EXPECT_GE(c.load, 0.0f);
    }
}

TEST(OfflineDriver, LengthsBeyondMemoryFailBeforeAllocatingAndAnEndlessTailPlaysOut) {
    {
        // One huge delta time in a crafted file: the events alone would need
        // terabytes.
        Probe probe;
        const std::vector<Event> events = {at(0.0, kOn), at(1e12, EventKind::note_off(60))};
        auto raw = render_offline_timed(probe, events, 48000, 0.0, nullptr);
        ASSERT_FALSE(raw.ok());
        EXPECT_NE(raw.error().find("frames long"), std::string::npos) << raw.error();
        EXPECT_NE(raw.error().find("memory"), std::string::npos) << raw.error();
        EXPECT_EQ(probe.blocks, 0u);
    }
    for (const double tail : {std::numeric_limits<double>::infinity(), 1e300}) {
        // A tail that cannot be counted in frames renders until the engine
        // falls silent, never an empty render reported as success.
        Probe probe(0.25f, 40);
        const std::vector<Event> events = {at(0.0, kOn)};
        auto raw = render_offline_timed(probe, events, 48000, tail, nullptr);
        ASSERT_TRUE(raw.ok());
        EXPECT_EQ(raw->left.size(), 40u * 1024u);
    }
}

TEST(OfflineDriver, OverlappedStagesGiveTheBlocksAndTheEndOfARenderInTurn) {
    // A real engine with its room: its stages overlap across blocks unless
    // its parts are being timed, which needs whole blocks in turn. Ended by
    // the tail, by the engine falling idle, and by the progress callback.
    // Either way the frames handed on as they settle are the finished
    // render's first frames.
    const std::vector<Event> events = test::fixture_events("wq296df7434.mid", 1.5);
    const double last = events.back().time;
    const Params p = params::preset("default").value();
    struct Case {
        double tail;
        int answers;  // progress calls answered yes; negative: all
    };
    for (const Case c : {Case{0.3, -1}, Case{std::numeric_limits<double>::infinity(), -1}, Case{5.0, 40}}) {
        SCOPED_TRACE(testing::Message() << "tail " << c.tail << " answers " << c.answers);
        const auto render = [&](bool in_turn) {
            SCOPED_TRACE(in_turn ? "in turn" : "overlapped");
            MEASURING.store(in_turn);
            SynthEngine engine(p, 48000, QualityLevel::Draft, 9);
            std::vector<BlockCost> costs;
            int calls = 0;
            Channels settled;
            std::size_t settled_while_rendering = 0;
            auto raw = render_offline_watched(
                engine, events, 48000, c.tail, &costs,
                [&](double) {
                    settled_while_rendering = settled.left.size();
                    return c.answers < 0 || ++calls <= c.answers;
                },
                [&](std::span<const float> l, std::span<const float> r) {
                    EXPECT_EQ(l.size(), r.size());
                    settled.left.insert(settled.left.end(), l.begin(), l.end());
                    settled.right.insert(settled.right.end(), r.begin(), r.end());
                });
            MEASURING.store(false);
            EXPECT_TRUE(raw.ok());
            EXPECT_EQ(costs.size() * kBlock, (raw->left.size() + kBlock - 1) / kBlock * kBlock);

            const Rendered finished = package(raw.value(), last, 0, 48000);
            EXPECT_LE(settled.left.size(), finished.left.size());
            EXPECT_GT(settled_while_rendering, 0u);
            settled.left.resize(std::min(settled.left.size(), finished.left.size()));
            settled.right.resize(settled.left.size());
            EXPECT_EQ(test::first_difference(settled.left, {finished.left.data(), settled.left.size()}), -1);
            EXPECT_EQ(test::first_difference(settled.right, {finished.right.data(), settled.right.size()}), -1);
            // Everything before the last event's frame is handed on.
            EXPECT_GE(settled.left.size(), std::min<std::size_t>(finished.left.size(), std::ceil(last * 48000)));
            return std::move(raw).value();
        };
        const Channels in_turn = render(true);
        const Channels overlapped = render(false);
        ASSERT_EQ(overlapped.left.size(), in_turn.left.size());
        EXPECT_EQ(test::first_difference(in_turn.left, overlapped.left), -1);
        EXPECT_EQ(test::first_difference(in_turn.right, overlapped.right), -1);
        if (c.answers > 0) {
            EXPECT_EQ(in_turn.left.size(), static_cast<std::size_t>(c.answers + 1) * kBlock);
        }
    }
}

TEST(RenderFinish, TrimsToTheLastLoudFrameButNeverBeforeTheLastEvent) {
    std::vector<double> left(1000, 0.0), right(1000, 0.0);
    left[10] = 0.5;
    right[600] = 4e-5;  // above −90 dBFS at gain 1, below at gain 0.5
    {
        const Rendered r = render::finish(left, right, 1.0, 0.0, 1000, 7, 9, 1000);
        EXPECT_EQ(r.left.size(), 601u);
        EXPECT_EQ(r.right.size(), 601u);
        EXPECT_EQ(r.notes, 7u);
        EXPECT_EQ(r.oscillators, 9u);
        EXPECT_DOUBLE_EQ(r.duration_seconds, 0.601);
        EXPECT_NEAR(r.peak_dbfs, 20.0 * std::log10(0.5), 1e-12);
    }
    {
        const Rendered r = render::finish(left, right, 0.5, 0.0, 1000, 0, 0, 1000);
        EXPECT_EQ(r.left.size(), 11u);
        EXPECT_EQ(r.left[10], 0.25f);
    }
    // A final silent pedal at 0.8 s keeps the frames up to its frame.
    EXPECT_EQ(render::finish(left, right, 0.5, 0.8, 1000, 0, 0, 1000).left.size(), 800u);
    // A last event beyond the rendered length keeps the whole length.
    EXPECT_EQ(render::finish(left, right, 0.5, 5.0, 1000, 0, 0, 1000).left.size(), 1000u);
}

TEST(RenderFinish, ConvertsInDoubleAndIgnoresNotANumberInThePeak) {
    std::vector<double> left = {0.1, std::nan(""), -0.3}, right = {0.0, 0.2, 0.25};
    const Rendered r = render::finish(left, right, 3.0, 1.0, 3, 0, 0, 3);
    ASSERT_EQ(r.left.size(), 3u);
    EXPECT_EQ(r.left[0], static_cast<float>(0.1 * 3.0));
    EXPECT_EQ(r.right[2], 0.75f);
    EXPECT_TRUE(std::isnan(r.left[1]));
    EXPECT_NEAR(r.peak_dbfs, 20.0 * std::log10(static_cast<double>(static_cast<float>(-0.3 * 3.0) * -1.0f)), 1e-9);
}

TEST(RenderFinish, InPlaceGivesWhatTheF64FinishGivesAtGainOne) {
    // f32 samples around the −90 dBFS threshold, a NaN, and last events
    // before, inside and past the length.
    const float below = std::nextafter(static_cast<float>(3.1622776601683775e-05), 0.0f);
    const float above = std::nextafter(static_cast<float>(3.1622776601683775e-05), 1.0f);
    const std::vector<float> left = {0.5f, -0.25f, std::nanf(""), 0.0f, -above, 0.0f, below, 0.0f};
    const std::vector<float> right = {0.0f, 0.75f, 0.1f, 0.0f, 0.0f, 0.0f, 0.0f, -below};
    for (const double last : {0.0, 0.002, 0.006, 0.02}) {
        for (const std::size_t length : {left.size(), std::size_t{6}}) {
            SCOPED_TRACE(testing::Message() << "last " << last << " length " << length);
            const Rendered want = render::finish({left.begin(), left.end()}, {right.begin(), right.end()}, 1.0, last,
                                                 length, 3, 4, 1000);
            const Rendered got = render::finish_in_place(left, right, last, length, 3, 4, 1000);
            ASSERT_EQ(got.left.size(), want.left.size());
            ASSERT_EQ(got.right.size(), want.right.size());
            for (std::size_t i = 0; i < got.left.size(); ++i) {
                EXPECT_EQ(std::bit_cast<std::uint32_t>(got.left[i]), std::bit_cast<std::uint32_t>(want.left[i]));
                EXPECT_EQ(std::bit_cast<std::uint32_t>(got.right[i]), std::bit_cast<std::uint32_t>(want.right[i]));
            }
            EXPECT_EQ(got.peak_dbfs, want.peak_dbfs);
            EXPECT_EQ(got.duration_seconds, want.duration_seconds);
            EXPECT_EQ(got.notes, 3u);
            EXPECT_EQ(got.oscillators, 4u);
            EXPECT_EQ(got.sample_rate, 1000u);
        }
    }
    // The trimmed length differs between the cases above.
    EXPECT_EQ(render::finish_in_place(left, right, 0.0, 8, 0, 0, 1000).left.size(), 5u);
    EXPECT_EQ(render::finish_in_place(left, right, 0.0, 6, 0, 0, 1000).left.size(), 5u);
    EXPECT_EQ(render::finish_in_place(left, right, 0.006, 8, 0, 0, 1000).left.size(), 6u);
}

TEST(PartsRecord, CombiningSumsEveryFieldButBlocks) {
    Parts a, b;
    a.blocks = 3;
    b.blocks = 5;
    a.synth_ns = 10;
    b.synth_ns = 32;
    a.voices = 4;
    b.voices = 6;
    a.room_busy = 1;
    b.room_busy = 1;
    b.built_here = 2;
    a += b;
    EXPECT_EQ(a.blocks, 5u);
    EXPECT_EQ(a.synth_ns, 42u);
    EXPECT_EQ(a.voices, 10u);
    EXPECT_EQ(a.room_busy, 2u);
    EXPECT_EQ(a.built_here, 2u);
}
