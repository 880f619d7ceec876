// MIDI input from a real port: a keyboard made by the test, on the ALSA
// sequencer where the machine has one, else on a private JACK server (dummy
// back end), sends a note that reaches the player.
#include <gtest/gtest.h>

#include <rtmidi/RtMidi.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/devices/midi_input.hpp"
#include "engine/util/tests/eventually.hpp"
#include "jack_server.hpp"
#include "midi_keyboard.hpp"

namespace corvalune::devices::midi {
namespace {

using namespace std::chrono_literals;
using devices::testing::JackServer;
using stream::EventKind;

// One event as the player received it; entries are appended in arrival order.
struct Heard {
    std::uint64_t time;
    std::uint8_t channel;
    EventKind event;
};

// Fixed answers let the test predict exactly what the input hands on: velocity 100 is expected to
// arrive as 50, and the time as position plus delay, 4800 + 2160 = 6960.
class Player final : public MidiTarget {
public:
    std::uint8_t map_note_on(std::uint8_t raw) override { return static_cast<std::uint8_t>(raw / 2); }
    std::uint64_t position() const override { return 4800; }
    std::uint64_t delay() const override { return 2160; }
    // Delivery may come from another thread than the test's, so `heard` is touched only under
    // `lock`, and the waiting test is woken after each event.
    void send(std::uint64_t time, std::uint8_t channel, EventKind event) override {
        const std::lock_guard hold(lock);
        heard.push_back({time, channel, event});
        arrived.notify_all();
    }

    std::mutex lock;
    std::condition_variable arrived;
    std::vector<Heard> heard;
};

TEST(MidiOnJack, AKeyboardPortIsListedMatchedAndItsNoteReachesThePlayer) {
    std::string why_not;
    // The server is started before the API is chosen; `why_not` carries the reason it could not
    // start, which matters only when the keyboard must go on JACK.
    JackServer server(48000, why_not, JackServer::Cycles::in_step);
    const RtMidi::Api api = devices::testing::keyboard_api();
    if (api == RtMidi::UNIX_JACK && !why_not.empty()) GTEST_SKIP() << why_not;

    RtMidiOut keyboard(api, "Test Keys");
    keyboard.openVirtualPort("Stage 88");

    const std::vector<std::string> ports = midi_ports();
    // A prefix match, since a listed name may carry more text after the port's.
    const auto named = [](const std::string& name) { return name.find("Test Keys:Stage 88") == 0; };
    ASSERT_NE(std::find_if(ports.begin(), ports.end(), named), ports.end());

    auto player = std::make_shared<Player>();
    // The lowercase wanted name is expected to match the port named "Stage 88".
    Result<MidiInput> input = connect_midi_input(player, "stage 88", std::make_shared<ThruRecord>());
    ASSERT_TRUE(input.ok()) << input.error();
    EXPECT_TRUE(named(input->port_name)) << input->port_name;

    // Sending before the keyboard feeds the input could lose the note.
    ASSERT_TRUE(devices::testing::feeds_the_input(api, "Test Keys:Stage 88"));
    // Status 0x93 is a note-on on zero-based channel 3, key 60, velocity 100.
    const std::vector<unsigned char> note_on = {0x93, 60, 100};
    keyboard.sendMessage(&note_on);
    {
        std::unique_lock hold(player->lock);
        // The hang guard bounds the wait, so a lost note fails the test instead of hanging it.
        ASSERT_TRUE(player->arrived.wait_for(hold, test_support::kHangGuard, [&] { return !player->heard.empty(); }));
        EXPECT_EQ(player->heard[0].event, EventKind::note_on(60, 50));
        EXPECT_EQ(player->heard[0].channel, 3);
        EXPECT_EQ(player->heard[0].time, 4800u + 2160u);
    }

    // Closed, the port delivers nothing more.
    input->connection.reset();
    const std::vector<unsigned char> note_off = {0x83, 60, 0};
    keyboard.sendMessage(&note_off);
    // Gives a stray delivery time to arrive before the count is checked.
    std::this_thread::sleep_for(100ms);
    const std::lock_guard hold(player->lock);
    EXPECT_EQ(player->heard.size(), 1u);
}

TEST(MidiOnJack, AWantedNameThatNoPortHasIsRefused) {
    std::string why_not;
    // Both APIs need the server here, so any start failure skips.
    JackServer server(48000, why_not);
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    EXPECT_EQ(connect_midi_input(std::make_shared<Player>(), "Stage 88", std::make_shared<ThruRecord>()).error(),
              "no MIDI input matching 'Stage 88'");
}

}  // namespace
}  // namespace corvalune::devices::midi
