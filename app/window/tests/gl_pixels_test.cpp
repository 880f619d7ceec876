// The window's drawing through OpenGL on a virtual X display with Mesa: the
// icon's texture as the renderer draws it, an action button's fill, and the
// font atlas uploaded again after a scale change.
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
#include "app/window/widgets.hpp"

using namespace corvalune;
using namespace corvalune::gui;

// Mesa's driver keeps a few small blocks to the end and is unloaded before
// the leak check runs, so the checker can neither name nor suppress them.
// What is allocated while a GL context lives here is left out of the leak
// check (the headless tests check the window's own allocations); every other
// sanitizer check stays on. Weak: present only in sanitizer builds.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 200;

class GlPixels : public corvalune::testing::VirtualDisplay {
protected:
    std::string screen() const override { return "640x480x24"; }

    void SetUp() override {
        VirtualDisplay::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (__lsan_disable != nullptr) {
            __lsan_disable();
            leaks_hidden_ = true;
        }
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
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth * 2, kHeight * 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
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
        if (leaks_hidden_) __lsan_enable();
        VirtualDisplay::TearDown();
    }

    // One frame of the body in a window at the top left, drawn at the
    // current scale into the target; answers the pixels, rows from the top.
    std::vector<std::uint8_t> draw(const std::function<void()>& body) {
        if (begin_frame(ctx_)) {
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            ImGui_ImplOpenGL3_CreateFontsTexture();
        }
        const float scale = pixels_per_point(ctx_);
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(kWidth, kHeight);
        io.DeltaTime = 1.0f / 30.0f;
        ImGui_ImplOpenGL3_NewFrame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(kWidth, kHeight));
        ImGui::Begin("pixels", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        body();
        ImGui::End();
        ImGui::Render();
        const int w = static_cast<int>(kWidth * scale);
        const int h = static_cast<int>(kHeight * scale);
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
    bool leaks_hidden_ = false;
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
