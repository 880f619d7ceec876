/*
 * Tests for the window toolkit layer: the fonts of each family and size and their fallback when
 * face files are missing or aren't fonts, the atlas rebuild on a pixel scale change, the prepared
 * context, the icon texture, the act button, hints, pop-ups, input splitting and line breaking at
 * spaces. Each test builds a Headless window, makes its context current through Current, and runs
 * frames with pass or frames. Those calls hand queued input events to a body that draws widgets.
 * The tests then read back responses, cursor positions, font metrics or the vertices of the last
 * frame's draw data.
 */
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/window/embedded.hpp"
#include "app/window/gui.hpp"
#include "app/window/headless.hpp"
#include "app/window/icon.hpp"
#include "app/window/layout.hpp"
#include "app/window/line_breaks.hpp"
#include "app/window/popup.hpp"
#include "app/window/widgets.hpp"

using namespace corvalune;
using namespace corvalune::gui;

namespace {

// Every font test walks these three families in turn.
constexpr Family kFamilies[] = {Family::proportional, Family::monospace, Family::strong};

// Paths that name no file, so both face files fail to load and each family must use its fallback
// faces.
FontFiles missing_both() {
    return {"/nonexistent/words.ttf", "/nonexistent/strong.ttf"};
}

// The width of a line in a family's font, in pixels of the atlas.
float width(Family family, float points, const char* text) {
    ImFont* f = font(family, points);
    // The wrap width of 0 turns wrapping off and the huge maximum width never clips, so the result
    // is the width of the whole line.
    return f->CalcTextSizeA(f->FontSize, 1e9f, 0.0f, text).x;
}

// The advance of a character in a family's font, in pixels of the atlas.
float advance(Family family, float points, ImWchar c) {
    // FindGlyphNoFallback gives null for an unmapped character instead of the font's fallback
    // glyph; the -1 then fails any check for a positive advance.
    const ImFontGlyph* glyph = font(family, points)->FindGlyphNoFallback(c);
    return glyph == nullptr ? -1.0f : glyph->AdvanceX;
}

// Runs one frame with a plain window holding the body.
void in_window(Headless& h, const std::function<void()>& body) {
    // No input events are passed; the window is auto-sized to its contents and keeps no saved
    // settings, so each call starts from the same place.
    h.pass({}, [&](const FrameKeys&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize);
        body();
        ImGui::End();
    });
}

}  // namespace

TEST(GuiFonts, EveryFamilyAndSizeHasEveryGlyphTheTextsUse) {
    // Run once with the default faces and once with both face files missing, so the fallback faces
    // must cover every range too.
    for (const bool system_faces : {true, false}) {
        Headless h({1606, 308}, system_faces ? FontFiles{} : missing_both());
        const Current current(h.context());
        // The ranges are inclusive pairs ending in a 0, which is why the loop below steps by two
        // and stops at the terminator.
        const std::span<const ImWchar> ranges = glyph_ranges();
        for (const Family family : kFamilies) {
            for (const float points : font_sizes(family)) {
                ImFont* f = font(family, points);
                ASSERT_NE(f, nullptr);
                for (std::size_t r = 0; ranges[r] != 0; r += 2) {
                    for (unsigned c = ranges[r]; c <= ranges[r + 1]; ++c) {
                        // The no-break and soft-hyphen characters have no
                        // drawing of their own in some faces but must map.
                        EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
                            << "U+" << std::hex << c << " family " << int(family) << " at " << points;
                    }
                }
            }
        }
        // The characters the texts name explicitly.
        for (const ImWchar c : {0x00B7, 0x2014, 0x201C, 0x201D, 0x2026, 0x2212}) {
            // Checked at 13.5 points in every family; a missing glyph gives -1 and fails.
            for (const Family family : kFamilies) EXPECT_GT(advance(family, 13.5f, c), 0.0f);
        }
    }
}

TEST(GuiFonts, MissingSystemFacesFallBackAlongTheChains) {
    const char* kLine = "Wonderful mewling of the grand piano";
    // Widths from the default faces are kept after their window is gone, for comparison with the
    // windows that lack faces.
    float words_a = 0, strong_a = 0, plain_a = 0, mono_a = 0;
    {
        Headless h;
        const Current current(h.context());
        words_a = width(Family::proportional, 14.0f, kLine);
        strong_a = width(Family::strong, 14.0f, kLine);
        mono_a = width(Family::monospace, 13.5f, kLine);
    }
    {
        // Without Open Sans Semibold the strong family draws like proportional text.
        Headless h({1606, 308}, FontFiles{FontFiles{}.words, "/nonexistent/strong.ttf"});
        const Current current(h.context());
        EXPECT_EQ(width(Family::strong, 14.0f, kLine), width(Family::proportional, 14.0f, kLine));
        EXPECT_EQ(width(Family::proportional, 14.0f, kLine), words_a);
    }
    {
        // Without Open Sans, proportional text is DejaVu Sans first.
        Headless h({1606, 308}, missing_both());
        const Current current(h.context());
        plain_a = width(Family::proportional, 14.0f, kLine);
        EXPECT_EQ(width(Family::strong, 14.0f, kLine), plain_a);
        EXPECT_EQ(width(Family::monospace, 13.5f, kLine), mono_a);
    }
    // These checks keep the equalities above meaningful: they pass only because the strong and
    // fallback faces really differ in width from the default words face.
    EXPECT_NE(words_a, strong_a);
    EXPECT_NE(words_a, plain_a);

    // A file that is no font is left out like a missing one.
    const std::filesystem::path junk = std::filesystem::temp_directory_path() / "corvalune_not_a_font.ttf";
    // The temporary stream writes and closes the file at the end of this statement, before any
    // window reads it.
    std::ofstream(junk) << "these bytes are not a TrueType font, whatever the name says";
    {
        // Both paths name the junk file, so both families end up on the same faces as when both
        // files were missing.
        Headless h({1606, 308}, FontFiles{junk, junk});
        const Current current(h.context());
        EXPECT_EQ(width(Family::proportional, 14.0f, kLine), plain_a);
    }
    std::filesystem::remove(junk);
}

TEST(GuiFonts, TheScaleChangeRebuildsTheAtlasAtTheNewSizeInPixels) {
    Headless h;
    const Current current(h.context());
    const Extras& x = extras(h.context());
    // Kept so the test can check that exactly one rebuild follows the scale change.
    const std::uint32_t generation = x.atlas_generation;
    float width_at_1 = 0;
    in_window(h, [&] { width_at_1 = ImGui::CalcTextSize("All notes off").x; });
    EXPECT_EQ(font(Family::proportional, 13.0f)->FontSize, 13.0f);

    // The request is only recorded here; the scale in use changes when the next frame begins.
    set_pixels_per_point(h.context(), 2.0f);
    EXPECT_EQ(pixels_per_point(h.context()), 1.0f);  // only at the next frame
    float width_at_2 = 0;
    in_window(h, [&] { width_at_2 = ImGui::CalcTextSize("All notes off").x; });
    EXPECT_EQ(pixels_per_point(h.context()), 2.0f);
    EXPECT_EQ(x.atlas_generation, generation + 1);
    // Font sizes are in atlas pixels: 13 points at 2 pixels per point gives 26. Text is still
    // measured in points, so the two widths differ by no more than glyph rounding.
    EXPECT_EQ(font(Family::proportional, 13.0f)->FontSize, 26.0f);
    EXPECT_EQ(ImGui::GetIO().DisplayFramebufferScale.x, 2.0f);
    // Layouts stay in points.
    EXPECT_NEAR(width_at_2, width_at_1, 2.0f);

    // Asking for the scale in use rebuilds nothing.
    set_pixels_per_point(h.context(), 2.0f);
    // Starting a frame with the same scale returns false here, and the generation stays one past
    // the start.
    EXPECT_FALSE(begin_frame(h.context()));
    EXPECT_EQ(x.atlas_generation, generation + 1);
}

TEST(GuiPrepare, NoFilesNoUserZoomDarkTheme) {
    Headless h;
    const Current current(h.context());
    const ImGuiIO& io = ImGui::GetIO();
    // No ini or log file is written, and the user can't scale fonts.
    EXPECT_EQ(io.IniFilename, nullptr);
    EXPECT_EQ(io.LogFilename, nullptr);
    EXPECT_FALSE(io.FontAllowUserScaling);
    // Ctrl and the wheel, the toolkit's one zoom, change nothing.
    const float before = io.FontGlobalScale;
    Mods ctrl;
    ctrl.ctrl = true;
    // Ctrl held while the wheel turns over a window is the toolkit's own zoom gesture.
    const std::vector<InputEvent> zoom = {InputEvent::pressed(Key::other, ctrl), InputEvent::moved({50, 50}),
                                          InputEvent::wheel({0, 3})};
    h.pass(zoom, [&](const FrameKeys&) {
        ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoSavedSettings);
        ImGui::End();
    });
    // A second frame, so any scale change from the first would already show.
    in_window(h, [] {});
    EXPECT_EQ(ImGui::GetIO().FontGlobalScale, before);
    ImGuiStyle dark;
    ImGui::StyleColorsDark(&dark);
    // One channel of the window background is compared with a freshly built dark style.
    EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x, dark.Colors[ImGuiCol_WindowBg].x);
}

TEST(GuiIcon, OneTextureMadeOncePerContextAndReleasedWithIt) {
    int released = 0;
    {
        Headless h;
        const ImTextureID first = icon(h.context());
        const ImTextureID second = icon(h.context());
        // The icon is made once per context, and later calls return the same texture.
        EXPECT_EQ(first, second);
        EXPECT_EQ(h.textures_made(), 1);
        EXPECT_EQ(h.texture_names(), std::vector<std::string>{"Corvalune icon"});
        in_window(h, [&] { ImGui::Image(icon(h.context()), ImVec2(24, 24)); });
        EXPECT_EQ(h.textures_made(), 1);
        // The release count is read before the headless window is destroyed.
        release_extras(h.context());
        released = h.textures_released();
    }
    EXPECT_EQ(released, 1);

    const Rgba picture = decode_icon(embedded(Embedded::icon));
    EXPECT_EQ(picture.width, 256);
    EXPECT_EQ(picture.height, 256);
    EXPECT_EQ(picture.pixels.size(), 256u * 256u * 4u);
    EXPECT_EQ(picture.pixels[3], 0);                        // a transparent corner
    // Index (128 * 256 + 128) * 4 + 3 is the alpha byte of pixel (128, 128) in 4-byte RGBA rows of
    // 256 pixels.
    EXPECT_EQ(picture.pixels[(128 * 256 + 128) * 4 + 3], 255);  // an opaque middle

    // Bytes that begin like a PNG signature but aren't an image; decoding falls back to one fully
    // transparent pixel.
    const std::vector<std::uint8_t> garbage = {0x89, 'P', 'N', 'G', 1, 2, 3};
    const Rgba none = decode_icon(garbage);
    EXPECT_EQ(none.width, 1);
    EXPECT_EQ(none.height, 1);
    EXPECT_EQ(none.pixels, std::vector<std::uint8_t>(4, 0));
}

TEST(GuiAct, TheButtonIs26PointsHighAnd26WiderThanItsText) {
    Headless h;
    const Current current(h.context());
    // The text is measured in the proportional family at 13 points. The button must be exactly 26
    // high and exactly 26 wider than that measure.
    for (const std::string text : {"A", "Open in the file manager", "x##y"}) {
        Response r;
        float text_width = 0;
        in_window(h, [&] {
            r = act(text, colour::button);
            const WithFont with(Family::proportional, 13.0f);
            text_width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
        });
        EXPECT_FLOAT_EQ(r.max.y - r.min.y, 26.0f) << text;
        EXPECT_FLOAT_EQ(r.max.x - r.min.x, text_width + 26.0f) << text;
        EXPECT_GT(text_width, 0.0f);
    }
}

TEST(GuiAct, ClicksAndFillsTheFrame) {
    Headless h;
    const Current current(h.context());
    Response r;
    std::vector<Response> seen;
    auto frame = [&](std::vector<InputEvent> events) {
        // frames may run several passes for one queue, so every pass's response is kept in seen.
        h.frames(events, [&](const FrameKeys&) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize);
            r = act("Close", colour::confirm);
            seen.push_back(r);
            ImGui::End();
        });
    };
    // A new window takes two frames to find its size.
    frame({});
    frame({});
    // The middle of the button as placed in the second, settled frame.
    const ImVec2 middle((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
    seen.clear();
    frame({InputEvent::moved(middle), InputEvent::clicked(0, true), InputEvent::clicked(0, false)});
    bool clicked = false;
    // The click may land in any pass of the split queue, so any pass counts.
    for (const Response& s : seen) clicked = clicked || s.clicked;
    EXPECT_TRUE(clicked);
    EXPECT_TRUE(seen.back().hovered);

    // The frame is filled with the given colour when not hovered.
    seen.clear();
    // The pointer is moved far off the button so it isn't hovered; the fill colour must then
    // appear on some vertex of the draw data.
    frame({InputEvent::moved({1500, 300})});
    const ImDrawData* data = ImGui::GetDrawData();
    bool found = false;
    for (int l = 0; l < data->CmdListsCount; ++l) {
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) found = found || v.col == rgb(colour::confirm);
    }
    EXPECT_TRUE(found);
}

TEST(GuiHint, AnEmptyHintIsAnEmptyLine) {
    Headless h;
    const Current current(h.context());
    float before = 0, after = 0, line = 0;
    in_window(h, [&] {
        before = ImGui::GetCursorPosY();
        hint("");
        after = ImGui::GetCursorPosY();
        const WithFont with(Family::proportional, 12.5f);
        line = ImGui::GetTextLineHeight();
    });
    // An empty hint still moves the cursor down by one line of 12.5-point text plus the item
    // spacing.
    EXPECT_NEAR(after - before, line + ImGui::GetStyle().ItemSpacing.y, 0.01f);
    EXPECT_NEAR(line, 12.5f, 0.01f);
}

TEST(GuiPopUp, ScrollHeightTable) {
    // The expected heights are the space less 48 with a floor of 60: 308 gives 260 and 1000 gives
    // 952, while 100 and 108 both give 60.
    EXPECT_EQ(scroll_height(308.0f), 260.0f);
    EXPECT_EQ(scroll_height(100.0f), 60.0f);
    EXPECT_EQ(scroll_height(108.0f), 60.0f);
    EXPECT_EQ(scroll_height(1000.0f), 952.0f);
}

TEST(GuiPopUp, AClickOnTheLayerIsOutsideAClickOnTheBoxIsNot) {
    Headless h;
    const Current current(h.context());
    ImVec2 box_min, box_max;
    bool outside = false;
    auto frame = [&](std::vector<InputEvent> events) {
        outside = false;
        h.frames(events, [&](const FrameKeys&) {
            // show reports a click outside the box; the result is OR-ed over every pass of the
            // queue.
            const bool o = PopUp{"Help"}.show([&] {
                ImGui::TextUnformatted("Keys: F1 help, Esc closes.");
                // Forty lines make the content taller than the scroll area, so the box height is
                // capped.
                for (int i = 0; i < 40; ++i) ImGui::TextUnformatted("a line of the help");
                box_min = ImGui::GetWindowPos();
                box_max = ImVec2(box_min.x + ImGui::GetWindowWidth(), box_min.y + ImGui::GetWindowHeight());
            });
            outside = outside || o;
        });
    };
    frame({});
    frame({});
    // Centred, and no taller than the scroll area and its margins.
    EXPECT_NEAR((box_min.x + box_max.x) / 2, 803.0f, 1.0f);
    EXPECT_NEAR((box_min.y + box_max.y) / 2, 154.0f, 1.0f);
    // 260 is the scroll height for 308, 24 allows for the margins, and half a point is left for
    // rounding.
    EXPECT_LE(box_max.y - box_min.y, 260.0f + 24.0f + 0.5f);

    const ImVec2 inside((box_min.x + box_max.x) / 2, (box_min.y + box_max.y) / 2);
    frame({InputEvent::moved(inside), InputEvent::clicked(0, true), InputEvent::clicked(0, false)});
    EXPECT_FALSE(outside);
    // The point (20, 20) lies on the layer outside the box.
    frame({InputEvent::moved({20, 20}), InputEvent::clicked(0, true), InputEvent::clicked(0, false)});
    EXPECT_TRUE(outside);
}

TEST(GuiInput, QueuesSplitAfterEveryKeyOrButtonChange) {
    // The queue splits after each key or button change, giving moved+pressed | released |
    // moved+typed+clicked | wheel, of sizes 2, 1, 3 and 1; typing doesn't split.
    const std::vector<InputEvent> queue = {
        InputEvent::moved({1, 1}),          InputEvent::pressed(Key::h),       InputEvent::released(Key::h),
        InputEvent::moved({2, 2}),          InputEvent::typed(U'x'),           InputEvent::clicked(0, true),
        InputEvent::wheel({0, 1}),
    };
    const auto pieces = split(queue);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0].size(), 2u);
    EXPECT_EQ(pieces[1].size(), 1u);
    EXPECT_EQ(pieces[2].size(), 3u);
    EXPECT_EQ(pieces[3].size(), 1u);
    // An empty queue still yields one piece, so a frame with no input runs once.
    EXPECT_EQ(split({}).size(), 1u);

    // A press and release queued between two frames still reaches one pass
    // as a press.
    Headless h;
    std::vector<bool> pressed;
    // The press and the release fall into separate passes, so the first pass sees the press and
    // the second sees none.
    h.frames(std::vector<InputEvent>{InputEvent::pressed(Key::f1), InputEvent::released(Key::f1)},
             [&](const FrameKeys& keys) { pressed.push_back(keys.pressed(Key::f1)); });
    EXPECT_EQ(pressed, (std::vector<bool>{true, false}));
}

TEST(GuiWrapped, BreaksOnlyAtSpaces) {
    // A character is one unit wide.
    const auto units = [](std::string_view piece) { return static_cast<float>(piece.size()); };
    struct Case {
        const char* text;
        float width;
        const char* lines;
    };
    const Case cases[] = {
        {"fits on one line", 40.0f, "fits on one line"},
        {"-24.8 LUFS, peak -1.0 dB.", 11.0f, "-24.8 LUFS,\npeak -1.0\ndB."},
        {"a word_far_wider_than_the_line b", 6.0f, "a\nword_far_wider_than_the_line\nb"},
        {"kept\nline feeds stay", 10.0f, "kept\nline feeds\nstay"},
        {"", 5.0f, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(break_at_spaces(c.text, c.width, units), c.lines) << c.text;
}

TEST(GuiWrapped, ANumberTheToolkitWouldCutStaysWhole) {
    Headless h;
    const Current current(h.context());
    ImFont* f = font(Family::proportional, 13.0f);
    const std::string note = "Rendered Song_Brivelle_001.flac in 12 s (1:05.0). Levelled -31.2 LUFS to -24.8 LUFS.";
    const char* begin = note.c_str();
    const char* end = begin + note.size();
    // A width at which the toolkit's own wrap ends the first line inside -24.8.
    float cut = 0.0f;
    // Widths from 100 to 699 are tried in 1-point steps. The first width at which the toolkit's
    // wrap ends the first line at "-24." is taken.
    for (float w = 100.0f; w < 700.0f && cut == 0.0f; w += 1.0f) {
        const std::string_view first(begin, static_cast<std::size_t>(f->CalcWordWrapPositionA(1.0f, begin, end, w) - begin));
        if (first.ends_with("-24.")) cut = w;
    }
    // Without such a width, the comparison below would prove nothing.
    ASSERT_GT(cut, 0.0f);
    // Pieces are measured with the same font and size as the search above, so both wraps see the
    // same widths.
    const std::string lines = break_at_spaces(note, cut, [f](std::string_view piece) {
        return f->CalcTextSizeA(f->FontSize, 1e9f, 0.0f, piece.data(), piece.data() + piece.size()).x;
    });
    // At that width "-24.8 LUFS." must start a new line whole.
    EXPECT_NE(lines.find("\n-24.8 LUFS."), std::string::npos) << lines;
}
