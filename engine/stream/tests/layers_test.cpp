// The layer mix against probe engines that record what they are handed and
// play signals the tests choose: routing, delays, pedal and level memory,
// ringing layers, halls and the gains of each call.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/stream/layers.hpp"
#include "engine/stream/measuring.hpp"
#include "engine/stream/tests/layer_probe.hpp"
#include "engine/util/dmath.hpp"

using namespace corvalune;
using namespace corvalune::stream;
using probe::Config;
using probe::Handed;
using probe::Log;
using probe::Probe;
using probe::room_values;

namespace {

// Sample rate unless a test picks one that makes seconds a whole number of blocks.
constexpr double kRate = 48000;

// The raw pointer lets a test change the probe's config while the mix owns it; it is valid only
// while the log's dropped flag is false.
struct Put {
    Probe* engine;
    std::shared_ptr<Log> log;
};

Put put(LayerMix& mix, std::size_t slot, Config config = {}, LayerSettings settings = {},
        std::optional<RoomHandOver> room = std::nullopt) {
    auto log = std::make_shared<Log>();
    auto engine = std::make_unique<Probe>(config, log, std::move(room));
    Probe* raw = engine.get();
    mix.set(slot, std::move(engine), settings);
    return {raw, log};
}

struct Out {
    std::vector<float> left, right;
};

// Renders whole blocks and appends them to out.
void blocks(LayerMix& mix, std::size_t count, Out* out = nullptr) {
    std::vector<float> left(kBlock), right(kBlock);
    for (std::size_t b = 0; b < count; ++b) {
        mix.process(left, right);
        if (!out) continue;
        out->left.insert(out->left.end(), left.begin(), left.end());
        out->right.insert(out->right.end(), right.begin(), right.end());
    }
}

// Keeps only the events, dropping the call index and offset, for tests that check order alone.
std::vector<EventKind> events_of(const Log& log) {
    std::vector<EventKind> e;
    for (const Handed& h : log.handed) e.push_back(h.event);
    return e;
}

RoomHandOver real_room(const std::vector<double>& values, std::uint64_t seed, float gain) {
    return probe::real_room(values, kRate, seed, gain);
}

RoomHandOver impulse_room(std::string key, float wet, float gain) {
    return probe::impulse_room(std::move(key), wet, gain, kRate);
}

// A middle-C note-on used across the routing and ringing tests.
const EventKind kOn60 = EventKind::note_on(60, 90);

}  // namespace

// ---- channel gains and pedal memory -----------------------------------------

TEST(BandLevel, NewestLevelAmongTheMaskTiesToTheHigherChannel) {
    layers::ChannelLevels levels{};
    // Each entry pairs a gain with the sequence number of its setting; default entries count as
    // never set and give unit gain.
    levels[1] = {0.5f, 3};
    levels[3] = {0.25f, 7};
    levels[4] = {0.125f, 7};
    levels[9] = {2.0f, 9};
    const struct {
        std::uint16_t mask;
        float gain;
    } cases[] = {
        {0, 1.0f},                                      // no channel
        {1u << 0, 1.0f},                                // never set
        {1u << 0 | 1u << 2, 1.0f},                      // none of them set
        {1u << 0 | 1u << 1, 0.5f},                      // a set channel beats a lower unset one
        {1u << 1 | 1u << 3, 0.25f},                     // the newer
        {1u << 3 | 1u << 4, 0.125f},                    // equal numbers: the higher channel
        {1u << 1 | 1u << 3 | 1u << 4 | 1u << 9, 2.0f},
        {0xFFFF, 2.0f},
    };
    // band_level picks the entry with the highest sequence among the mask's channels; on a tie the
    // higher channel wins, and with none set the gain is 1.
    for (const auto& c : cases) EXPECT_EQ(layers::band_level(levels, c.mask), c.gain) << c.mask;
}

TEST(LayerMixLevels, AChannelLevelRampsTheLayersOfItsChannelsOverTheNextCall) {
    LayerMix mix(kRate);
    // A unit-level probe on channels 1 and 3, so the output is the gain itself.
    put(mix, 0, {}, {.channels = 1u << 1 | 1u << 3});
    Out out;
    blocks(mix, 1, &out);
    ASSERT_EQ(out.left[0], 1.0f);

    mix.event_on(0, 19, EventKind::level_db(-6.0f));  // channel 19 is channel 3
    // -6 dB is about 0.501.
    const float g3 = dm::pow(10.0f, -6.0f / 20.0f);
    EXPECT_EQ(mix.channel_levels()[3].gain, g3);
    // The first level event of the mix gets sequence 1.
    EXPECT_EQ(mix.channel_levels()[3].sequence, 1u);
    EXPECT_EQ(mix.slot(0)->gain, 1.0f);  // nothing moves before the next call
    blocks(mix, 2, &out);
    EXPECT_EQ(out.left[kBlock], 1.0f);  // the ramp starts at the old gain
    // A linear ramp over the call's 1024 frames: frame j gets old + (new - old) * j / 1024, so the
    // last frame is 1023/1024 of the way there.
    EXPECT_NEAR(out.left[2 * kBlock - 1], 1.0f + (g3 - 1.0f) * 1023.0f / 1024.0f, 1e-6);
    EXPECT_GT(out.left[kBlock + 512], g3);
    EXPECT_LT(out.left[kBlock + 512], 1.0f);
    // From the next call the new gain holds flat.
    for (std::size_t j = 2 * kBlock; j < 3 * kBlock; ++j) ASSERT_EQ(out.left[j], g3) << j;
    // The right channel carries half the probe signal, scaled by the same gain.
    EXPECT_EQ(out.right[2 * kBlock], 0.5f * g3);

    // The most recent level among the layer's channels counts.
    mix.event_on(0, 1, EventKind::level_db(-12.0f));
    mix.event_on(0, 5, EventKind::level_db(6.0f));  // not one of its channels
    blocks(mix, 2, &out);
    // After two calls the ramp to -12 dB has finished.
    EXPECT_EQ(out.left.back(), dm::pow(10.0f, -12.0f / 20.0f));
}

TEST(LayerMixPedals, ANewLayerGetsTheNewestPedalOfItsChannels) {
    using E = EventKind;
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint8_t, EventKind>> before;
        std::uint16_t channels;
        std::vector<EventKind> replayed;
        bool sustain, sostenuto;
    };
    // Values from 64 up count as down, while 63 and 40 do not, yet every newest pedal is replayed,
    // always in the order sustain, sostenuto, soft.
    const Case cases[] = {
        {"nothing set", {}, 0xFFFF, {}, false, false},
        {"a later zero wins", {{0, E::sustain(127)}, {1, E::sustain(0)}}, 0b11, {}, false, false},
        {"a later down wins", {{1, E::sustain(0)}, {0, E::sustain(127)}}, 0b11, {E::sustain(127)}, true, false},
        {"outside the mask", {{2, E::sustain(127)}}, 0b11, {}, false, false},
        {"no channel at all", {{0, E::sustain(127)}}, 0, {}, false, false},
        {"sustain, sostenuto, soft",
         {{0, E::soft(90)}, {0, E::sostenuto(70)}, {0, E::sustain(64)}},
         1,
         {E::sustain(64), E::sostenuto(70), E::soft(90)},
         true,
         true},
        {"a half pedal is replayed but not down", {{0, E::sustain(40)}}, 1, {E::sustain(40)}, false, false},
        {"each pedal its own newest channel",
         {{0, E::sustain(100)}, {5, E::sostenuto(100)}, {5, E::sustain(0)}},
         1u << 0 | 1u << 5,
         {E::sostenuto(100)},
         false,
         true},
    };
    for (const Case& c : cases) {
        LayerMix mix(kRate);
        // Sent while slot 2 is empty; the mix remembers each pedal per channel for layers set
        // later.
        for (const auto& [channel, e] : c.before) mix.event_on(7, channel, e);
        const Put p = put(mix, 2, {}, {.channels = c.channels});
        EXPECT_EQ(events_of(*p.log), c.replayed) << c.name;
        // Replayed pedals are handed over at offset 0 during set.
        for (const Handed& h : p.log->handed) EXPECT_EQ(h.offset, 0u) << c.name;
        EXPECT_EQ(mix.slot(2)->sustain_down, c.sustain) << c.name;
        EXPECT_EQ(mix.slot(2)->sostenuto_down, c.sostenuto) << c.name;
    }
}

TEST(LayerMixPedals, PedalEventsReachTheLayersAndSetTheirFlags) {
    LayerMix mix(kRate);
    // Two octaves up, but pedals are not shifted.
    const Put p = put(mix, 0, {}, {.channels = 1u << 4, .octave = 2});
    mix.event_on(3, 4, EventKind::sustain(64));
    mix.event_on(5, 4, EventKind::sostenuto(63));
    mix.event_on(6, 4, EventKind::soft(127));
    // Channel 3 is not in the layer's mask, so its sustain is not handed over.
    mix.event_on(6, 3, EventKind::sustain(127));  // another channel
    // The three pedals on channel 4 arrive in the order sent.
    EXPECT_EQ(events_of(*p.log),
              (std::vector{EventKind::sustain(64), EventKind::sostenuto(63), EventKind::soft(127)}));
    EXPECT_TRUE(mix.slot(0)->sustain_down);
    // 63 is below the down threshold.
    EXPECT_FALSE(mix.slot(0)->sostenuto_down);
}

// ---- routing ------------------------------------------------------------------

TEST(LayerMixRouting, OctavesMoveNotesAndDropThoseThatLeaveTheKeyboard) {
    const struct {
        std::int8_t octave;
        std::uint8_t key;
        int routed;  // 0: nothing
    } cases[] = {
        {1, 88, 100}, {1, 96, 108}, {1, 97, 0},  {1, 100, 0}, {-1, 20, 0}, {-1, 32, 0},
        {-1, 33, 21}, {0, 21, 21},  {0, 108, 108}, {2, 84, 108}, {-2, 45, 21}, {-2, 44, 0},
    };
    for (const auto& c : cases) {
        LayerMix mix(kRate);
        const Put p = put(mix, 0, {}, {.octave = c.octave});
        mix.event(0, EventKind::note_on(c.key, 90));
        EXPECT_EQ(mix.slot(0)->held_keys.count(), c.routed ? 1u : 0u);
        if (c.routed) {
            EXPECT_TRUE(mix.slot(0)->held_keys.test(static_cast<std::size_t>(c.routed)));
        }
        // The release is moved the same way, at its own offset, so the held key is cleared.
        mix.event(3, EventKind::note_off(c.key));
        // prefetch reaches every layer and prefetch_on only those of its channel; both are moved
        // by the octave too.
        mix.prefetch(c.key, 90);
        mix.prefetch_on(0, c.key, 91);
        const auto k = static_cast<std::uint8_t>(c.routed);
        if (c.routed) {
            EXPECT_EQ(events_of(*p.log), (std::vector{EventKind::note_on(k, 90), EventKind::note_off(k)}));
            EXPECT_EQ(p.log->handed[1].offset, 3u);
            EXPECT_EQ(p.log->prefetched, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{k, 90}, {k, 91}}));
        } else {
            EXPECT_TRUE(p.log->handed.empty()) << int(c.key);
            EXPECT_TRUE(p.log->prefetched.empty()) << int(c.key);
        }
        EXPECT_FALSE(mix.slot(0)->held_keys.any());
    }
}

TEST(LayerMixRouting, EventsGoToTheLayersOfTheirChannel) {
    LayerMix mix(kRate);
    const Put a = put(mix, 0, {}, {.channels = 1u << 1 | 1u << 3});
    const Put b = put(mix, 3, {}, {.channels = 1u << 0});
    // Channel 3 is in the first layer's mask.
    mix.event_on(0, 3, EventKind::note_on(60, 1));
    mix.event_on(0, 17, EventKind::note_on(61, 2));  // channel 1
    mix.event(0, EventKind::note_on(62, 3));         // channel 0
    mix.event_on(0, 2, EventKind::note_on(63, 4));   // nobody
    // Handed over as is, but a note-on of velocity 0 does not add a held key, so slot 3 holds only
    // key 62.
    mix.event_on(0, 0, EventKind::note_on(64, 0));   // a note-on of velocity 0 releases
    EXPECT_EQ(events_of(*a.log), (std::vector{EventKind::note_on(60, 1), EventKind::note_on(61, 2)}));
    EXPECT_EQ(events_of(*b.log), (std::vector{EventKind::note_on(62, 3), EventKind::note_on(64, 0)}));
    EXPECT_EQ(mix.slot(3)->held_keys.count(), 1u);

    // Channel 16 is channel 0, so only the second layer prefetches.
    mix.prefetch_on(16, 70, 5);  // channel 0
    mix.prefetch(71, 6);         // every layer
    EXPECT_EQ(a.log->prefetched, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{71, 6}}));
    EXPECT_EQ(b.log->prefetched, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{70, 5}, {71, 6}}));
}

TEST(LayerMixRouting, DelaysAreClampedAndRoundedToFrames) {
    const struct {
        float delay_ms;
        double rate;
        std::size_t offset;
        std::optional<std::uint64_t> due;  // none: handed over at once
    } cases[] = {
        {0.0f, 48000, 5, std::nullopt},
        {-5.0f, 48000, 5, std::nullopt},
        {std::numeric_limits<float>::quiet_NaN(), 48000, 5, std::nullopt},
        {0.01f, 48000, 7, std::nullopt},  // 0.48 frames
        {0.0105f, 48000, 7, 8},           // 0.504 frames
        {0.032f, 48000, 0, 2},            // 1.536 frames
        {10.0f, 48000, 100, 580},
        {10.0f, 44100, 100, 541},
        {30.0f, 48000, 100, 1540},
        {250.0f, 48000, 0, 12000},
        {300.0f, 48000, 0, 12000},
        {1e9f, 48000, 3, 12003},
    };
    for (const auto& c : cases) {
        LayerMix mix(c.rate);
        const Put p = put(mix, 1, {}, {.delay = c.delay_ms});
        mix.event(c.offset, kOn60);
        if (!c.due) {
            ASSERT_EQ(p.log->handed.size(), 1u) << c.delay_ms;
            EXPECT_EQ(p.log->handed[0].offset, c.offset);
            EXPECT_TRUE(mix.slot(1)->queue.empty());
            continue;
        }
        EXPECT_TRUE(p.log->handed.empty()) << c.delay_ms;
        // The mix marks the key held when the event arrives, even though the engine gets it later.
        EXPECT_TRUE(mix.slot(1)->held_keys.test(60));  // held at once, played later
        // Enough blocks to reach the due frame.
        blocks(mix, *c.due / kBlock + 1);
        ASSERT_EQ(p.log->handed.size(), 1u) << c.delay_ms;
        // The due frame splits into the call it falls in and the offset within it: 1540 is call 1,
        // offset 516.
        EXPECT_EQ(p.log->handed[0].call, *c.due / kBlock) << c.delay_ms;
        EXPECT_EQ(p.log->handed[0].offset, *c.due % kBlock) << c.delay_ms;
    }
}

TEST(LayerMixRouting, DelayedEventsKeepTheirOrderAndAreHandedOutByDue) {
    LayerMix mix(kRate);
    // 10 ms is 480 frames, and the probe reports idle itself.
    const Put p = put(mix, 0, {.idle = true}, {.delay = 10.0f});  // 480 frames
    mix.event(500, kOn60);                       // due 980
    mix.event(10, EventKind::note_on(62, 80));   // due 490, queued after
    mix.event(900, EventKind::note_off(60));     // due 1380
    // A queue holding events keeps the mix busy though the engine is silent.
    EXPECT_FALSE(mix.idle());  // a silent engine with events to come
    blocks(mix, 1);
    // Handed over by due frame, 490 before 980, though 62 was queued second.
    EXPECT_EQ(events_of(*p.log), (std::vector{EventKind::note_on(62, 80), kOn60}));
    EXPECT_EQ(p.log->handed[0].offset, 490u);
    EXPECT_EQ(p.log->handed[1].offset, 980u);
    // A later event queues behind the pending one.
    mix.event(0, EventKind::note_off(62));  // due 1024 + 480
    blocks(mix, 1);
    ASSERT_EQ(p.log->handed.size(), 4u);
    EXPECT_EQ(p.log->handed[2].event, EventKind::note_off(60));
    // The release queued in the first call lands at 1380 - 1024 = 356.
    EXPECT_EQ(p.log->handed[2].offset, 1380u - 1024u);
    EXPECT_EQ(p.log->handed[3].offset, 480u);
    // The queue is empty again and the probe is idle.
    EXPECT_TRUE(mix.idle());
}

TEST(LayerMixRouting, ForgettingDropsQueuedNoteOnsAndKeepsTheRest) {
    LayerMix mix(kRate);
    const Put p = put(mix, 0, {}, {.delay = 10.0f});
    mix.event(0, kOn60);
    mix.event(1, EventKind::note_on(61, 0));
    mix.event(2, EventKind::note_off(62));
    mix.event(3, EventKind::sustain(100));
    // Drops the queued note-ons of nonzero velocity and passes the call on to the engine.
    mix.forget_announced();
    EXPECT_EQ(p.log->forgets, 1);
    blocks(mix, 1);
    // The velocity-0 note-on counts as a release and is kept with the other events.
    EXPECT_EQ(events_of(*p.log),
              (std::vector{EventKind::note_on(61, 0), EventKind::note_off(62), EventKind::sustain(100)}));
}

// ---- ringing layers -------------------------------------------------------------

TEST(LayerMixRinging, AReplacedLayerKeepsItsReleasesAndPedalsButStartsNoNotes) {
    LayerMix mix(kRate);
    // 480 frames of delay, so events sent during the next call stay queued when the layer is
    // replaced.
    const Put a = put(mix, 0, {}, {.delay = 10.0f});  // 480 frames
    mix.event(0, kOn60);
    blocks(mix, 1);
    mix.event(1000, EventKind::note_on(64, 70));  // pending: never played
    mix.event(1000, EventKind::note_off(60));     // pending: still reaches the old engine
    mix.event(1000, EventKind::sustain(100));

    // Replacing slot 0 moves the old engine, with its queue, into the ringing list.
    const Put b = put(mix, 0);
    ASSERT_EQ(mix.ringing().size(), 1u);
    const layers::Ringing& r = mix.ringing()[0];
    // The pending note-on is dropped, leaving the release of 60 and the sustain.
    EXPECT_EQ(r.queue.size(), 2u);
    // 60 s of hold, a fade falling over 4 s, and 6 s of fade left in all, of which the first 2 s
    // stay at full level.
    EXPECT_EQ(r.hold_left, 60u * 48000u);
    EXPECT_EQ(r.fade_length, 4u * 48000u);
    EXPECT_EQ(r.fade_left, 6u * 48000u);
    // The sustain was still pending in the old queue, but the mix recorded it when sent, so the
    // new layer gets it at once.
    EXPECT_EQ(b.log->handed, (std::vector<Handed>{{0, 0, EventKind::sustain(100)}}));  // replayed

    // Note-ons go only to the current layer; releases and pedals reach the ringing one too,
    // through its delay.
    mix.event(0, EventKind::note_on(65, 60));  // the new layer only
    mix.event(7, EventKind::note_off(65));     // both
    mix.event(8, EventKind::soft(90));         // both
    blocks(mix, 3);
    // The old engine's queue hands its events out by due frame.
    EXPECT_EQ(events_of(*a.log), (std::vector{kOn60, EventKind::note_off(65), EventKind::soft(90),
                                              EventKind::note_off(60), EventKind::sustain(100)}));
    // Call 1, with the ringing layer's 480-frame delay added to offset 7.
    EXPECT_EQ(a.log->handed[1], (Handed{1, 7 + 480, EventKind::note_off(65)}));
    // Sent at offset 1000 of call 1 with 480 of delay, so due 24 frames into call 2.
    EXPECT_EQ(a.log->handed[3], (Handed{2, 1000 + 480 - 1024, EventKind::note_off(60)}));
    EXPECT_EQ(events_of(*b.log), (std::vector{EventKind::sustain(100), EventKind::note_on(65, 60),
                                              EventKind::note_off(65), EventKind::soft(90)}));
}

TEST(LayerMixRinging, HoldsForTwoSecondsOfFadeThenFallsOverFourAndGoes) {
    // At 4096 Hz a block is a quarter second, so the 6 s fade is 24 blocks and its 4 s fall 16.
    const double rate = 4096;  // a second is four blocks
    LayerMix mix(rate);
    const Put a = put(mix, 0, {.level = 1.0f});
    blocks(mix, 1);
    put(mix, 0, {.level = 0.0f});
    Out out;
    for (std::size_t k = 0; k < 24; ++k) {
        ASSERT_EQ(mix.ringing().size(), 1u) << k;
        blocks(mix, 1, &out);
        // Gain is the fade left over the fade length, at most 1: the first eight blocks stay at
        // full level, then block k starts at (24 - k) / 16.
        const float g0 = std::min(static_cast<float>(24 - k) / 16.0f, 1.0f);
        const float g1 = std::min(static_cast<float>(23 - k) / 16.0f, 1.0f);
        EXPECT_EQ(out.left[k * kBlock], g0) << k;
        // Within a block the gain moves linearly toward the next block's value.
        EXPECT_NEAR(out.left[k * kBlock + kBlock - 1], g0 + (g1 - g0) * 1023.0f / 1024.0f, 1e-6) << k;
    }
    EXPECT_TRUE(mix.ringing().empty());
    // Dropped once its fade is over.
    EXPECT_TRUE(a.log->dropped);
}

TEST(LayerMixRinging, HeldKeysAndPedalsHoldTheFadeForAtMostSixtySeconds) {
    // At 1024 Hz a block is one second.
    const double rate = 1024;  // a second is one block
    LayerMix mix(rate);
    put(mix, 0, {.level = 1.0f});
    mix.event(0, kOn60);
    mix.event(0, EventKind::sustain(127));
    put(mix, 0, {.level = 0.0f});
    blocks(mix, 10);
    // Ten seconds on, the held key and pedal keep the fade from starting.
    EXPECT_EQ(mix.ringing()[0].fade_left, 6u * 1024u);
    mix.event(0, EventKind::note_off(60));  // the pedal still holds
    blocks(mix, 1);
    // The key is up but the sustain still holds the fade.
    EXPECT_EQ(mix.ringing()[0].fade_left, 6u * 1024u);
    mix.event(0, EventKind::sustain(0));
    blocks(mix, 1);
    // Released, the fade runs down one second per block.
    EXPECT_EQ(mix.ringing()[0].fade_left, 5u * 1024u);

    // Keys that are never released: after 60 s the fade runs anyway.
    LayerMix stuck(rate);
    put(stuck, 0);
    stuck.event(0, kOn60);
    put(stuck, 0, {.level = 0.0f});
    blocks(stuck, 59);
    EXPECT_TRUE(stuck.ringing()[0].held());
    EXPECT_EQ(stuck.ringing()[0].fade_left, 6u * 1024u);
    // The 60 s hold ends during the sixtieth block, and the fade counts down in that block.
    blocks(stuck, 1);
    EXPECT_FALSE(stuck.ringing()[0].held());
    EXPECT_EQ(stuck.ringing()[0].fade_left, 5u * 1024u);
}

TEST(LayerMixRinging, AnIdleEngineIsDroppedAtOnce) {
    LayerMix mix(kRate);
    const Put a = put(mix, 0);
    put(mix, 0);
    blocks(mix, 1);
    EXPECT_EQ(mix.ringing().size(), 1u);
    // Changed through the raw pointer; the ringing engine is checked on the next call.
    a.engine->config.idle = true;
    blocks(mix, 1);
    EXPECT_TRUE(mix.ringing().empty());
    EXPECT_TRUE(a.log->dropped);
}

TEST(LayerMixRinging, BeyondThreeRingingLayersTheUnheldAndOlderAreCut) {
    // A quarter second is 1024 frames, the length a cut fade is given.
    const double rate = 4096;  // q = 1024 frames
    const auto state = [](const LayerMix& mix) {
        std::vector<std::tuple<std::uint64_t, std::uint64_t, float>> s;
        for (const auto& r : mix.ringing()) s.emplace_back(r.fade_left, r.fade_length, r.gain);
        return s;
    };
    using S = std::vector<std::tuple<std::uint64_t, std::uint64_t, float>>;
    constexpr std::uint64_t kFresh = 6 * 4096, kLength = 4 * 4096;
    {
        // Nothing held: the oldest goes within a quarter second.
        LayerMix mix(rate);
        // Five layers leave four ringing, one over three, so the oldest is cut.
        for (int i = 0; i < 5; ++i) put(mix, 0);
        EXPECT_EQ(state(mix), (S{{1024, 1024, 1.0f}, {kFresh, kLength, 1.0f}, {kFresh, kLength, 1.0f},
                                 {kFresh, kLength, 1.0f}}));
    }
    {
        // The first two hold keys: the oldest unheld one is cut.
        LayerMix mix(rate);
        put(mix, 0);
        // Goes to the current layer, which rings from the next put on.
        mix.event(0, kOn60);
        put(mix, 0);
        mix.event(0, EventKind::note_on(61, 90));
        put(mix, 0);
        put(mix, 0);
        put(mix, 0);
        EXPECT_EQ(state(mix), (S{{kFresh, kLength, 1.0f}, {kFresh, kLength, 1.0f}, {1024, 1024, 1.0f},
                                 {kFresh, kLength, 1.0f}}));
        EXPECT_TRUE(mix.ringing()[0].held());
    }
    {
        // All held: the oldest, whose keys are then let go.
        LayerMix mix(rate);
        for (int i = 0; i < 5; ++i) {
            put(mix, 0);
            // Each new layer also gets the newest sustain replayed, so all four ringing layers
            // hold.
            if (i < 4) mix.event(0, EventKind::sustain(127));
        }
        // The cut layer's keys are let go, so it no longer counts as held.
        EXPECT_FALSE(mix.ringing()[0].held());
        EXPECT_TRUE(mix.ringing()[1].held());
        EXPECT_EQ(std::get<0>(state(mix)[0]), 1024u);
    }
    {
        // A fade under way continues from the level reached; one already
        // shorter than the cut keeps its course.
        LayerMix mix(rate);
        mix.pieces();
        put(mix, 0, {.level = 2.0f});
        put(mix, 0);
        // Twelve blocks of 1024 frames leave 12288 of the 16384-frame fall, a level of 0.75.
        blocks(mix, 12);  // 12288 of 16384 frames left: level 0.75
        put(mix, 0);
        put(mix, 0);
        put(mix, 0);
        // A cut from level 0.75 lasts 0.75 * 1024 = 768 frames and records the level it starts
        // from.
        EXPECT_EQ(state(mix)[0], (std::tuple<std::uint64_t, std::uint64_t, float>{768, 768, 0.75f}));
        std::vector<float> left(300), right(300);
        // Piece mode lets 300 frames be rendered, leaving 468.
        mix.process_piece(left, right);  // 468 of 768 left
        put(mix, 0);
        // Already shorter than a quarter second, the first cut keeps its course; the next oldest
        // is the one cut now.
        EXPECT_EQ(state(mix)[0], (std::tuple<std::uint64_t, std::uint64_t, float>{468, 768, 0.75f}));
        EXPECT_EQ(std::get<0>(state(mix)[1]), 1024u);
        EXPECT_EQ(mix.ringing().size(), 5u);
    }
}

// ---- halls ------------------------------------------------------------------------

namespace {

// Two blocks of sound and then silence.
const Config kTwoBlocks{.pattern = true, .sound_frames = 2 * kBlock};

// What the hall tests compare against: kTwoBlocks alone in a room (seed 1,
// gain 0.5), for at least `count` blocks, and then, when asked, on until the
// mix is idle.
Out played_alone(const std::vector<double>& values, std::size_t count, bool until_idle) {
    // A separate mix with the same room, seed and gain, for bit-exact comparison.
    LayerMix reference(kRate);
    put(reference, 0, kTwoBlocks, {}, real_room(values, 1, 0.5f));
    Out expected;
    while (expected.left.size() < count * kBlock || (until_idle && !reference.idle())) {
        blocks(reference, 1, &expected);
        // A cap of 400 blocks, so a mix that never falls idle cannot loop forever.
        if (expected.left.size() > 400 * kBlock) break;
    }
    return expected;
}

}  // namespace

TEST(LayerMixHalls, AnEqualRoomKeyKeepsTheHallAndItsTail) {
    const auto values = room_values();
    const Out expected = played_alone(values, 12, false);

    const Config sounding = kTwoBlocks;
    LayerMix mix(kRate);
    put(mix, 0, sounding, {}, real_room(values, 1, 0.5f));
    Out out;
    blocks(mix, 1, &out);
    // Same values and seed, so the same room key: the new layer takes over the existing hall.
    put(mix, 0, {.level = 0.0f, .idle = true}, {}, real_room(values, 1, 0.5f));
    ASSERT_EQ(mix.halls().size(), 1u);
    EXPECT_EQ(mix.slot(0)->own_hall, 0u);
    EXPECT_EQ(mix.ringing()[0].hall, 0u);
    blocks(mix, 11, &out);
    // The old engine plays on through the same room: no gap, the same bits.
    EXPECT_EQ(out.left, expected.left);
    EXPECT_EQ(out.right, expected.right);
    // The old engine fell silent after its two blocks and was dropped.
    EXPECT_TRUE(mix.ringing().empty());
    EXPECT_EQ(mix.halls().size(), 1u);
}

TEST(LayerMixHalls, AnotherKeyMakesASecondHallThatTheOldOneOutlivesOnlyWhileBusy) {
    const auto values = room_values();
    const Out expected = played_alone(values, 3, true);
    // The reference tail ended within the cap.
    ASSERT_LT(expected.left.size(), 400 * kBlock);

    const Config sounding = kTwoBlocks;
    LayerMix mix(kRate);
    const Put a = put(mix, 0, sounding, {}, real_room(values, 1, 0.5f));
    Out out;
    blocks(mix, 3, &out);
    // Seed 2 gives another room key, so a second hall is made.
    const Put b = put(mix, 0, {.level = 0.0f, .idle = true}, {}, real_room(values, 2, 0.25f));
    ASSERT_EQ(mix.halls().size(), 2u);
    EXPECT_EQ(mix.slot(0)->own_hall, 1u);
    EXPECT_EQ(mix.slot(0)->room_gain, 0.25f);
    EXPECT_EQ(mix.halls()[1]->key, room::key(values, kRate, 2));
    EXPECT_EQ(mix.ringing()[0].hall, 0u);
    blocks(mix, 1, &out);
    // Its sound ended with the third block, so it was dropped on the next call.
    EXPECT_TRUE(a.log->dropped);  // idle after its sound: gone, its hall still sounding
    ASSERT_NE(mix.halls()[0], nullptr);
    bool emptied = false;
    while (out.left.size() < expected.left.size()) {
        blocks(mix, 1, &out);
        // The old hall's entry is cleared once its tail has nothing left to give.
        emptied = emptied || mix.halls()[0] == nullptr;
    }
    // The tail plays alone, exactly as the room would have played it.
    EXPECT_EQ(out.left, expected.left);
    EXPECT_EQ(out.right, expected.right);
    EXPECT_TRUE(emptied);
    EXPECT_EQ(mix.halls()[0], nullptr);
    EXPECT_TRUE(mix.idle());

    // The emptied entry is used again.
    put(mix, 1, {}, {}, real_room(values, 3, 0.5f));
    // The cleared entry is reused instead of a third hall being added.
    EXPECT_EQ(mix.slot(1)->own_hall, 0u);
    EXPECT_EQ(mix.halls().size(), 2u);
    (void)b;
}

TEST(LayerMixHalls, AnEngineWithoutARoomPlaysDry) {
    LayerMix mix(kRate);
    const Put p = put(mix, 0, {.pattern = true});
    EXPECT_FALSE(mix.slot(0)->own_hall.has_value());
    EXPECT_EQ(mix.slot(0)->room_gain, 1.0f);
    EXPECT_TRUE(mix.halls().empty());
    Out out;
    blocks(mix, 2, &out);
    // A lone layer at unit gain renders straight into the caller's buffers.
    for (std::size_t j = 0; j < out.left.size(); ++j) {
        // Exactly the probe's signal, with no gain applied.
        ASSERT_EQ(out.left[j], p.engine->base(j)) << j;
        ASSERT_EQ(out.right[j], 0.5f * p.engine->base(j)) << j;
    }
    std::vector<float> left(kBlock), right(kBlock);
    mix.process(left, right);
    // The probe got the caller's buffer, so a lone unit-gain layer renders in place.
    EXPECT_EQ(p.log->buffers.back(), left.data());
}

TEST(LayerMixHalls, AHallWithoutARoomAppliesTheEnginesGain) {
    LayerMix mix(kRate);
    put(mix, 0, {.level = 1.0f}, {}, RoomHandOver{"off", std::nullopt, 0.08f});
    put(mix, 1, {.level = 1.0f}, {.level = -6.0f}, RoomHandOver{"off", std::nullopt, 0.5f});
    Out out;
    blocks(mix, 2, &out);
    // Each hall passes its sound scaled by the engine's gain, after the layer level: 0.08 plus 0.5
    // times -6 dB.
    EXPECT_NEAR(out.left.back(), 0.08f + 0.5f * dm::pow(10.0f, -0.3f), 1e-6);
}

TEST(LayerMixHalls, TheSharedHallIsTheRoomOfTheShareSlotOnceTwoLayersOfTheMaskHaveRooms) {
    struct Case {
        const char* name;
        std::uint8_t mask;
        std::size_t share_slot;
        std::vector<bool> rooms;  // per slot 0..2
        std::vector<std::optional<std::size_t>> routes;
    };
    // Hall indices follow the order the rooms were set: slot 0's, then slot 1's...
    const Case cases[] = {
        {"no sharing", 0, 0, {true, true, true}, {0, 1, 2}},
        {"two in the mask", 0b011, 1, {true, true, true}, {1, 1, 2}},
        {"all three", 0b111, 2, {true, true, true}, {2, 2, 2}},
        {"share slot outside the mask", 0b011, 2, {true, true, true}, {0, 1, 2}},
        {"share slot past the slots", 0b111, 7, {true, true, true}, {0, 1, 2}},
        {"only one room in the mask", 0b011, 0, {true, false, true}, {0, std::nullopt, 1}},
        {"the share slot has no room", 0b111, 1, {true, false, true}, {0, std::nullopt, 1}},
        {"a dry layer in the mask stays dry", 0b111, 0, {true, false, true}, {0, std::nullopt, 0}},
    };
    for (const Case& c : cases) {
        LayerMix mix(kRate);
        mix.share_mask = c.mask;
        mix.share_slot = c.share_slot;
        for (std::size_t s = 0; s < 3; ++s)
            put(mix, s, {}, {},
                c.rooms[s] ? std::optional(RoomHandOver{std::to_string(s), std::nullopt, 1.0f})
                           : std::nullopt);
        blocks(mix, 1);
        for (std::size_t s = 0; s < 3; ++s) {
            EXPECT_EQ(mix.slot(s)->route, c.routes[s]) << c.name << " slot " << s;
            // Routed from the start, so no move between halls is under way.
            EXPECT_FALSE(mix.slot(s)->crossfade.has_value()) << c.name;  // routed so from the first call
        }
    }
}

TEST(LayerMixHalls, ALayerMovesIntoTheSharedHallOverFortyMilliseconds) {
    // Slot 0's room doubles what it hears; slot 1's hall has no room. Once
    // slot 1 has a room of its own, slot 0's sound moves there.
    LayerMix mix(kRate);
    mix.share_mask = 0b11;
    mix.share_slot = 1;
    // The impulse room passes its input at 1 + 1, so a unit signal comes out at 2.
    put(mix, 0, {.level = 1.0f}, {}, impulse_room("double", 1.0f, 1.0f));
    Out out;
    blocks(mix, 1, &out);
    EXPECT_NEAR(out.left[100], 2.0f, 1e-5);
    EXPECT_EQ(mix.slot(0)->route, 0u);

    // A silent engine with a room key but no Room; its arrival makes two rooms in the mask, so
    // slot 0 moves to slot 1's hall.
    put(mix, 1, {.level = 0.0f}, {}, RoomHandOver{"plain", std::nullopt, 1.0f});
    blocks(mix, 2, &out);
    EXPECT_EQ(mix.slot(0)->route, 1u);
    EXPECT_EQ(mix.slot(0)->own_hall, 0u);
    // The crossfade ended during the second of these blocks.
    EXPECT_FALSE(mix.slot(0)->crossfade.has_value());
    // Slot 0's hall stays while its room still has sound to give.
    EXPECT_NE(mix.halls()[0], nullptr);  // still slot 0's own hall
    // 40 ms = 1920 frames: the old hall's weight falls from 1 over this block
    // and the 896 frames left over the next, each a linear ramp.
    for (std::size_t j = 0; j < kBlock; j += 31) {
        const float w0 = 1.0f - static_cast<float>(j) / 1920.0f;
        const float w1 = 896.0f / 1920.0f * (1.0f - static_cast<float>(j) / 1024.0f);
        EXPECT_NEAR(out.left[kBlock + j], 1.0f + w0, 1e-5) << j;
        EXPECT_NEAR(out.left[2 * kBlock + j], 1.0f + w1, 1e-5) << j;
    }
    // Once the old room has nothing left to give, the layer sounds only
    // through the shared hall.
    blocks(mix, 10, &out);
    // Only the shared hall remains, passing the unit signal as it is.
    for (std::size_t j = out.left.size() - kBlock; j < out.left.size(); ++j) ASSERT_EQ(out.left[j], 1.0f) << j;
}

// ---- engine operations over the layers ----------------------------------------------------

TEST(LayerMixEngine, PiecesIsAgreedByEveryLayerAndStaysOn) {
    {
        LayerMix mix(kRate);
        // An empty mix agrees at once and turns piece mode on.
        EXPECT_TRUE(mix.pieces());
        EXPECT_TRUE(mix.piece_mode());
    }
    LayerMix mix(kRate);
    const Put a = put(mix, 0);
    const Put b = put(mix, 2, {.pieces = false});
    const Put c = put(mix, 4);
    EXPECT_FALSE(mix.pieces());
    EXPECT_TRUE(mix.piece_mode());
    EXPECT_EQ(a.log->pieces_asked, 1);
    EXPECT_EQ(b.log->pieces_asked, 1);
    // Asking stops at the first refusal, so slot 4 is never asked.
    EXPECT_EQ(c.log->pieces_asked, 0);
    // A layer set in piece mode is asked at once; a ringing one is asked too.
    const Put d = put(mix, 2);
    EXPECT_EQ(d.log->pieces_asked, 1);
    // Slot 2's old engine now rings and still refuses, asked a second time.
    EXPECT_FALSE(mix.pieces());  // the ringing layer refuses
    EXPECT_EQ(b.log->pieces_asked, 2);
}

TEST(LayerMixEngine, IdleNeedsSilentEnginesEmptyQueuesAndQuietHalls) {
    LayerMix mix(kRate);
    EXPECT_TRUE(mix.idle());
    const Put a = put(mix, 0, {.idle = true});
    // 5 ms delays the note by 240 frames, so it waits in the queue.
    const Put b = put(mix, 1, {.idle = true}, {.delay = 5.0f});
    EXPECT_TRUE(mix.idle());
    mix.event(0, kOn60);
    EXPECT_FALSE(mix.idle());  // b's note waits in its queue
    blocks(mix, 1);
    EXPECT_TRUE(mix.idle());
    b.engine->config.idle = false;
    // Read from the probe's config at once.
    EXPECT_FALSE(mix.idle());
    put(mix, 1, {.idle = true});  // b rings
    EXPECT_FALSE(mix.idle());
    b.engine->config.idle = true;
    EXPECT_TRUE(mix.idle());
    (void)a;

    LayerMix roomy(kRate);
    put(roomy, 0, {.pattern = true, .sound_frames = kBlock}, {}, real_room(room_values(), 1, 1.0f));
    blocks(roomy, 2);
    // The engine fell silent after one block, but its room still rings.
    EXPECT_FALSE(roomy.idle());  // the room's tail
}

TEST(LayerMixEngine, CountsAndPartsAddUpOverLayersAndRingingLayers) {
    LayerMix mix(kRate);
    Parts p;
    p.synth_ns = 10;
    p.voices = 2;
    p.blocks = 3;
    p.room_busy = 1;
    put(mix, 0, {.voices = 2, .parts = p, .notes_ahead = 4});
    p.blocks = 5;
    put(mix, 1, {.voices = 3, .parts = p, .notes_ahead = 1});
    put(mix, 1, {.voices = 1, .parts = p, .notes_ahead = 7});  // the old one rings
    // Voices add up over the layers and the ringing one: 2 + 3 + 1.
    EXPECT_EQ(mix.active_voices(), 6u);
    // Only the current layers count: 4 + 7.
    EXPECT_EQ(mix.notes_ahead(), 11u);  // ringing layers not counted
    const Parts last = mix.last_piece();
    EXPECT_EQ(last.synth_ns, 30u);
    EXPECT_EQ(last.voices, 6u);
    // Blocks are not summed: 5, not 13.
    EXPECT_EQ(last.blocks, 5u);
    // No room time is counted here: timing is off, and no layer has a hall.
    EXPECT_EQ(last.room_ns, 0u);
    EXPECT_EQ(mix.take_parts(), last);
}

TEST(LayerMixEngine, RoomTimeIsCountedWhileTimingIsOnAndBusyHallsAreReported) {
    LayerMix mix(kRate);
    put(mix, 0, {.pattern = true, .sound_frames = kBlock}, {}, real_room(room_values(), 1, 1.0f));
    blocks(mix, 1);
    EXPECT_EQ(mix.last_piece().room_ns, 0u);
    // A global switch; room time is counted only while it is on.
    MEASURING = true;
    blocks(mix, 2);
    MEASURING = false;
    const std::uint64_t last = mix.last_piece().room_ns;
    EXPECT_GT(last, 0u);
    const Parts taken = mix.take_parts();
    // take_parts gives all room time since the last take, at least the last call's.
    EXPECT_GE(taken.room_ns, last);
    EXPECT_EQ(taken.room_busy, 1u);
    // Taking the parts resets the room time.
    EXPECT_EQ(mix.take_parts().room_ns, 0u);
}

TEST(LayerMixDeathTest, MisuseStops) {
    LayerMix mix(kRate);
    // Slot 5 does not exist, so set stops the program.
    EXPECT_DEATH(put(mix, 5), "layer slot");
    std::vector<float> short_left(kBlock - 1), right(kBlock);
    EXPECT_DEATH(mix.process(short_left, right), "index out of range");
    mix.pieces();
    std::vector<float> left(64), shorter(63);
    EXPECT_DEATH(mix.process_piece(left, shorter), "index out of range");
}

// ---- channel test ----------------------------------------------------------

TEST(LayerMixHears, AnEmptyMixHearsEveryChannelAndAFilledOneItsLayersMasks) {
    LayerMix mix(kRate);
    // With no layers every channel is heard.
    for (std::uint8_t c = 0; c < 32; ++c) EXPECT_TRUE(mix.hears(c)) << int(c);
    put(mix, 2, {}, {.channels = 1u << 1 | 1u << 9});
    put(mix, 4, {}, {.channels = 1u << 15});
    const struct {
        std::uint8_t channel;
        bool heard;
    } cases[] = {{0, false}, {1, true}, {9, true}, {15, true}, {14, false}, {17, true}, {25, true}, {16, false},
                 {31, true}, {255, true}};
    // Channels are taken modulo 16, so 17, 25, 31 and 255 hear like 1, 9, 15 and 15, and 16 like
    // 0.
    for (const auto& c : cases) EXPECT_EQ(mix.hears(c.channel), c.heard) << int(c.channel);
}
