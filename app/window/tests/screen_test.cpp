// The main panel through the headless window: the volume buttons, the room
// picker, All notes off and the footer links.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "app/live/channel.hpp"
#include "app/window/headless.hpp"
#include "app/window/links.hpp"
#include "app/window/lite.hpp"
#include "app/window/tests/workers.hpp"
#include "engine/util/tests/eventually.hpp"

using namespace corvalune;
using namespace corvalune::live;
using corvalune::test_support::eventually;

namespace {

// A controller in a headless window of the design size, whose desktop calls
// are recorded and fail on demand.
struct Panel {
    std::unique_ptr<Lite> lite;
    gui::Headless gui;
    std::vector<std::string> opened;
    bool fail = false;

    Panel() {
        auto made = Lite::make(44100, {}, app::Quality::Draft);
        if (!made) ADD_FAILURE() << made.error();
        lite = std::move(made).value();
        lite->shell.open = [this](std::string_view target) -> Status {
            opened.emplace_back(target);
            if (fail) return Error{"the desktop could not open " + std::string(target) + "..."};
            return {};
        };
        run({});
    }

    void run(const std::vector<gui::InputEvent>& events) {
        gui.frames(events, [&](const gui::FrameKeys& k) { lite->frame(gui.context(), k); });
    }

    // A primary click at a point, then a quiet frame.
    void click(ImVec2 at) {
        run({gui::InputEvent::moved(at), gui::InputEvent::clicked(0, true), gui::InputEvent::clicked(0, false)});
        run({});
    }
};

}  // namespace

TEST(Screen, VolumeButtonsStepAndClamp) {
    Panel p;
    Lite& lite = *p.lite;
    const ImVec2 plus(126.0f, 147.0f);
    const ImVec2 minus(26.0f, 147.0f);
    p.click(plus);
    EXPECT_EQ(lite.volume, 1.0f);
    p.click(minus);
    p.click(minus);
    EXPECT_EQ(lite.volume, -1.0f);
    lite.set_volume(14.0f);
    p.click(plus);
    EXPECT_EQ(lite.volume, 14.0f);
    EXPECT_EQ(lite.player().stats->volume_db.load(), 14.0f);
    lite.set_volume(-36.0f);
    p.click(minus);
    EXPECT_EQ(lite.volume, -36.0f);
    // Beside the buttons nothing changes.
    p.click(ImVec2(76.0f, 147.0f));
    EXPECT_EQ(lite.volume, -36.0f);
}

TEST(Screen, AllNotesOffResetsThePlayer) {
    Panel p;
    Lite& lite = *p.lite;
    auto [tx, rx] = channel<Cmd>();
    lite.player().commands = std::move(tx);
    p.click(ImVec2(229.0f, 147.0f));
    EXPECT_EQ(lite.status, "All notes off.");
    Cmd cmd;
    ASSERT_TRUE(rx.try_receive(cmd));
    EXPECT_TRUE(std::holds_alternative<Cmd::Reset>(cmd.what));
    EXPECT_FALSE(rx.try_receive(cmd));
}

TEST(Screen, TheRoomPickerChoosesARoom) {
    Panel p;
    Lite& lite = *p.lite;
    // The hosted picker fills x0+12..x0+192 of the controls row.
    p.click(ImVec2(185.0f, 85.0f));
    ImGuiWindow* list = nullptr;
    {
        const gui::Current current(p.gui.context());
        list = ImGui::FindWindowByName("##Combo_00");
    }
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->Active || list->WasActive);
    // The second entry, "Dry".
    const float line = 13.5f + 4.0f;
    p.click(ImVec2(list->Pos.x + 30.0f, list->Pos.y + list->WindowPadding.y + line + 6.0f));
    EXPECT_EQ(lite.room, 1u);
    // The Dry engine is built on a worker; the frames take it when it is in
    // (a quick build may already be in by now).
    EXPECT_TRUE(eventually([&] {
        p.run({});
        return !lite.room_build;
    }));
    EXPECT_EQ(lite.status, "Room: Dry.");
    EXPECT_EQ(lite.room, 1u);
}

TEST(Screen, AFooterLinkThatCannotOpenSaysWhereItIs) {
    Panel p;
    Lite& lite = *p.lite;
    // The footer's last piece ends at x1-12 on the status row.
    p.click(ImVec2(1606.0f - 20.0f, 286.0f));
    ASSERT_EQ(p.opened, (std::vector<std::string>{std::string(links::kSongService)}));
    EXPECT_EQ(lite.status, "");
    p.fail = true;
    p.click(ImVec2(1606.0f - 20.0f, 286.0f));
    EXPECT_EQ(lite.status, "Can't open the web page: the desktop could not open https://tunecraft.example/. It's at "
                           "https://tunecraft.example/");
}

TEST(Screen, HeaderButtonsOpenTheOverlaysAndTheCoveredPanelIgnoresClicks) {
    Panel p;
    Lite& lite = *p.lite;
    p.click(ImVec2(1606.0f - 120.0f, 22.0f));
    ASSERT_TRUE(lite.overlay);
    EXPECT_TRUE(std::holds_alternative<Help>(*lite.overlay));
    lite.overlay.reset();
    p.run({});  // the toolkit learns that the pop-up has gone
    p.click(ImVec2(1606.0f - 47.0f, 22.0f));
    ASSERT_TRUE(lite.overlay);
    EXPECT_EQ(std::get<About>(*lite.overlay), (About{false, false}));

    // Under the About box the volume buttons do nothing: a click at "+"
    // lands on the dimming layer and closes the box.
    p.click(ImVec2(126.0f, 147.0f));
    EXPECT_FALSE(lite.overlay);
    EXPECT_EQ(lite.volume, 0.0f);
}
