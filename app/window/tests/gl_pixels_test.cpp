// The window's drawing through OpenGL on a virtual X display with Mesa: the
// icon's texture as the renderer draws it, an action button's fill, the font
// atlas uploaded again after a scale change, and the main panel: its header,
// a level meter after a loud note and a key lit by a note.
#include <gtest/gtest.h>

#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <cstdint>
#include <vector>

#include "app/desktop/tests/virtual_display.hpp"
#include "app/window/embedded.hpp"
#include "app/window/gui.hpp"
#include "app/window/icon.hpp"
#include "app/window/lite.hpp"
#include "app/window/panel.hpp"
#include "app/window/widgets.hpp"

using namespace corvalune;
using namespace corvalune::gui;

// Mesa's driver keeps a few small blocks to the end and is unloaded before
// the leak check runs, so the checker can neither name nor suppress them.
// What is allocated while a GL context lives here is left out of the leak
// check (the headless tests check the window's own allocations); every other
// sanitizer check stays on. Weak: present only in sanitizer builds.

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 200;
// The target holds the design size at scale 1 and the small window at 2.
constexpr int kTargetWidth = 1606;
constexpr int kTargetHeight = 400;

class GlPixels : public corvalune::testing::VirtualDisplay {
protected:
    std::string screen() const override { return "640x480x24"; }

    void SetUp() override {
        VirtualDisplay::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        hide_leaks();
        ASSERT_TRUE(glfwInit()) << "GLFW found no display";
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        window_ = glfwCreateWindow(kWidth, kHeight, "window test", nullptr, nullptr);
        ASSERT_NE(window_, nullptr) << "no OpenGL 3.3 context";
        glfwMakeContextCurrent(window_);
        // Drawn into a texture of our own: an unmapped window's pixels are undefined.
        glGenTextures(1, &target_);
        glBindTexture(GL_TEXTURE_2D, target_);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kTargetWidth, kTargetHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glGenFramebuffers(1, &framebuffer_);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_, 0);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));

        ctx_ = ImGui::CreateContext();
        ImGui::SetCurrentContext(ctx_);
        prepare(ctx_);
        ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 330"));
    }

    void TearDown() override {
        if (ctx_ != nullptr) {
            ImGui_ImplOpenGL3_Shutdown();
            release_extras(ctx_);
            ImGui::DestroyContext(ctx_);
        }
        if (window_ != nullptr) {
            glDeleteFramebuffers(1, &framebuffer_);
            glDeleteTextures(1, &target_);
            glfwDestroyWindow(window_);
        }
        glfwTerminate();
        VirtualDisplay::TearDown();
    }

    // One frame of the body in a window at the top left, drawn at the
    // current scale into the target; answers the pixels, rows from the top.
    std::vector<std::uint8_t> draw(const std::function<void()>& body) {
        return frame(ImVec2(kWidth, kHeight), [&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(kWidth, kHeight));
            ImGui::Begin("pixels", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            body();
            ImGui::End();
        });
    }

    // One frame of a body that makes its own windows, on a display of the
    // given size in points.
    std::vector<std::uint8_t> frame(ImVec2 points, const std::function<void()>& body) {
        if (begin_frame(ctx_)) {
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            ImGui_ImplOpenGL3_CreateFontsTexture();
        }
        const float scale = pixels_per_point(ctx_);
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = points;
        io.DeltaTime = 1.0f / 30.0f;
        ImGui_ImplOpenGL3_NewFrame();
        ImGui::NewFrame();
        body();
        ImGui::Render();
        const int w = static_cast<int>(points.x * scale);
        const int h = static_cast<int>(points.y * scale);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        glViewport(0, 0, w, h);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        // GL's rows run bottom up.
        std::vector<std::uint8_t> flipped(pixels.size());
        for (int y = 0; y < h; ++y)
            std::copy_n(&pixels[static_cast<std::size_t>(h - 1 - y) * w * 4], w * 4, &flipped[static_cast<std::size_t>(y) * w * 4]);
        width_ = w;
        return flipped;
    }

    std::array<int, 3> at(const std::vector<std::uint8_t>& p, int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 4;
        return {p[i], p[i + 1], p[i + 2]};
    }

    GLFWwindow* window_ = nullptr;
    GLuint framebuffer_ = 0;
    GLuint target_ = 0;
    ImGuiContext* ctx_ = nullptr;
    int width_ = 0;
};

bool near(std::array<int, 3> got, std::uint32_t hex, int tolerance) {
    const std::array<int, 3> want = {int(hex >> 16) & 0xFF, int(hex >> 8) & 0xFF, int(hex) & 0xFF};
    for (int c = 0; c < 3; ++c)
        if (std::abs(got[c] - want[c]) > tolerance) return false;
    return true;
}

}  // namespace

TEST_F(GlPixels, TheIconAndAButtonAreDrawnAsTheyAre) {
    ImVec2 button_min, button_max;
    const auto frame = draw([&] {
        ImGui::SetCursorScreenPos(ImVec2(8, 8));
        ImGui::Image(icon(ctx_), ImVec2(128, 128));
        ImGui::SetCursorScreenPos(ImVec2(200, 20));
        const Response r = act("Make", colour::confirm);
        button_min = r.min;
        button_max = r.max;
    });
    // The icon: the tile's dark colour near its left edge, a white key in it,
    // the rim's blue at the edge's middle.
    EXPECT_TRUE(near(at(frame, 8 + 12, 8 + 64), 0x1E222C, 6)) << at(frame, 20, 72)[0];
    EXPECT_TRUE(near(at(frame, 8 + 24, 8 + 90), 0xD6DAE2, 8));
    EXPECT_TRUE(near(at(frame, 8 + 5, 8 + 64), 0x3C8CF0, 12));
    // The button: its fill beside the text.
    EXPECT_TRUE(near(at(frame, static_cast<int>(button_min.x) + 4, static_cast<int>(button_min.y) + 13), colour::confirm, 2));
    EXPECT_EQ(button_max.y - button_min.y, 26.0f);
}

TEST_F(GlPixels, AfterAScaleChangeTheTextIsDrawnAtTheNewSize) {
    // The width in pixels of the text drawn on the button.
    const auto lit_in = [&](const std::vector<std::uint8_t>& p, ImVec2 min, ImVec2 max, float scale) {
        int first = 1 << 30, last = -1;
        for (int y = int(min.y * scale); y < int(max.y * scale); ++y) {
            for (int x = int(min.x * scale); x < int(max.x * scale); ++x) {
                if (at(p, x, y)[0] <= 128) continue;
                first = std::min(first, x);
                last = std::max(last, x);
            }
        }
        return last - first;
    };
    ImVec2 min, max;
    const auto body = [&] {
        ImGui::SetCursorScreenPos(ImVec2(10, 10));
        const Response r = act("Concert Hall", colour::button);
        min = r.min;
        max = r.max;
    };
    draw(body);
    const int at_one = lit_in(draw(body), min, max, 1.0f);
    set_pixels_per_point(ctx_, 2.0f);
    draw(body);
    const int at_two = lit_in(draw(body), min, max, 2.0f);
    EXPECT_GT(at_one, 40);
    // The text is rasterised anew at twice the size: twice as wide, within
    // what snapping each advance to whole pixels moves.
    EXPECT_NEAR(at_two, 2 * at_one, 8);
}

namespace {

// Renders host blocks of the player's host side for the given frames.
void render(live::HostRender& host, int frames) {
    std::vector<float> left(512), right(512);
    for (int done = 0; done < frames; done += 512) host.render(left, right);
}

}  // namespace

TEST_F(GlPixels, TheMainPanelShowsItsHeaderALoudNoteAndItsKey) {
    auto made = live::Lite::make(44100, {}, app::Quality::Draft);
    ASSERT_TRUE(made) << made.error();
    live::Lite& lite = **made;
    std::unique_ptr<live::HostRender> host = lite.player().take_host();
    ASSERT_NE(host, nullptr);
    const ImVec2 design(live::kDesignWidth, live::kDesignHeight);
    const auto panel = [&] { lite.frame(ctx_, FrameKeys{}); };

    frame(design, panel);
    auto pixels = frame(design, panel);
    // The header band, beside the title; the panel under it; a volume button.
    EXPECT_TRUE(near(at(pixels, 300, 6), colour::header, 1));
    EXPECT_TRUE(near(at(pixels, 300, 50), colour::panel, 1));
    EXPECT_TRUE(near(at(pixels, 14, 136), colour::button, 2));
    // Silent meters: the track alone; C4 unlit.
    const int meter_y = 140;
    EXPECT_TRUE(near(at(pixels, 330, meter_y), colour::track, 1));
    const int c4 = static_cast<int>(12.0f + 23.5f * 28.0f);
    EXPECT_TRUE(near(at(pixels, c4, 250), 0xE8E8E8, 1));

    // A loud C4 from the host.
    host->event(0, 0, stream::EventKind::note_on(60, 127));
    render(*host, 8820);
    pixels = frame(design, panel);
    const live::MeterBar bar = live::meter_bar(lite.meters[0]);
    ASSERT_GT(bar.fraction, 0.5f) << lite.meters[0];
    const float left = 324.0f;
    const float width = 1606.0f - 12.0f - left;
    EXPECT_TRUE(near(at(pixels, static_cast<int>(left + 4.0f), meter_y), bar.fill, 2));
    EXPECT_TRUE(near(at(pixels, static_cast<int>(left + bar.fraction * width * 0.5f), meter_y), bar.fill, 2));
    if (bar.fraction < 0.99f) {
        EXPECT_TRUE(near(at(pixels, static_cast<int>(left + bar.fraction * width + 6.0f), meter_y), colour::track, 1));
    }
    // The key is lit; its neighbour is not.
    EXPECT_TRUE(near(at(pixels, c4, 250), colour::lit, 1));
    EXPECT_TRUE(near(at(pixels, c4 + 28, 250), 0xE8E8E8, 1));
}
