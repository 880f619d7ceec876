// MIDI input: the message table, port matching on a fake port list, and the
// input's handling of each message (velocity map, thru, time stamp, channel).
#include <gtest/gtest.h>

#include <vector>

#include "app/devices/midi_input.hpp"

namespace corvalune::devices::midi {
namespace {

using stream::EventKind;
using stream::Kind;

// Copies the bytes so that a braced list can be passed where parse_midi takes a span.
MidiEvents parse(std::vector<std::uint8_t> bytes) { return parse_midi(bytes); }

TEST(ParseMidi, TheMessageTable) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::vector<EventKind> events;
    };
    // As the cases show: 0x9n plays keys 21 to 108 only, and a zero or missing velocity releases.
    // 0x8n releases whatever its velocity. Controllers 64, 66 and 67 become the three pedals, with
    // 0 when the value is missing. Everything else, including bytes without a status byte, gives
    // nothing.
    const Case cases[] = {
        {{0x90, 60, 100}, {EventKind::note_on(60, 100)}},
        {{0x9F, 21, 1}, {EventKind::note_on(21, 1)}},
        {{0x93, 108, 127}, {EventKind::note_on(108, 127)}},
        {{0x90, 60, 0}, {EventKind::note_off(60)}},
        {{0x90, 60}, {EventKind::note_off(60)}},  // the velocity missing releases
        {{0x80, 64, 40}, {EventKind::note_off(64)}},
        {{0x90, 20, 100}, {}},
        {{0x90, 109, 100}, {}},
        {{0x80, 109, 0}, {}},
        {{0x90}, {}},  // key 0
        {{0xB0, 64, 127}, {EventKind::sustain(127)}},
        {{0xB2, 66, 10}, {EventKind::sostenuto(10)}},
        {{0xB0, 67, 64}, {EventKind::soft(64)}},
        {{0xB0, 64}, {EventKind::sustain(0)}},
        {{0xB0, 7, 100}, {}},
        {{0xA0, 60, 10}, {}},
        {{0xC0, 5}, {}},
        {{0xD0, 5}, {}},
        {{0xE0, 0, 64}, {}},
        {{0xF8}, {}},
        {{60, 100}, {}},  // running status is not read
        {{}, {}},
    };
    for (const Case& c : cases) {
        const MidiEvents events = parse(c.bytes);
        // Names the failing case by its status byte, or 0 for the empty message.
        ASSERT_EQ(events.size(), c.events.size()) << static_cast<int>(c.bytes.empty() ? 0 : c.bytes[0]);
        for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i], c.events[i]);
    }
}

TEST(ParseMidi, AllNotesOffAndAllSoundOffReleaseEveryKeyThenThePedals) {
    // Controllers 120 and 123 give 91 events: 88 releases for keys 21 to 108 in order, then the
    // three pedals at 0.
    for (const std::uint8_t controller : {120, 123}) {
        const MidiEvents events = parse({0xB5, controller, 0});
        ASSERT_EQ(events.size(), 91u);
        for (std::size_t i = 0; i < 88; ++i) EXPECT_EQ(events[i], EventKind::note_off(static_cast<std::uint8_t>(21 + i)));
        EXPECT_EQ(events[88], EventKind::sustain(0));
        EXPECT_EQ(events[89], EventKind::sostenuto(0));
        EXPECT_EQ(events[90], EventKind::soft(0));
    }
}

TEST(ChoosePort, FirstPortWhoseLowerCasedNameContainsTheWantedText) {
    const std::vector<std::string> ports = {"Midi Through Port-0", "USB MIDI Interface 2", "usb midi keys",
                                            "ÉCOLE Piano"};
    // The result is the index of the first name that contains the text, compared in lower case.
    // Empty text matches the first port, and an empty list matches nothing.
    EXPECT_EQ(choose_port(ports, "usb midi"), 1u);
    EXPECT_EQ(choose_port(ports, "KEYS"), 2u);
    EXPECT_EQ(choose_port(ports, ""), 0u);
    EXPECT_EQ(choose_port(ports, "école"), 3u);  // full Unicode lower case
    EXPECT_EQ(choose_port(ports, "nothing"), std::nullopt);
    EXPECT_EQ(choose_port({}, ""), std::nullopt);
}

struct Sent {
    std::uint64_t time;
    std::uint8_t channel;
    EventKind event;
};

class FakeTarget final : public MidiTarget {
public:
    std::uint8_t map_note_on(std::uint8_t raw) override {
        mapped_raw.push_back(raw);
        // Looks up by the low seven bits and records the raw velocity, so tests can check whether
        // mapping happened.
        return map[raw & 0x7F];
    }
    std::uint64_t position() const override { return clock; }
    std::uint64_t delay() const override { return frames_delay; }
    void send(std::uint64_t time, std::uint8_t channel, EventKind event) override {
        sent.push_back({time, channel, event});
    }

    std::array<std::uint8_t, 128> map{};
    std::vector<std::uint8_t> mapped_raw;
    std::uint64_t clock = 48000;
    // A clock of 48000 plus a delay of 960 puts sends at frame 48960.
    std::uint64_t frames_delay = 960;
    std::vector<Sent> sent;
};

class RecordingPort final : public devices::midiout::Port {
public:
    explicit RecordingPort(std::vector<std::vector<std::uint8_t>>& seen) : seen_(seen) {}
    using Port::send;
    void send(std::span<const std::uint8_t> bytes) override { seen_.emplace_back(bytes.begin(), bytes.end()); }

private:
    std::vector<std::vector<std::uint8_t>>& seen_;
};

struct Input : ::testing::Test {
    FakeTarget target;
    ThruRecord thru;
    std::vector<std::vector<std::uint8_t>> forwarded;

    Input() {
        // Maps v to v / 2 + 1 so that a mapped velocity differs from the raw one. For example, 100
        // becomes 51.
        for (int v = 0; v < 128; ++v) target.map[v] = static_cast<std::uint8_t>(v / 2 + 1);
        // The thru port is in place, but `thru.on` stays false until a test sets it.
        thru.thru.port = std::make_unique<RecordingPort>(forwarded);
    }
    void receive(std::vector<std::uint8_t> bytes) { midi_message(target, thru, bytes); }
};

TEST_F(Input, NoteOnsPlayTheMappedVelocityAtTheClockPlusTheDelay) {
    receive({0x9F, 60, 100});
    ASSERT_EQ(target.sent.size(), 1u);
    EXPECT_EQ(target.sent[0].time, 48960u);
    // The channel is the low nibble of the status byte: 0x9F gives 15.
    EXPECT_EQ(target.sent[0].channel, 15);
    EXPECT_EQ(target.sent[0].event, EventKind::note_on(60, 51));
    // The clock and delay from FakeTarget give the 48960 expected above.
    EXPECT_EQ(target.mapped_raw, std::vector<std::uint8_t>{100});
}

TEST_F(Input, AReleaseByVelocityZeroIsNotMapped) {
    receive({0x90, 60, 0});
    ASSERT_EQ(target.sent.size(), 1u);
    EXPECT_EQ(target.sent[0].event, EventKind::note_off(60));
    // A velocity-zero note-on is released without going through the velocity map.
    EXPECT_TRUE(target.mapped_raw.empty());
}

TEST_F(Input, ThruForwardsTheMappedNoteAndOtherMessagesAsReceivedOnlyWhenOn) {
    receive({0x90, 60, 100});
    EXPECT_TRUE(forwarded.empty());
    thru.thru.on = true;
    receive({0x91, 62, 100});
    receive({0xE0, 0, 64});
    receive({0xF0, 1, 2, 3, 0xF7});
    ASSERT_EQ(forwarded.size(), 3u);
    // The note goes out with its mapped velocity (100 becomes 51). Pitch bend and system exclusive
    // go out byte for byte.
    EXPECT_EQ(forwarded[0], (std::vector<std::uint8_t>{0x91, 62, 51}));
    EXPECT_EQ(forwarded[1], (std::vector<std::uint8_t>{0xE0, 0, 64}));
    EXPECT_EQ(forwarded[2].size(), 5u);
    // Without a port, nothing is forwarded, even with thru on.
    thru.thru.port.reset();
    receive({0x90, 60, 100});
    EXPECT_EQ(forwarded.size(), 3u);
}

TEST_F(Input, AllNotesOffGoesOutWithOneTimeStampAndTheMessagesChannel) {
    receive({0xB7, 123, 0});
    ASSERT_EQ(target.sent.size(), 91u);
    for (const Sent& s : target.sent) {
        // All 91 events share one time stamp and take channel 7 from the 0xB7 status byte.
        EXPECT_EQ(s.time, 48960u);
        EXPECT_EQ(s.channel, 7);
    }
    EXPECT_EQ(target.sent.front().event.kind, Kind::NoteOff);
    EXPECT_EQ(target.sent.back().event, EventKind::soft(0));
}

TEST_F(Input, TheTimeSaturatesAtTheLargestFrame) {
    // Clock plus delay would overflow, so the time stops at the largest frame instead of wrapping.
    target.clock = UINT64_MAX - 10;
    receive({0x90, 60, 1});
    EXPECT_EQ(target.sent.at(0).time, UINT64_MAX);
}

TEST(Sink, APortSendsThreeBytesAsOneMessage) {
    std::vector<std::vector<std::uint8_t>> seen;
    RecordingPort port(seen);
    devices::midiout::Sink& sink = port;
    // The three-byte send of the Sink interface reaches the port's span send as a single message.
    sink.send(std::array<std::uint8_t, 3>{0x90, 60, 100});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::vector<std::uint8_t>{0x90, 60, 100}));
}

// A port list the test sets, whose opens succeed or fail as told.
class FakeMidi final : public MidiSystem {
public:
    std::vector<std::string> names = {"Midi Through Port-0", "USB MIDI Interface 2"};
    // When non-empty, every open fails with this text.
    std::string open_error;
    std::string opened;
    // Captures the callback given to open, so the test can feed raw messages as the port would.
    std::function<void(std::span<const std::uint8_t>)> receive;

    std::vector<std::string> ports() override { return names; }
    Result<std::unique_ptr<MidiConnection>> open(const std::string& name,
                                                 std::function<void(std::span<const std::uint8_t>)> r) override {
        if (!open_error.empty()) return Error{open_error};
        opened = name;
        receive = std::move(r);
        return std::make_unique<MidiConnection>();
    }
};

TEST(Connect, ChoosesOpensAndRoutesMessagesToThePlayer) {
    FakeMidi midi;
    auto target = std::make_shared<FakeTarget>();
    // "usb midi" matches the second name, compared in lower case.
    Result<MidiInput> input = connect_midi_input(target, "usb midi", std::make_shared<ThruRecord>(), midi);
    ASSERT_TRUE(input.ok()) << input.error();
    EXPECT_EQ(input->port_name, "USB MIDI Interface 2");
    EXPECT_EQ(midi.opened, "USB MIDI Interface 2");
    const std::uint8_t note[] = {0x90, 64, 0};
    // Velocity 0 on the note-on releases key 64 at the player.
    midi.receive(note);
    ASSERT_EQ(target->sent.size(), 1u);
    EXPECT_EQ(target->sent[0].event, EventKind::note_off(64));
    EXPECT_EQ(midi_ports(midi), midi.names);
}

TEST(Connect, TheTextsOfNoMatchAndAFailedOpen) {
    FakeMidi midi;
    auto target = std::make_shared<FakeTarget>();
    EXPECT_EQ(connect_midi_input(target, "Roland A-88", std::make_shared<ThruRecord>(), midi).error(),
              "no MIDI input matching 'Roland A-88'");
    midi.open_error = "invalid port";
    // "THROUGH" matches the first port in lower case, so the open's error names that port.
    EXPECT_EQ(connect_midi_input(target, "THROUGH", std::make_shared<ThruRecord>(), midi).error(),
              "cannot open MIDI input 'Midi Through Port-0': invalid port");
}

}  // namespace
}  // namespace corvalune::devices::midi
