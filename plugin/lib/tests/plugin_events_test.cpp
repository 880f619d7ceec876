// A block's host events become timed player events; its audio goes to a
// stereo or a mono output.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "plugin/lib/events.hpp"
#include "plugin/testing/host_objects.hpp"

using namespace corvalune::plugin;
using corvalune::stream::EventKind;
using corvalune::testing::EventList;
using corvalune::testing::ParameterChanges;
using corvalune::testing::ParamQueue;
namespace vst3 = corvalune::vst3;

namespace {

// One event the recorder was given: the block offset, the channel and the player event, compared
// field by field.
struct Heard {
    int offset;
    int channel;
    EventKind event;
    friend bool operator==(const Heard&, const Heard&) = default;
};

// Lets a failing EXPECT_EQ print the offset, channel, kind, key and velocity as numbers.
std::ostream& operator<<(std::ostream& os, const Heard& h) {
    return os << "{" << h.offset << ", ch " << h.channel << ", kind " << int(h.event.kind) << " key "
              << int(h.event.key) << " vel " << int(h.event.velocity) << "}";
}

// A Schedule that keeps every event handed to it, in call order.
class Recorder final : public Schedule {
public:
    void at(vst3::int32 offset, std::uint8_t channel, EventKind event) override {
        heard.push_back({offset, channel, event});
    }
    std::vector<Heard> heard;
};

struct Block {
    EventList events;
    ParameterChanges changes;
    PedalValues pedals{};
    Recorder to;

    // Null lists are passed when asked, to show they are skipped. The recorder is never cleared,
    // so a second read returns the first read's events too.
    std::vector<Heard> read(int n, bool with_events = true, bool with_changes = true) {
        vst3::ProcessData data{};
        data.numSamples = n;
        data.inputEvents = with_events ? &events : nullptr;
        data.inputParameterChanges = with_changes ? &changes : nullptr;
        read_host_events(data, n, pedals, to);
        return to.heard;
    }
};

TEST(PluginEvents, NoteEvents) {
    struct Case {
        const char* what;
        vst3::Event event;
        std::vector<Heard> heard;
    };
    // Velocity is scaled by 127, rounded and clamped: 0.5 gives 63.5, then 64; 0.003 gives 0.381,
    // then 0, a note-off; 0.004 gives 0.508, then 1. Keys outside 21 to 108 are dropped. Offsets
    // are clamped into 0 to n-1, so 5000 in a 512-sample block is 511. Channels are clamped into 0
    // to 15.
    const Case cases[] = {
        {"a note-on", EventList::note_on(10, 0, 60, 0.5f), {{10, 0, EventKind::note_on(60, 64)}}},
        {"velocity 1.0 is 127", EventList::note_on(0, 0, 60, 1.0f), {{0, 0, EventKind::note_on(60, 127)}}},
        {"velocity above 1 stays 127", EventList::note_on(0, 0, 60, 3.0f), {{0, 0, EventKind::note_on(60, 127)}}},
        {"velocity 0.003 rounds to 0: a note-off", EventList::note_on(0, 0, 60, 0.003f),
         {{0, 0, EventKind::note_off(60)}}},
        {"velocity 0.004 rounds to 1", EventList::note_on(0, 0, 60, 0.004f), {{0, 0, EventKind::note_on(60, 1)}}},
        {"a negative velocity is 0", EventList::note_on(0, 0, 60, -0.5f), {{0, 0, EventKind::note_off(60)}}},
        {"a velocity that is no number is 0", EventList::note_on(0, 0, 60, std::nanf("")),
         {{0, 0, EventKind::note_off(60)}}},
        {"lowest key", EventList::note_on(0, 0, 21, 0.5f), {{0, 0, EventKind::note_on(21, 64)}}},
        {"highest key", EventList::note_on(0, 0, 108, 0.5f), {{0, 0, EventKind::note_on(108, 64)}}},
        {"below the keyboard", EventList::note_on(0, 0, 20, 0.5f), {}},
        {"above the keyboard", EventList::note_on(0, 0, 109, 0.5f), {}},
        {"a note-off", EventList::note_off(7, 3, 64), {{7, 3, EventKind::note_off(64)}}},
        {"a note-off off the keyboard", EventList::note_off(7, 3, 109), {}},
        {"offset before the block", EventList::note_on(-5, 0, 60, 0.5f), {{0, 0, EventKind::note_on(60, 64)}}},
        {"offset after the block", EventList::note_on(5000, 0, 60, 0.5f), {{511, 0, EventKind::note_on(60, 64)}}},
        {"channel 20 is 15", EventList::note_on(0, 20, 60, 0.5f), {{0, 15, EventKind::note_on(60, 64)}}},
        {"channel -1 is 0", EventList::note_off(0, -1, 60), {{0, 0, EventKind::note_off(60)}}},
    };
    for (const Case& c : cases) {
        Block block;
        block.events.events = {c.event};
        EXPECT_EQ(block.read(512), c.heard) << c.what;
    }
    // Other event kinds pass unheard.
    Block block;
    // Poly pressure and data events are neither played nor counted as notes.
    vst3::Event pressure{};
    pressure.type = vst3::Event::kPolyPressureEvent;
    pressure.polyPressure.pitch = 60;
    vst3::Event data{};
    data.type = vst3::Event::kDataEvent;
    block.events.events = {pressure, data};
    EXPECT_TRUE(block.read(512).empty());
}

TEST(PluginEvents, NotesInListOrderAndFailedReadsSkipped) {
    Block block;
    block.events.events = {EventList::note_on(300, 0, 60, 0.5f), EventList::note_on(10, 1, 62, 0.5f),
                           EventList::note_off(200, 0, 60)};
    // The read of the second event fails, so it is skipped. The others come out in list order, not
    // sorted by offset.
    block.events.failing = {1};
    EXPECT_EQ(block.read(512),
              (std::vector<Heard>{{300, 0, EventKind::note_on(60, 64)}, {200, 0, EventKind::note_off(60)}}));
}

TEST(PluginEvents, PedalChanges) {
    // The expected events are traced from these points. Sustain 1.7 clamps to 127, and -2.0 at
    // offset 5000 becomes 0 at 511. Sostenuto's offset -3 becomes 0. Soft's NaN becomes 0 at
    // offset 50, and its second point fails to read. Queues 5 and 77 give no events, and the null
    // queue is skipped.
    ParamQueue sustain(0, {{0, 0.6}, {100, 1.7}, {5000, -2.0}});
    ParamQueue sostenuto(1, {{-3, 1.0}});
    ParamQueue soft(2, {{50, std::numeric_limits<double>::quiet_NaN()}, {60, 0.5}});
    soft.failing = {1};
    ParamQueue edited(5, {{0, 1.0}});
    ParamQueue unknown(77, {{0, 1.0}});
    Block block;
    block.changes.queues = {&sustain, &edited, nullptr, &sostenuto, &unknown, &soft};
    EXPECT_EQ(block.read(512), (std::vector<Heard>{
                                   {0, 0, EventKind::sustain(76)},  // 0.6 × 127 = 76.2
                                   {100, 0, EventKind::sustain(127)},
                                   {511, 0, EventKind::sustain(0)},
                                   {0, 0, EventKind::sostenuto(127)},
                                   {50, 0, EventKind::soft(0)},
                               }));
    // The stored values are the host's, unclamped: the last point read.
    EXPECT_EQ(block.pedals[0].load(), -2.0);
    EXPECT_EQ(block.pedals[1].load(), 1.0);
    EXPECT_TRUE(std::isnan(block.pedals[2].load()));
}

TEST(PluginEvents, EveryOffPointSilencesEveryKeyOnEveryChannelAndLiftsThePedals) {
    // Ids 3 and 4 act on each point whatever its value, 0.0 or 1.0 alike. Each point gives
    // note-offs for 16 channels by 88 keys, then the three pedals set to 0 on channel 0.
    for (const vst3::ParamID id : {3u, 4u}) {
        ParamQueue off(id, {{40, 0.0}, {600, 1.0}});
        Block block;
        block.changes.queues = {&off};
        const std::vector<Heard> heard = block.read(512);
        // Two points times (1408 + 3) events: 2822 in all.
        ASSERT_EQ(heard.size(), 2u * (16 * 88 + 3)) << id;
        for (const int point : {0, 1}) {
            const int offset = point == 0 ? 40 : 511;
            const auto* first = heard.data() + point * (16 * 88 + 3);
            for (int channel = 0; channel < 16; ++channel) {
                for (int key = 21; key <= 108; ++key) {
                    // Note-offs run channel by channel, keys ascending, so key 60 on channel 2
                    // sits at 2 × 88 + 39 = 215.
                    ASSERT_EQ(first[channel * 88 + key - 21],
                              (Heard{offset, channel, EventKind::note_off(static_cast<std::uint8_t>(key))}));
                }
            }
            EXPECT_EQ(first[16 * 88], (Heard{offset, 0, EventKind::sustain(0)}));
            EXPECT_EQ(first[16 * 88 + 1], (Heard{offset, 0, EventKind::sostenuto(0)}));
            EXPECT_EQ(first[16 * 88 + 2], (Heard{offset, 0, EventKind::soft(0)}));
        }
    }
}

TEST(PluginEvents, NotesComeBeforeChangesAndMissingListsAreSkipped) {
    ParamQueue sustain(0, {{0, 1.0}});
    Block block;
    block.changes.queues = {&sustain};
    block.events.events = {EventList::note_on(0, 0, 60, 0.5f)};
    // At the same offset, the note-on from the event list comes before the sustain from the
    // parameter changes.
    EXPECT_EQ(block.read(64), (std::vector<Heard>{{0, 0, EventKind::note_on(60, 64)}, {0, 0, EventKind::sustain(127)}}));

    Block none;
    none.changes.queues = {&sustain};
    none.events.events = {EventList::note_on(0, 0, 60, 0.5f)};
    // Without an event list or a changes list, a block gives nothing.
    EXPECT_TRUE(none.read(64, false, false).empty());
    // An empty block puts every event on sample 0.
    Block empty;
    empty.events.events = {EventList::note_on(9, 0, 60, 0.5f)};
    // With n = 0 there is no last sample to clamp to, so offset 9 goes to 0 rather than to -1.
    EXPECT_EQ(empty.read(0), (std::vector<Heard>{{0, 0, EventKind::note_on(60, 64)}}));
}

// A render that gives left = sample index, right = 1000 + sample index,
// counting on across calls, and records the size of each call.
struct Ramp {
    std::vector<std::size_t> calls;
    std::size_t at = 0;
    // Writes n samples into each channel and advances at, so consecutive calls continue one ramp.
    void operator()(float* left, float* right, std::size_t n) {
        calls.push_back(n);
        for (std::size_t i = 0; i < n; ++i, ++at) {
            left[i] = static_cast<float>(at);
            right[i] = 1000.0f + static_cast<float>(at);
        }
    }
};

// The two scratch channels render_block uses when a block has fewer than two outputs.
struct Scratch {
    std::array<float, kScratch> left{}, right{};
};

TEST(PluginEvents, StereoOutputIsRenderedStraightIn) {
    Scratch scratch;
    std::vector<float> left(20000), right(20000);
    Ramp ramp;
    // With both channels present, the whole 20000-sample block is rendered in one call, with no
    // scratch and no piece limit.
    render_block(left.data(), right.data(), left.size(), scratch.left, scratch.right, ramp);
    EXPECT_EQ(ramp.calls, std::vector<std::size_t>{20000});
    EXPECT_EQ(left[19999], 19999.0f);
    EXPECT_EQ(right[0], 1000.0f);
}

// With only the left channel, rendering goes through scratch in pieces no longer than it, here
// 8192, 8192 and 3616 for 20000. Each mono sample is the mean of the two channels.
TEST(PluginEvents, MonoOutputIsTheAverageRenderedInScratchPieces) {
    Scratch scratch;
    std::vector<float> mono(20000, -1.0f);
    Ramp ramp;
    render_block(mono.data(), nullptr, mono.size(), scratch.left, scratch.right, ramp);
    EXPECT_EQ(ramp.calls, (std::vector<std::size_t>{8192, 8192, 3616}));
    for (std::size_t i = 0; i < mono.size(); ++i) {
        // For sample 5 this is (5 + 1005) × 0.5 = 505, so the ramp must carry on across pieces.
        ASSERT_EQ(mono[i], (static_cast<float>(i) + 1000.0f + static_cast<float>(i)) * 0.5f) << i;
    }
}

// Even with no channels the block is rendered into scratch, so the player still advances: 9000
// samples are rendered as 8192 then 808.
TEST(PluginEvents, WithoutChannelsTheBlockIsStillRendered) {
    Scratch scratch;
    Ramp ramp;
    render_block(nullptr, nullptr, 9000, scratch.left, scratch.right, ramp);
    EXPECT_EQ(ramp.calls, (std::vector<std::size_t>{8192, 808}));
    EXPECT_EQ(ramp.at, 9000u);
    // A zero-length block makes no render call.
    render_block(nullptr, nullptr, 0, scratch.left, scratch.right, ramp);
    EXPECT_EQ(ramp.calls.size(), 2u);
}

}  // namespace
