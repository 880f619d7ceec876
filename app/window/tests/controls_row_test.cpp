#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/window/headless.hpp"
#include "app/window/lite.hpp"
#include "app/window/tests/fakes.hpp"

using namespace corvalune;
using namespace corvalune::live;
using namespace corvalune::live::testing;
using gui::InputEvent;

namespace {

const std::string kNoInput = "no MIDI input found: plug in the keyboard, then open this again";

// The stand-alone window at its design size, every outside part a stand-in.
struct Row : ::testing::Test {
    Desk desk;
    Outputs outputs;
    Ports ports;
    // The MIDI ports the window asks; null: the system's own.
    Ports* midi = &ports;
    std::shared_ptr<FakeMaker> maker = std::make_shared<FakeMaker>();
    std::unique_ptr<Lite> lite;
    gui::Headless gui;

    void SetUp() override {
        Result<std::unique_ptr<Lite>> made = Lite::make(48000, outputs.opener(), app::Quality::Draft);
        ASSERT_TRUE(made) << made.error();
        lite = std::move(made).value();
        lite->stand_alone(outside(desk, &outputs, midi, nullptr, maker, std::nullopt), 0);
        use_desk(*lite, desk);
        outputs.asked.clear();
        frames({});
    }

    void frames(const std::vector<InputEvent>& events) {
        gui.frames(events, [&](const gui::FrameKeys& k) { lite->frame(gui.context(), k); });
    }
    bool drawn(std::string_view name) const { return gui.where(name).has_value(); }
    void click(std::string_view name) {
        const std::optional<ImVec2> at = gui.where(name);
        ASSERT_TRUE(at) << name;
        frames({InputEvent::moved(*at), InputEvent::clicked(0, true), InputEvent::clicked(0, false)});
    }
    // Opens a drop-down; its entries are drawn from the next frame on. (A
    // drop-down just closed by a choice needs a frame before it opens again.)
    void open(std::string_view picker) {
        frames({});
        click(picker);
        frames({});
    }
    // A click beside every drop-down, which closes an open one.
    void aside() {
        frames({InputEvent::moved(ImVec2(1500, 250)), InputEvent::clicked(0, true), InputEvent::clicked(0, false)});
    }
};

// An environment variable set for a scope, then put back as it was.
class Variable {
public:
    Variable(const char* name, const std::string& value) : name_(name) {
        if (const char* was = std::getenv(name)) was_ = was;
        ::setenv(name, value.c_str(), 1);
    }
    ~Variable() {
        if (was_) {
            ::setenv(name_, was_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

private:
    const char* name_;
    std::optional<std::string> was_;
};

// The window on the system's MIDI back ends, both down whatever the machine
// has: the ALSA library reads a configuration without a sequencer in it, and
// JACK clients look for a server that no one runs and may not start one.
struct RowWithoutBackEnds : Row {
    const std::filesystem::path alsa_conf =
        std::filesystem::path(::testing::TempDir()) / ("corvalune_no_sequencer_" + std::to_string(::getpid()) + ".conf");
    const bool written = static_cast<bool>(std::ofstream(alsa_conf) << "# no sequencer\n");
    Variable alsa{"ALSA_CONFIG_PATH", alsa_conf.string()};
    Variable jack{"JACK_DEFAULT_SERVER", "corvalune-no-server-" + std::to_string(::getpid())};
    Variable no_start{"JACK_NO_START_SERVER", "1"};

    RowWithoutBackEnds() { midi = nullptr; }
    ~RowWithoutBackEnds() override { std::filesystem::remove(alsa_conf); }
};

}  // namespace

TEST_F(Row, TheMidiPickerListsThePortsAndNoneOnlyWithAConnection) {
    EXPECT_TRUE(drawn("##midi in"));
    EXPECT_TRUE(drawn("##output"));
    open("##midi in");
    EXPECT_FALSE(drawn("None"));  // no port and no connection: only the no-input text
    EXPECT_TRUE(drawn(kNoInput));
    aside();

    ports.names = {"Keys"};
    open("##midi in");
    click("Keys");
    ASSERT_TRUE(lite->midi_in);
    EXPECT_EQ(lite->status, "Listening to Keys.");

    // The port has gone (before the watch has looked): the list has the text and None.
    lite->next_midi_check = desk.clock + std::chrono::seconds(10);
    ports.names = {};
    open("##midi in");
    ASSERT_TRUE(drawn("None"));
    click("None");
    EXPECT_FALSE(lite->midi_in);
    EXPECT_EQ(lite->status, "MIDI in: none.");
}

TEST_F(Row, AMidiBackEndThatFailsIsAskedOncePerOpeningAndSaidOnce) {
    const std::string fault = "No MIDI input can be listed: the ALSA sequencer could not be opened.";
    ports.fault = fault;
    ::testing::internal::CaptureStderr();
    const int listed = ports.listed;
    open("##midi in");
    for (int i = 0; i < 30; ++i) frames({});  // the list stays open
    EXPECT_EQ(ports.listed, listed + 1);
    EXPECT_EQ(lite->status, fault);
    EXPECT_TRUE(drawn("##midi in"));

    // Opened again with the back ends still down: asked again, not said again.
    aside();
    lite->status = "kept";
    open("##midi in");
    EXPECT_EQ(ports.listed, listed + 2);
    EXPECT_EQ(lite->status, "kept");

    // Back, then down once more: said again.
    aside();
    ports.fault.reset();
    open("##midi in");
    aside();
    ports.fault = fault;
    open("##midi in");
    EXPECT_EQ(ports.listed, listed + 4);
    EXPECT_EQ(lite->status, fault);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Row, TheNoInputTextKeepsTheThemesPaddingInItsList) {
    open("##midi in");
    // The list is sized from the frame before: a few frames settle it.
    for (int i = 0; i < 3; ++i) frames({});
    const auto text = gui.box(kNoInput);
    ASSERT_TRUE(text);
    const gui::Current current(gui.context());
    const ImGuiWindow* list = ImGui::FindWindowByName("##Combo_00");
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->Active);
    const ImVec2 padding = ImGuiStyle().WindowPadding;
    const auto [from, to] = *text;
    EXPECT_GE(from.x - list->Pos.x, padding.x);
    EXPECT_GE(from.y - list->Pos.y, padding.y);
    EXPECT_GE(list->Pos.x + list->Size.x - to.x, padding.x);
    // The descenders of its last line stay clear of the bottom border.
    EXPECT_GE(list->Pos.y + list->Size.y - to.y, padding.y);
    // It wraps inside the list, which keeps the picker's width.
    EXPECT_GT(to.y - from.y, 13.5f * 1.5f);
    EXPECT_EQ(list->Size.x, 240.0f);
}

TEST_F(RowWithoutBackEnds, OpeningTheListLeavesStandardErrorQuiet) {
    ASSERT_TRUE(written);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        open("##midi in");
        aside();
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "");
    // Both back ends were asked, and the status line is where it is said.
    EXPECT_EQ(lite->status,
              "No MIDI input can be listed: the ALSA sequencer could not be opened and no JACK server is running.");
}

TEST_F(Row, TheOutputPickerSwitchesTheOutput) {
    open("##output");
    click("Exclusive: the sound card for the Player alone, heard sooner");
    EXPECT_EQ(outputs.asked, (std::vector<std::uint32_t>{kExclusiveOutput}));
    EXPECT_EQ(lite->output_kind, kExclusiveOutput);
    EXPECT_EQ(lite->status, "Output: silent output, for the Player alone.");
}

TEST_F(Row, TheButtons) {
    ASSERT_TRUE(drawn("Open MIDI…"));
    click("Open MIDI…");
    click("Open MIDI…");
    EXPECT_EQ(desk.midi_boxes, 1);
    click("Make video…");
    EXPECT_EQ(lite->status, "Open a MIDI file first: Open MIDI…");
    click("Render audio…");
    EXPECT_EQ(lite->status, "Open a MIDI file first: Open MIDI…");
    click("Play");
    EXPECT_EQ(lite->status, "Open a MIDI file first: Open MIDI…");

    // The status row: Stop the video while one is made, else the saved file's folder.
    lite->saved.emplace("/v/song.mp4", "Saved the video /v/song.mp4.");
    lite->status = "Saved the video /v/song.mp4.";
    frames({});
    ASSERT_TRUE(drawn("Show in Folder"));
    click("Show in Folder");
    EXPECT_EQ(desk.shown, (std::vector<std::filesystem::path>{"/v/song.mp4"}));
    video::Request r;
    r.midi = std::filesystem::path(CORVALUNE_FIXTURES) / "edge" / "test-2-tracks-type-0.mid";
    lite->video_request = r;
    frames({});
    ASSERT_TRUE(drawn("Stop the video"));
    EXPECT_FALSE(drawn("Show in Folder"));
    click("Stop the video");
    EXPECT_TRUE(maker->live_runs.at(0)->watching.cancel.load());
}
