// The on-screen keyboard and pedal bars: geometry, hit tests, velocities,
// lit keys and pedal asks as plain functions, then the mouse through the
// headless window.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <array>
#include <vector>

#include "app/live/channel.hpp"
#include "app/window/headless.hpp"
#include "app/window/keyboard.hpp"
#include "app/window/lite.hpp"

using namespace corvalune;
using namespace corvalune::live;
namespace kb = corvalune::live::keyboard;

TEST(KeyboardGeometry, DesignSizeAndNarrowWindows) {
    const auto whites = kb::whites();
    const auto blacks = kb::blacks();
    EXPECT_EQ(whites.front(), 21);
    EXPECT_EQ(whites.back(), 108);
    EXPECT_EQ(blacks.front(), 22);
    EXPECT_EQ(blacks.back(), 106);

    // At the design size: x0 = 0, x1 = 1606, the area 12..1468.
    const kb::Layout l = kb::layout(12.0f, 1468.0f, 180.0f);
    EXPECT_EQ(l.w, 28.0f);
    EXPECT_EQ(l.h, 84.0f);
    EXPECT_EQ(l.left, 12.0f);
    EXPECT_EQ(l.right, 1468.0f);
    EXPECT_EQ(l.bottom, 264.0f);
    const kb::Span a0 = kb::white_span(l, 0);
    EXPECT_EQ(a0.x0, 12.0f);
    EXPECT_EQ(a0.x1, 39.0f);  // a point of the panel between white keys
    const kb::Span a_sharp = kb::black_span(l, 22);
    EXPECT_FLOAT_EQ(a_sharp.x0, 12.0f + 0.7f * 28.0f);
    EXPECT_FLOAT_EQ(a_sharp.x1, 12.0f + 1.3f * 28.0f);
    EXPECT_FLOAT_EQ(a_sharp.y1, 180.0f + 0.62f * 84.0f);

    // Narrower: the keys shrink and stay centred in the area.
    const kb::Layout narrow = kb::layout(12.0f, 532.0f, 180.0f);
    EXPECT_EQ(narrow.w, 10.0f);
    EXPECT_EQ(narrow.h, 30.0f);
    EXPECT_EQ(narrow.left, 12.0f);
    EXPECT_EQ(narrow.right, 532.0f);
    const kb::Layout wide = kb::layout(0.0f, 2000.0f, 0.0f);
    EXPECT_EQ(wide.w, 28.0f);
    EXPECT_EQ((wide.left + wide.right) / 2.0f, 1000.0f);
}

TEST(KeyboardHit, KeysAndVelocitiesAtThePoints) {
    const kb::Layout l = kb::layout(12.0f, 1468.0f, 180.0f);
    const float w = l.w;
    struct Case {
        float x, y;
        std::optional<kb::Hit> hit;
    };
    const Case cases[] = {
        // A#0 above the black keys' bottom, B0 below it at the same x.
        {l.left + 1.05f * w, l.top + 10.0f, kb::Hit{22, 26}},
        {l.left + 1.05f * w, l.top + 60.0f, kb::Hit{23, 87}},
        // The black key's span ends are inside it.
        {l.left + 0.7f * w, l.top, kb::Hit{22, 4}},
        // The right edge is C8, index clamped to 51, at the bottom: 120.
        {l.right, l.bottom, kb::Hit{108, 120}},
        // A white key's top edge 4, halfway 62 (in the gap past the blacks).
        {l.left + 0.2f * w, l.top, kb::Hit{21, 4}},
        {l.left + 0.2f * w, l.top + 42.0f, kb::Hit{21, 62}},
        // C4 and D4 low on the keys.
        {l.left + 23.5f * w, l.top + 70.0f, kb::Hit{60, 101}},
        {l.left + 24.5f * w, l.top + 70.0f, kb::Hit{62, 101}},
        // Outside the rectangle: nothing.
        {l.left - 0.5f, l.top + 10.0f, std::nullopt},
        {l.left + 10.0f, l.bottom + 0.5f, std::nullopt},
        {l.left + 10.0f, l.top - 0.5f, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(kb::hit(l, c.x, c.y), c.hit) << c.x << ", " << c.y;
}

TEST(KeyboardLit, ReleasedKeysDarkTheMouseKeyLit) {
    std::bitset<128> held;
    held.set(60);
    held.set(64);
    const std::vector<kb::Released> released = {{60, 1000}};
    const std::bitset<128> lit = kb::lit(held, released, std::uint8_t{67});
    EXPECT_FALSE(lit[60]);
    EXPECT_TRUE(lit[64]);
    EXPECT_TRUE(lit[67]);
    EXPECT_EQ(lit.count(), 2u);
}

TEST(KeyboardPedals, SustainAsksAndToggles) {
    const float left = 1482.0f;
    EXPECT_EQ(kb::sustain_at(left, left), 0);
    EXPECT_EQ(kb::sustain_at(left + 0.049f * 112.0f, left), 0);  // leftmost 5 %
    EXPECT_EQ(kb::sustain_at(left + 0.1f * 112.0f, left), 13);
    EXPECT_EQ(kb::sustain_at(left + 56.0f, left), 64);  // 63.5 away from zero
    EXPECT_EQ(kb::sustain_at(left + 112.0f, left), 127);
    EXPECT_EQ(kb::sustain_at(left + 500.0f, left), 127);
    EXPECT_EQ(kb::sustain_at(left - 50.0f, left), 0);

    EXPECT_EQ(kb::toggled(64), 0);
    EXPECT_EQ(kb::toggled(63), 127);
    EXPECT_EQ(kb::toggled(0), 127);
    EXPECT_FLOAT_EQ(kb::shown(0, 127), 1.0f);
    EXPECT_FLOAT_EQ(kb::shown(0, 64), 64.0f / 127.0f);
    EXPECT_EQ(kb::shown(1, 63), 0.0f);
    EXPECT_EQ(kb::shown(2, 64), 1.0f);
}

TEST(KeyboardPedals, OneAskSentAFrameUnforcedOnlyWhenItChanges) {
    using Asks = std::array<std::optional<kb::PedalAsk>, kb::kPedals>;
    const std::array<std::uint8_t, 3> sent = {64, 0, 0};
    // A drag frame with the value already sent sends nothing; pressed, it is sent.
    EXPECT_FALSE(kb::to_send(Asks{kb::PedalAsk{0, 64, false}, {}, {}}, sent));
    EXPECT_EQ(kb::to_send(Asks{kb::PedalAsk{0, 64, true}, {}, {}}, sent)->value, 64);
    EXPECT_EQ(kb::to_send(Asks{kb::PedalAsk{0, 70, false}, {}, {}}, sent)->value, 70);
    // The last row that asks wins.
    const auto last = kb::to_send(Asks{kb::PedalAsk{0, 70, false}, {}, kb::PedalAsk{2, 127, true}}, sent);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->row, 2);
    EXPECT_FALSE(kb::to_send(Asks{}, sent));
}

namespace {

// A controller whose timed events land in a channel the test reads.
struct Played {
    std::unique_ptr<Lite> lite;
    Receiver<Timed> heard;

    Played() {
        auto made = Lite::make(44100, {}, app::Quality::Draft);
        if (!made) ADD_FAILURE() << made.error();
        lite = std::move(made).value();
        auto [tx, rx] = channel<Timed>();
        lite->player().events = std::move(tx);
        heard = std::move(rx);
    }

    std::vector<Timed> take() {
        std::vector<Timed> out;
        for (Timed t; heard.try_receive(t);) out.push_back(t);
        return out;
    }
};

}  // namespace

TEST(KeyboardHoldKey, LetsTheHeldKeyGoFirstAtOneTime) {
    Played p;
    Lite& lite = *p.lite;
    const std::uint64_t delay = lite.player().delay;
    lite.hold_key(true, 60, 0);
    std::vector<Timed> sent = p.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, stream::EventKind::note_on(60, 1));  // velocity 0 plays 1
    EXPECT_EQ(sent[0].time, delay);  // the host has rendered nothing
    EXPECT_EQ(lite.mouse_key, 60);

    lite.hold_key(true, 62, 200);
    sent = p.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].event, stream::EventKind::note_off(60));
    EXPECT_EQ(sent[1].event, stream::EventKind::note_on(62, 127));
    EXPECT_EQ(sent[0].time, sent[1].time);
    EXPECT_EQ(sent[0].channel, 0);
    ASSERT_EQ(lite.released_keys.size(), 1u);
    EXPECT_EQ(lite.released_keys[0], (kb::Released{60, delay}));

    // Playing a released key again forgets its release.
    lite.hold_key(true, 60, 50);
    EXPECT_EQ(lite.released_keys, (std::vector<kb::Released>{{62, delay}}));
    lite.hold_key(false, 0, 0);
    EXPECT_FALSE(lite.mouse_key);
    sent = p.take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].event, stream::EventKind::note_off(60));
}

namespace {

void frame(gui::Headless& gui, Lite& lite, const std::vector<gui::InputEvent>& events) {
    gui.frames(events, [&](const gui::FrameKeys& k) { lite.frame(gui.context(), k); });
}

// A window that has drawn its first frame: the toolkit finds the pointer's
// window from the frame before.
struct Drawn : gui::Headless {
    explicit Drawn(Lite& lite) { frame(*this, lite, {}); }
};

}  // namespace

TEST(KeyboardMouse, DraggingFromC4ToD4) {
    Played p;
    Lite& lite = *p.lite;
    Drawn gui(lite);
    const float y = 180.0f + 70.0f;
    const float c4 = 12.0f + 23.5f * 28.0f;
    const float d4 = 12.0f + 24.5f * 28.0f;
    frame(gui, lite, {gui::InputEvent::moved({c4, y}), gui::InputEvent::clicked(0, true)});
    frame(gui, lite, {});
    std::vector<Timed> sent = p.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, stream::EventKind::note_on(60, 101));
    EXPECT_EQ(lite.mouse_key, 60);

    frame(gui, lite, {gui::InputEvent::moved({d4, y})});
    frame(gui, lite, {});
    sent = p.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].event, stream::EventKind::note_off(60));
    EXPECT_EQ(sent[1].event, stream::EventKind::note_on(62, 101));
    EXPECT_EQ(sent[0].time, sent[1].time);
    // C4 goes dark at once: its note-off is still ahead of the display.
    EXPECT_EQ(kb::lit({}, lite.released_keys, lite.mouse_key).count(), 1u);
    EXPECT_TRUE(kb::lit({}, lite.released_keys, lite.mouse_key)[62]);

    // Off the keyboard the key keeps sounding; released there, it is let go.
    frame(gui, lite, {gui::InputEvent::moved({d4, 20.0f})});
    EXPECT_TRUE(p.take().empty());
    EXPECT_EQ(lite.mouse_key, 62);
    frame(gui, lite, {gui::InputEvent::clicked(0, false)});
    frame(gui, lite, {});
    sent = p.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, stream::EventKind::note_off(62));
    EXPECT_FALSE(lite.mouse_key);
}

TEST(KeyboardMouse, PedalBarsSendWhatTheyAsk) {
    Played p;
    Lite& lite = *p.lite;
    Drawn gui(lite);
    const float bar = 1606.0f - 124.0f;
    // Sustain: pressed 12 points in (the toolkit keeps pointer positions in
    // whole points), then dragged to the middle and held there.
    frame(gui, lite, {gui::InputEvent::moved({bar + 12.0f, 195.0f}), gui::InputEvent::clicked(0, true)});
    frame(gui, lite, {gui::InputEvent::moved({bar + 56.0f, 195.0f})});
    frame(gui, lite, {});
    frame(gui, lite, {gui::InputEvent::clicked(0, false)});
    std::vector<Timed> sent = p.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].event, stream::EventKind::sustain(14));
    EXPECT_EQ(sent[1].event, stream::EventKind::sustain(64));
    EXPECT_EQ(lite.pedals_sent, (std::array<std::uint8_t, 3>{64, 0, 0}));

    // Sostenuto and soft: a click puts the pedal down (the player reports it up).
    frame(gui, lite, {gui::InputEvent::moved({bar + 50.0f, 180.0f + 28.0f + 20.0f}), gui::InputEvent::clicked(0, true),
                      gui::InputEvent::clicked(0, false)});
    frame(gui, lite, {gui::InputEvent::moved({bar + 50.0f, 180.0f + 56.0f + 20.0f}), gui::InputEvent::clicked(0, true),
                      gui::InputEvent::clicked(0, false)});
    sent = p.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].event, stream::EventKind::sostenuto(127));
    EXPECT_EQ(sent[1].event, stream::EventKind::soft(127));
}

TEST(KeyboardMouse, PedalHoverTextsSitInsideTheirBoxWithPadding) {
    Played p;
    Lite& lite = *p.lite;
    Drawn gui(lite);
    const float bar = 1606.0f - 124.0f;
    for (int row = 0; row < kb::kPedals; ++row) {
        // The hover text is sized from the frame before: a few frames settle it.
        for (int i = 0; i < 3; ++i) frame(gui, lite, {gui::InputEvent::moved({bar + 40.0f, 190.0f + 28.0f * row})});
        const gui::Current current(gui.context());
        const ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
        ASSERT_NE(tip, nullptr);
        ASSERT_TRUE(tip->Active) << row;
        // The text's extent: where its first line starts and how far it reaches.
        const ImVec2 from = tip->DC.CursorStartPos;
        const ImVec2 to(from.x + tip->ContentSize.x, from.y + tip->ContentSize.y);
        EXPECT_GE(from.x - tip->Pos.x, 6.0f) << row;
        EXPECT_GE(from.y - tip->Pos.y, 6.0f) << row;
        // Nothing of it is cut by the box's clipping, its last letter included.
        EXPECT_LE(to.x, tip->InnerClipRect.Max.x) << row;
        EXPECT_LE(to.y, tip->InnerClipRect.Max.y) << row;
        EXPECT_GE(tip->Pos.x + tip->Size.x - to.x, 6.0f) << row;
    }
}
