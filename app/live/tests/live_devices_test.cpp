// The player on real devices: the shared output on a JACK server of the
// test's own (dummy back end, no sound card) plays a note that the WAV tap
// holds; MIDI from a keyboard port reaches the player; the exclusive output
// says why it cannot open on a machine without a card.
#include <gtest/gtest.h>

#include <rtmidi/RtMidi.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/devices/exclusive.hpp"
#include "app/devices/shared_out.hpp"
#include "app/devices/tests/jack_server.hpp"
#include "app/devices/tests/midi_keyboard.hpp"
#include "app/live/midi_thru.hpp"
#include "app/live/player.hpp"
#include "app/live/tests/no_rt.hpp"
#include "engine/util/tests/eventually.hpp"

using namespace corvalune;
using namespace corvalune::live;
using stream::EventKind;
using namespace std::chrono_literals;
using devices::testing::JackServer;
using test_support::eventually;

namespace {

// Sounds a sine at the pitch of the last key pressed while it is held.
class Tone final : public stream::Engine {
public:
    void event(std::size_t, EventKind kind) override {
        if (kind.kind == stream::Kind::NoteOn) {
            key_ = kind.key;
            level_ = 0.4f * static_cast<float>(kind.velocity) / 127.0f;
        } else if (kind.kind == stream::Kind::NoteOff && kind.key == key_) {
            level_ = 0.0f;
        }
    }
    void process(std::span<float> left, std::span<float> right) override { play(left, right, stream::kBlock); }
    bool pieces() override { return true; }
    void process_piece(std::span<float> left, std::span<float> right) override { play(left, right, left.size()); }
    bool idle() const override { return level_ == 0.0f; }
    std::size_t active_voices() const override { return level_ > 0.0f ? 1 : 0; }
    void prefetch(std::uint8_t, std::uint8_t) override {}
    stream::Parts take_parts() override { return {}; }
    stream::Parts last_piece() const override { return {}; }

private:
    void play(std::span<float> left, std::span<float> right, std::size_t n) {
        const double hz = 440.0 * std::pow(2.0, (static_cast<double>(key_) - 69.0) / 12.0);
        for (std::size_t j = 0; j < n; ++j) {
            phase_ += hz / 48000.0;
            if (phase_ >= 1.0) phase_ -= 1.0;
            left[j] = right[j] = level_ * static_cast<float>(std::sin(2.0 * M_PI * phase_));
        }
    }
    std::uint8_t key_ = 69;
    float level_ = 0.0f;
    double phase_ = 0.0;
};

std::unique_ptr<stream::LayerMix> tone_mix() {
    auto mix = std::make_unique<stream::LayerMix>(48000);
    mix->set(0, std::make_unique<Tone>(), {});
    return mix;
}

// Whether a thread of this process bears `name`.
bool runs_thread_named(std::string_view name) {
    std::error_code failed;
    for (std::filesystem::directory_iterator task("/proc/self/task", failed), none; !failed && task != none;
         task.increment(failed)) {
        std::ifstream comm(task->path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

std::vector<float> left_of(const std::filesystem::path& path, int& rate) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    std::vector<float> frames(static_cast<std::size_t>(info.frames) * info.channels);
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    rate = info.samplerate;
    std::vector<float> left;
    for (std::size_t i = 0; i < frames.size(); i += static_cast<std::size_t>(info.channels)) left.push_back(frames[i]);
    return left;
}

TEST(OnJack, ASharedOutputPlayerPlaysANoteThatTheTapHolds) {
    std::string why_not;
    const JackServer server(48000, why_not);
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    const std::filesystem::path tap =
        std::filesystem::temp_directory_path() / ("corvalune-tap-" + std::to_string(getpid()) + ".wav");
    setenv("CORVALUNE_TAP_WAV", tap.c_str(), 1);
    std::uint64_t end = 0;  // frames the device had taken when the player was dropped
    // Frames of silence the device played, at most, while the note was due:
    // a ring run dry leaves silence in the tap where the note would be, and
    // the clock and the renderer move on past it alike.
    std::uint64_t silent_in_note = 0;
    EXPECT_EQ(*player::output_rate(kSharedOutput, 0), 48000.0);
    {
        auto started = Player::start(tone_mix(), 0.05, kSharedOutput, 0);
        unsetenv("CORVALUNE_TAP_WAV");
        ASSERT_TRUE(started.ok()) << started.error();
        auto& p = *started;
        EXPECT_EQ(p->output_name, "system");
        EXPECT_EQ(p->delay, 2400u);  // callbacks of 256 frames raise nothing
        EXPECT_FALSE(p->raised_by);
        // Paced by the device's own clock, which a loaded machine may slow.
        const auto played = [&](std::uint64_t frames) {
            return eventually([&] { return p->clock->frames.load() >= frames; });
        };
        ASSERT_TRUE(played(9600));
        // Both ends of the note are sent at once, timed half a second beyond
        // the delay: stamped only one delay ahead, as live events are, the
        // note would start late, and so be short, whenever a loaded machine
        // held this thread up for longer than the render thread's lead.
        // The silence count is read before the note's start is stamped, when
        // the device is still short of it, and once the device has played
        // the note's end: the difference covers all silence played between.
        const std::uint64_t silent_before = p->clock->silent.load();
        const std::uint64_t on = p->clock->position() + p->delay + 24000;
        p->events.send({on, 0, EventKind::note_on(81, 127)});  // 880 Hz
        p->events.send({on + 24000, 0, EventKind::note_off(81)});
        ASSERT_TRUE(played(on + 24000));
        silent_in_note = p->clock->silent.load() - silent_before;
        ASSERT_TRUE(played(on + 24000 + 9600));
        end = p->clock->frames.load();
    }
    // A dropped player lets go of the shared output's threads that the server
    // holds up (a stop, a close or an open it has not answered yet, and the
    // library's threads they started): they end once it answers. The server
    // is stopped only then, as one that goes away under a client of the
    // library's can crash the client, and the next test's would meet them.
    EXPECT_TRUE(eventually([] {
        return !runs_thread_named(devices::shared_out::kKeeperThreadName) &&
               !runs_thread_named(devices::shared_out::kWorkThreadName);
    }));
    // The tap's thread finalises the file once it has drained its ring.
    std::vector<float> left;
    int rate = 0;
    eventually([&] {
        left = left_of(tap, rate);
        return left.size() >= end;
    });
    std::filesystem::remove(tap);
    EXPECT_EQ(rate, 48000);
    ASSERT_GE(left.size(), end);

    // The note: about half a second of a steady tone (its level is the
    // renderer's gain staging), 880 crossings upwards a second; silence
    // before it. Silence the device played while the note was due shortens
    // it by as much at most, and where it falls inside the tone it shows as
    // exact zeros, which the tone itself never holds.
    std::size_t first = 0;
    while (first < left.size() && std::abs(left[first]) < 0.01f) ++first;
    ASSERT_LT(first, left.size());
    EXPECT_GT(first, 4800u);
    std::size_t last = left.size() - 1;
    while (last > first && std::abs(left[last]) < 0.01f) --last;
    const double length = static_cast<double>(last - first);
    EXPECT_LE(length, 24000.0 + 256.0);
    EXPECT_GE(length, 24000.0 - 256.0 - static_cast<double>(silent_in_note)) << silent_in_note << " frames silent";
    // 0.2 s of the tone from 0.1 s in, the device's silence left out: a
    // crossing is counted between two sounding samples only, and each break
    // in the tone may cost one.
    std::vector<float> heard;
    int rises = 0;
    int pairs = 0;
    int breaks = 0;
    for (std::size_t i = first + 4800; i <= last && heard.size() < 9600; ++i) {
        if (left[i] == 0.0f) continue;
        heard.push_back(left[i]);
        if (left[i - 1] == 0.0f) {
            ++breaks;
            continue;
        }
        ++pairs;
        rises += left[i - 1] < 0.0f && left[i] > 0.0f ? 1 : 0;
    }
    float peaks[2] = {0.0f, 0.0f};
    for (std::size_t k = 0; k < heard.size(); ++k) {
        float& peak = peaks[k < heard.size() / 2 ? 0 : 1];
        peak = std::max(peak, std::abs(heard[k]));
    }
    EXPECT_GT(peaks[0], 0.3f);
    EXPECT_NEAR(peaks[1], peaks[0], 0.01f * peaks[0]);
    EXPECT_NEAR(rises, 880.0 * pairs / 48000.0, 2.0 + breaks);  // 176 over an unbroken 0.2 s
}

TEST(OnJack, AKeyboardsNoteReachesThePlayer) {
    // In step, so that the note is not lost in a cycle that a loaded machine
    // makes the input miss.
    std::string why_not;
    const JackServer server(48000, why_not, JackServer::Cycles::in_step);
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    auto started = Player::start(tone_mix(), 0.05, kSilentOutput, 0);
    ASSERT_TRUE(started.ok()) << started.error();
    auto& p = *started;
    const RtMidi::Api api = devices::testing::keyboard_api();
    RtMidiOut keyboard(api, "Test Keys");
    keyboard.openVirtualPort("Stage 88");
    auto input = player::connect_midi_thru(*p, "STAGE 88", std::make_shared<devices::midi::ThruRecord>());
    ASSERT_TRUE(input.ok()) << input.error();
    ASSERT_TRUE(devices::testing::feeds_the_input(api, "Test Keys:Stage 88"));
    const std::vector<unsigned char> note_on = {0x90, 64, 100};
    keyboard.sendMessage(&note_on);
    EXPECT_TRUE(eventually([&] { return p->keys->at(p->clock->position()).held.test(64); }));
    // The velocity map recorded the note: raw 100, played 100.
    EXPECT_EQ(p->velocities->last.load() & 0xFFFF, 100u * 256 + 100);
}

TEST(ExclusiveOutput, WithoutASoundCardThePlayerSaysThereIsNone) {
    if (devices::alsa::system_alsa().default_device()) GTEST_SKIP() << "this machine has a sound card";
    EXPECT_EQ(player::output_rate(kExclusiveOutput, 0).error(), "no audio output device");
    auto started = Player::start(tone_mix(), 0.02, kExclusiveOutput, 0);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "no audio output device");
}

}  // namespace
