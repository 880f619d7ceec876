/*
 * Tests the Lite controller: how it is made for a host, how start falls back across output kinds,
 * how room builds run on workers with only the latest reaching the player, and how peak meters
 * decay. Frames in a headless window turn keys and clicks into volume steps, overlays, playback
 * and scale changes, and MIDI ports are connected by name. A room build lives in room_build until
 * tick takes its result. Renders through a watched mixer reveal which engine is playing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/window/tests/watched_player.hpp"
#include "app/window/tests/workers.hpp"
#include "app/window/headless.hpp"
#include "app/window/hosted.hpp"
#include "app/window/lite.hpp"
#include "engine/util/tests/eventually.hpp"

using namespace corvalune;
using namespace corvalune::live;
using corvalune::test_support::eventually;
using corvalune::live::testing::Watched;
using corvalune::live::testing::playing;
using corvalune::live::testing::render;

namespace {

// Ticks until the pending room build has been taken; whether it was.
bool settle(Lite& lite) {
    // eventually retries the lambda; each try ticks once so a finished build is taken, and
    // room_build becomes empty once it has been.
    return eventually([&] {
        lite.tick();
        return !lite.room_build;
    });
}

}  // namespace

TEST(Lite, AHostedControllerAt44100) {
    Watched watched;
    Result<std::unique_ptr<Lite>> made = Lite::make(44100, watched.opener());
    ASSERT_TRUE(made) << made.error();
    Lite& lite = **made;
    EXPECT_EQ(lite.room, 0u);
    EXPECT_EQ(lite.volume, 0.0f);
    EXPECT_EQ(lite.status, "");
    EXPECT_FALSE(lite.overlay);
    EXPECT_FALSE(lite.room_build);
    // Even without a stand-alone output the controller starts hosted, on the host output at the
    // rate it was made with.
    EXPECT_TRUE(lite.hosted);
    EXPECT_EQ(lite.output_kind, kHostOutput);
    EXPECT_EQ(lite.output_rate, 44100u);
    EXPECT_EQ(lite.engine_spec.seed, 1u);
    EXPECT_EQ(lite.engine_spec.dynamics, 18.0);
    // Made without a quality argument, the engine spec uses Final.
    EXPECT_EQ(lite.engine_spec.quality, app::Quality::Final);
    EXPECT_EQ(lite.meters, (std::array<float, 2>{0.0f, 0.0f}));
    EXPECT_EQ(lite.player().clock->rate, 44100.0);
    // 441 frames is 44100 × 0.01.
    EXPECT_EQ(lite.player().delay, 441u);  // 10 ms
    EXPECT_EQ(lite.player().stats->volume_db.load(), 0.0f);

    // The renderer is handed out by take_host; nothing plays until its first render installs the
    // Studio engine.
    std::unique_ptr<HostRender> host = lite.player().take_host();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(playing(*watched.mix), nullptr);
    render(*host);
    EXPECT_NE(playing(*watched.mix), nullptr);  // the Studio engine
}

TEST(Lite, AFailingPutPianoSendsNothingAndKeepsTheEngine) {
    Watched watched;
    auto made = Lite::make(48000, watched.opener(), app::Quality::Draft);
    ASSERT_TRUE(made) << made.error();
    Lite& lite = **made;
    std::unique_ptr<HostRender> host = lite.player().take_host();
    render(*host);
    const stream::Engine* before = playing(*watched.mix);
    ASSERT_NE(before, nullptr);

    lite.engine_spec.dynamics = 1000.0;  // beyond the knob's range: the builder refuses
    const Status refused = lite.put_piano();
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    render(*host);
    EXPECT_EQ(playing(*watched.mix), before);
    // No notes ring afterwards, so the refused put_piano sent nothing to the mixer.
    EXPECT_TRUE(watched.mix->ringing().empty());

    // With dynamics back at 18 the build succeeds, and the next render swaps in the new engine.
    lite.engine_spec.dynamics = 18.0;
    lite.engine_spec.quality = app::Quality::Draft;
    ASSERT_TRUE(lite.put_piano());
    render(*host);
    EXPECT_NE(playing(*watched.mix), before);
}

TEST(LiteStart, FallbackOrder) {
    struct Case {
        std::uint32_t kind;
        std::uint32_t fallback;
        std::vector<std::uint32_t> working;  // kinds that open
        std::vector<std::uint32_t> tried;
        std::optional<std::uint32_t> started;
    };
    // Each case lists the kind asked for, the fallback, the kinds that open, the kinds tried in
    // order, and the kind that started. Asking for 0 tries nothing else. Otherwise the fallback is
    // tried unless it equals the kind or is 0xFFFFFFFF, and then kind 0 is tried. So {1, 0} with
    // nothing working tries 1, 0, 0.
    const std::vector<Case> cases = {
        {0, 2, {}, {0}, std::nullopt},
        {2, 0, {2}, {2}, 2},
        {1, 1, {0}, {1, 0}, 0},
        {1, 2, {2}, {1, 2}, 2},
        {1, 2, {0}, {1, 2, 0}, 0},
        {1, 0, {}, {1, 0, 0}, std::nullopt},
        {1, 0xFFFFFFFF, {0}, {1, 0}, 0},
        {1, 3, {1}, {1}, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::uint32_t> tried;
        const Opener fake = [&](double delay, std::uint32_t kind, std::uint32_t rate) -> Result<std::unique_ptr<Player>> {
            // Every open gets the same 0.03 delay that start was given.
            EXPECT_EQ(delay, 0.03);
            tried.push_back(kind);
            if (std::find(c.working.begin(), c.working.end(), kind) == c.working.end()) {
                return Error{"kind " + std::to_string(kind) + " could not be opened"};
            }
            // A kind that opens is really opened as the silent output at the rate passed in, so no
            // device is needed.
            return open_player(delay, kSilentOutput, rate);
        };
        const Result<Started> s = lite::start(c.kind, 44100, 0.03, c.fallback, 96000, fake);
        EXPECT_EQ(tried, c.tried) << c.kind << " then " << c.fallback;
        if (!c.started) {
            ASSERT_FALSE(s);
            // When every kind fails, the error is the first kind's text, not the last one tried.
            EXPECT_EQ(s.error(), "kind " + std::to_string(c.kind) + " could not be opened");
            continue;
        }
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->kind, *c.started);
        // start passes 44100 to the asked kind, 0 to kind 0 and the 96000 fallback rate to the
        // fallback kind, and Started reports that rate.
        EXPECT_EQ(s->rate, *c.started == c.kind ? 44100u : *c.started == 0 ? 0u : 96000u);
        // Only when kind 1 (kExclusiveOutput) was asked and another kind started does Started
        // carry a note, holding the first failure's text.
        if (c.kind == kExclusiveOutput && *c.started != kExclusiveOutput) {
            EXPECT_EQ(s->note, "kind 1 could not be opened");
        } else {
            EXPECT_FALSE(s->note);
        }
    }
}

TEST(Lite, OnlyTheLastChosenRoomReachesThePlayer) {
    Watched watched;
    auto made = Lite::make(44100, watched.opener(), app::Quality::Draft);
    ASSERT_TRUE(made) << made.error();
    Lite& lite = **made;
    std::unique_ptr<HostRender> host = lite.player().take_host();
    render(*host);
    const stream::Engine* studio = playing(*watched.mix);

    // The same room with nothing pending starts nothing.
    lite.choose_room(0);
    EXPECT_FALSE(lite.room_build);

    lite.choose_room(1);
    EXPECT_EQ(lite.room, 1u);
    // Choosing room 2 while room 1 still builds replaces the pending build, and room shows the
    // latest choice at once.
    lite.choose_room(2);
    EXPECT_EQ(lite.room, 2u);
    ASSERT_TRUE(settle(lite));
    EXPECT_EQ(lite.status, "Room: Living Room.");
    render(*host);
    const stream::Engine* living_room = playing(*watched.mix);
    EXPECT_NE(living_room, studio);
    // The first worker finishes into a closed channel: its engine never plays.
    // Once every worker has ended it has been sent, and frames find nothing.
    ASSERT_TRUE(eventually([] { return running_workers() == 0; }));
    // Several ticks give any late result a chance to arrive; none does, so both the engine and the
    // status stay.
    for (int i = 0; i < 5; ++i) lite.tick();
    render(*host);
    EXPECT_EQ(playing(*watched.mix), living_room);
    EXPECT_EQ(lite.status, "Room: Living Room.");
}

TEST(Lite, ARoomBuildThatFailsShowsItsTextAndKeepsTheEngine) {
    Watched watched;
    auto made = Lite::make(44100, watched.opener(), app::Quality::Draft);
    ASSERT_TRUE(made) << made.error();
    Lite& lite = **made;
    std::unique_ptr<HostRender> host = lite.player().take_host();
    render(*host);
    const stream::Engine* studio = playing(*watched.mix);
    // Out-of-range dynamics makes the worker's build fail. Its text goes to status without the
    // Room: prefix, and the Studio engine keeps playing.
    lite.engine_spec.dynamics = 1000.0;
    lite.choose_room(3);
    ASSERT_TRUE(settle(lite));
    EXPECT_FALSE(lite.status.empty());
    EXPECT_EQ(lite.status.find("Room:"), std::string::npos);
    render(*host);
    EXPECT_EQ(playing(*watched.mix), studio);
}

TEST(LiteMeters, APeakDecaysBy085PerFrame) {
    // decayed_meter takes the larger of the old value times 0.85 and the new peak: 1 then 0.85
    // then 0.7225.
    float m = decayed_meter(0.0f, 1.0f);
    EXPECT_EQ(m, 1.0f);
    m = decayed_meter(m, 0.0f);
    EXPECT_FLOAT_EQ(m, 0.85f);
    m = decayed_meter(m, 0.0f);
    EXPECT_FLOAT_EQ(m, 0.7225f);
    float meter = 1.0f;
    int ticks = 0;
    // 0.85^n first drops below 0.0001 at n = 57, since ln(0.0001)/ln(0.85) ≈ 56.7.
    while (meter >= 0.0001f) {
        meter = decayed_meter(meter, 0.0f);
        ++ticks;
    }
    EXPECT_EQ(ticks, 57);
    // A NaN peak is ignored (0.5 × 0.85 = 0.425), and a NaN old value is replaced by the peak.
    EXPECT_EQ(decayed_meter(0.5f, NAN), 0.425f);
    EXPECT_EQ(decayed_meter(NAN, 0.25f), 0.25f);
    // A peak above the decayed value wins outright.
    EXPECT_EQ(decayed_meter(0.1f, 0.9f), 0.9f);
}

TEST(LiteMeters, TickTakesThePeaksOutOfTheStatistics) {
    auto made = Lite::make(44100, {}, app::Quality::Draft);
    ASSERT_TRUE(made) << made.error();
    Lite& lite = **made;
    // tick copies the shared peaks into meters and resets them to 0, so the second tick sees no
    // new peak and only decays: 0.5 × 0.85 = 0.425.
    lite.player().stats->peak_left.raise(1.0f);
    lite.player().stats->peak_right.raise(0.5f);
    lite.tick();
    EXPECT_EQ(lite.meters, (std::array<float, 2>{1.0f, 0.5f}));
    EXPECT_EQ(lite.player().stats->peak_left.load(), 0.0f);
    EXPECT_EQ(lite.player().stats->peak_right.load(), 0.0f);
    lite.tick();
    EXPECT_FLOAT_EQ(lite.meters[0], 0.85f);
    EXPECT_FLOAT_EQ(lite.meters[1], 0.425f);
}

TEST(LiteFrame, ScaleTable) {
    // The scale is the smaller of width/1606 and height/308, kept within 0.5 to 3. For example
    // 10000 × 308 gives min(6.2, 1) = 1 and 400 × 100 is raised to 0.5; a NaN size gives 1.
    EXPECT_EQ(window_scale(803, 154), 0.5f);
    EXPECT_EQ(window_scale(3212, 616), 2.0f);
    EXPECT_EQ(window_scale(10000, 308), 1.0f);
    EXPECT_EQ(window_scale(400, 100), 0.5f);
    EXPECT_EQ(window_scale(100000, 100000), 3.0f);
    EXPECT_EQ(window_scale(1606, NAN), 1.0f);
}

namespace {

// A controller and a headless window of the design size.
struct Window {
    std::unique_ptr<Lite> lite;
    gui::Headless gui;

    // Made with no opener, the controller is still hosted, so Space does nothing until stand_alone
    // is called.
    Window() {
        auto made = Lite::make(44100, {}, app::Quality::Draft);
        if (!made) ADD_FAILURE() << made.error();
        lite = std::move(made).value();
    }

    // One frame with the keys pressed (and released) in it.
    void keys(std::initializer_list<gui::Key> pressed) {
        std::vector<gui::InputEvent> events;
        for (const gui::Key k : pressed) events.push_back(gui::InputEvent::pressed(k));
        gui.pass(events, [&](const gui::FrameKeys& k) { lite->frame(gui.context(), k); });
        std::vector<gui::InputEvent> up;
        for (const gui::Key k : pressed) up.push_back(gui::InputEvent::released(k));
        gui.pass(up, [&](const gui::FrameKeys& k) { lite->frame(gui.context(), k); });
    }
};

}  // namespace

TEST(LiteFrame, VolumeKeysClampAndWriteTheSharedVolume) {
    Window w;
    Lite& lite = *w.lite;
    w.keys({gui::Key::plus});
    EXPECT_EQ(lite.volume, 1.0f);
    // Plus and Equals in one frame count as a single step up, not two.
    w.keys({gui::Key::plus, gui::Key::equals});
    EXPECT_EQ(lite.volume, 2.0f);
    // Plus and Minus together cancel each other.
    w.keys({gui::Key::plus, gui::Key::minus});
    EXPECT_EQ(lite.volume, 2.0f);
    lite.set_volume(14.0f);
    // 14 dB is the top: Plus leaves the volume there, while Minus still steps down.
    w.keys({gui::Key::plus});
    EXPECT_EQ(lite.volume, 14.0f);
    w.keys({gui::Key::plus, gui::Key::minus});
    EXPECT_EQ(lite.volume, 13.0f);
    lite.set_volume(-36.0f);
    // -36 dB is the bottom, and the clamped value also lands in the player's shared statistics.
    w.keys({gui::Key::minus});
    EXPECT_EQ(lite.volume, -36.0f);
    EXPECT_EQ(lite.player().stats->volume_db.load(), -36.0f);
}

TEST(LiteFrame, OverlaysOpenCloseAndBlockTheOtherKeys) {
    Window w;
    Lite& lite = *w.lite;
    // Pressing H and A in one frame leaves the About overlay open.
    w.keys({gui::Key::h, gui::Key::a});
    ASSERT_TRUE(lite.overlay);
    EXPECT_TRUE(std::holds_alternative<About>(*lite.overlay));

    // Esc closes the overlay only, and Plus then counts in the same frame.
    w.keys({gui::Key::escape, gui::Key::plus});
    EXPECT_FALSE(lite.overlay);
    EXPECT_EQ(lite.volume, 1.0f);
    EXPECT_EQ(lite.status, "");

    w.keys({gui::Key::f1});
    ASSERT_TRUE(lite.overlay);
    EXPECT_TRUE(std::holds_alternative<Help>(*lite.overlay));
    // While Help is open every other key, including those that open overlays, is ignored: the
    // volume stays 1 and the overlay stays Help.
    w.keys({gui::Key::plus, gui::Key::minus, gui::Key::space, gui::Key::h, gui::Key::f1, gui::Key::a});
    EXPECT_TRUE(std::holds_alternative<Help>(*lite.overlay));
    EXPECT_EQ(lite.volume, 1.0f);

    w.keys({gui::Key::escape});
    EXPECT_FALSE(lite.overlay);
    // Esc with no overlay open sends all notes off.
    w.keys({gui::Key::escape});
    EXPECT_EQ(lite.status, "All notes off.");
}

TEST(LiteFrame, SpacePlaysAndStopsTheSongOnlyWhenStandingAlone) {
    Window w;
    Lite& lite = *w.lite;
    lite.song_path = std::filesystem::path(CORVALUNE_FIXTURES) / "edge" / "test-2-tracks-type-0.mid";

    // Hosted, the host's transport plays: Space does nothing.
    w.keys({gui::Key::space});
    EXPECT_FALSE(lite.playing);
    EXPECT_EQ(lite.status, "");

    // stand_alone ends the hosted mode, after which Space toggles play and stop.
    lite.stand_alone(Outside{}, 0);
    w.keys({gui::Key::space});
    ASSERT_TRUE(lite.playing);
    EXPECT_EQ(lite.status, "Playing test-2-tracks-type-0.mid.");
    w.keys({gui::Key::space});
    EXPECT_FALSE(lite.playing);
    EXPECT_EQ(lite.status, "Stopped. Play plays the song again from its start.");
    w.keys({gui::Key::space});
    EXPECT_TRUE(lite.playing);
}

TEST(LiteFrame, AClickOnTheDimmingLayerClosesTheHelp) {
    Window w;
    Lite& lite = *w.lite;
    w.keys({gui::Key::f1});
    w.keys({});
    ASSERT_TRUE(lite.overlay);
    // 803 × 154 is the centre of the 1606 × 308 window, inside the help box, so that click keeps
    // the overlay; the click at 10, 10 lands on the dimming layer.
    const std::vector<gui::InputEvent> click = {gui::InputEvent::moved({803, 154}), gui::InputEvent::clicked(0, true),
                                                gui::InputEvent::clicked(0, false)};
    w.gui.frames(click, [&](const gui::FrameKeys& k) { lite.frame(w.gui.context(), k); });
    EXPECT_TRUE(lite.overlay);  // the box is in the middle
    const std::vector<gui::InputEvent> aside = {gui::InputEvent::moved({10, 10}), gui::InputEvent::clicked(0, true),
                                                gui::InputEvent::clicked(0, false)};
    w.gui.frames(aside, [&](const gui::FrameKeys& k) { lite.frame(w.gui.context(), k); });
    EXPECT_FALSE(lite.overlay);
}

TEST(LiteFrame, RepaintSoonWhileBusyElseEvery200Ms) {
    Window w;
    Lite& lite = *w.lite;
    // Taking the repaint request first clears whatever earlier frames asked for, so the next take
    // reflects one frame only.
    gui::take_repaint(w.gui.context());
    w.keys({});
    EXPECT_EQ(gui::take_repaint(w.gui.context()), kIdleRepaint);
    // A nonzero peak makes the next frame busy.
    lite.player().stats->peak_left.raise(0.5f);
    w.keys({});
    EXPECT_EQ(gui::take_repaint(w.gui.context()), kBusyRepaint);
    // The meter decays below 0.0001 within 60 frames and the window idles.
    for (int i = 0; i < 30; ++i) w.keys({});
    EXPECT_LT(lite.meters[0], 0.0001f);
    gui::take_repaint(w.gui.context());
    w.keys({});
    EXPECT_EQ(gui::take_repaint(w.gui.context()), kIdleRepaint);
    // A room build the test holds open: the window stays busy until it ends.
    auto [build, built] = oneshot<BuiltEngine>();
    // room_build holds the receiving end and room 1, while the test keeps the sender, so the build
    // stays open.
    lite.room_build.emplace(std::move(built), 1);
    w.keys({});
    EXPECT_EQ(gui::take_repaint(w.gui.context()), kBusyRepaint);
    w.keys({});
    EXPECT_EQ(gui::take_repaint(w.gui.context()), kBusyRepaint);
    // Sending an error ends the build; the next frame takes it and the window idles again.
    ASSERT_TRUE(build.send(Error{"no room today"}));
    w.keys({});
    EXPECT_FALSE(lite.room_build);
    EXPECT_EQ(gui::take_repaint(w.gui.context()), kIdleRepaint);
}

TEST(LiteFrame, TheScaleFollowsTheWindowSize) {
    Window w;
    // At twice the design size the scale becomes 2; two frames pass before it is checked.
    w.gui.resize(ImVec2(3212, 616));
    w.keys({});
    w.keys({});
    EXPECT_EQ(gui::pixels_per_point(w.gui.context()), 2.0f);
    // A size 0.001 off the scale in use keeps it; 0.003 off changes it.
    w.gui.resize(ImVec2(1606.0f * 2.001f, 308.0f * 2.001f));
    w.keys({});
    w.keys({});
    EXPECT_EQ(gui::pixels_per_point(w.gui.context()), 2.0f);
    w.gui.resize(ImVec2(1606.0f * 2.003f, 308.0f * 2.003f));
    w.keys({});
    w.keys({});
    EXPECT_NEAR(gui::pixels_per_point(w.gui.context()), 2.003f, 1e-5f);
    // The design rectangle keeps its points: the window is 1606 x 308 of them.
    const gui::Current current(w.gui.context());
    // The pixel scale changes but the display stays 1606 points wide.
    EXPECT_NEAR(ImGui::GetIO().DisplaySize.x, 1606.0f, 0.01f);
}

TEST(LitePlay, PlayStopPlaysStopsAndPlaysAgain) {
    auto made = Lite::make(44100, {}, app::Quality::Draft);
    ASSERT_TRUE(made) << made.error();
    Lite& lite = **made;
    // With no song path, play_stop only tells the user to open a file.
    lite.play_stop();
    EXPECT_EQ(lite.status, "Open a MIDI file first: Open MIDI…");
    EXPECT_FALSE(lite.playing);

    lite.song_path = std::filesystem::path(CORVALUNE_FIXTURES) / "edge" / "test-2-tracks-type-0.mid";
    lite.play_stop();
    EXPECT_EQ(lite.status, "Playing test-2-tracks-type-0.mid.");
    ASSERT_TRUE(lite.playing);
    EXPECT_EQ(lite.playing->second, "test-2-tracks-type-0.mid");
    // The transport state is kept so that, after the stop, the test can see the stop flag set and
    // a stop position recorded.
    const auto state = lite.playing->first->state();
    lite.play_stop();
    EXPECT_EQ(lite.status, "Stopped. Play plays the song again from its start.");
    EXPECT_FALSE(lite.playing);
    EXPECT_TRUE(state->stop.load());
    EXPECT_NE(state->stopped_at.load(), Transport::kNone);
    lite.play_stop();
    EXPECT_EQ(lite.status, "Playing test-2-tracks-type-0.mid.");
    // stop_playing also ends playback without going through play_stop's toggle.
    lite.stop_playing();
    EXPECT_FALSE(lite.playing);
}

TEST(LitePlay, AFileThatCannotBePlayedIsNamedWithTheReason) {
    auto made = Lite::make(44100, {}, app::Quality::Draft);
    ASSERT_TRUE(made) << made.error();
    Lite& lite = **made;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "corvalune_lite_play";
    std::filesystem::create_directories(dir);
    // The file starts with MThd but is cut short, so parsing fails. The status names the file,
    // carries the parser's reason and ends with exactly one full stop.
    std::ofstream(dir / "notes.mid") << "MThd but nothing else...";
    lite.song_path = dir / "notes.mid";
    lite.play_stop();
    EXPECT_TRUE(lite.status.starts_with("notes.mid can't be played: invalid MIDI file: ")) << lite.status;
    EXPECT_TRUE(lite.status.ends_with(".")) << lite.status;
    EXPECT_FALSE(lite.status.ends_with("..")) << lite.status;
    EXPECT_FALSE(lite.playing);

    lite.song_path = dir / "gone.mid";
    lite.play_stop();
    // A missing file reports the system's error text the same way.
    EXPECT_EQ(lite.status, "gone.mid can't be played: No such file or directory.");
    std::filesystem::remove_all(dir);
}

namespace {

// MIDI ports a test lists; each open connection counts itself while it lives.
class FakeMidi final : public devices::midi::MidiSystem {
public:
    // Two ports the fake lists; connect matches against these names.
    std::vector<std::string> names = {"Midi Through Port-0", "USB Keyboard MIDI 1"};
    int open_now = 0;

    std::vector<std::string> ports() override { return names; }
    Result<std::unique_ptr<devices::midi::MidiConnection>> open(
        const std::string&, std::function<void(std::span<const std::uint8_t>)>) override {
        // Each connection raises open_now in its constructor and lowers it in its destructor, so
        // open_now counts the live connections.
        return std::unique_ptr<devices::midi::MidiConnection>(new Counted(open_now));
    }

private:
    struct Counted final : devices::midi::MidiConnection {
        explicit Counted(int& n) : n_(n) { ++n_; }
        ~Counted() override { --n_; }
        int& n_;
    };
};

}  // namespace

TEST(LiteMidi, ConnectReplacesThePortAndAMissOnlyClosesIt) {
    FakeMidi midi;
    {
        auto made = Lite::make(44100, {}, app::Quality::Draft);
        ASSERT_TRUE(made) << made.error();
        Lite& lite = **made;
        lite.midi_wanted = "USB Keyboard";
        // "usb keyboard" matches "USB Keyboard MIDI 1" regardless of case and by part of the name.
        // The success clears midi_wanted.
        lite.connect("usb keyboard", midi);
        EXPECT_EQ(lite.status, "Listening to USB Keyboard MIDI 1.");
        ASSERT_TRUE(lite.midi_in);
        EXPECT_EQ(lite.midi_in->port_name, "USB Keyboard MIDI 1");
        EXPECT_FALSE(lite.midi_wanted);
        EXPECT_EQ(midi.open_now, 1);

        // A second connection closes the first before opening.
        lite.connect("THROUGH", midi);
        EXPECT_EQ(lite.midi_in->port_name, "Midi Through Port-0");
        EXPECT_EQ(midi.open_now, 1);

        // A name matching no port leaves none open and says why; a lost port
        // still wanted stays wanted.
        lite.midi_wanted = "Roland";
        lite.connect("Roland", midi);
        EXPECT_EQ(lite.status, "no MIDI input matching 'Roland'");
        EXPECT_FALSE(lite.midi_in);
        EXPECT_EQ(lite.midi_wanted, "Roland");
        EXPECT_EQ(midi.open_now, 0);

        // After the miss, Keyboard matches the USB port again and opens one connection.
        lite.connect("Keyboard", midi);
        EXPECT_EQ(midi.open_now, 1);
    }
    // Dropping the controller closes the port.
    EXPECT_EQ(midi.open_now, 0);
}
