#pragma once
// A toolkit context with the window's fonts and no window: frames run and
// produce draw lists, textures are counted instead of made. Tests drive the
// window with it; pixel checks need a real GL context instead.
#include <imgui.h>

#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <span>
#include <vector>

#include "app/window/gui.hpp"
#include "app/window/input.hpp"

namespace corvalune::gui {

class Headless {
public:
    // A window of the given size in pixels, at 1 pixel per point to begin with.
    explicit Headless(ImVec2 pixels = ImVec2(1606.0f, 308.0f), const FontFiles& files = {});
    ~Headless();
    Headless(const Headless&) = delete;
    Headless& operator=(const Headless&) = delete;

    ImGuiContext* context() const { return ctx_; }

    // The window's size in pixels; in points it is that over the scale.
    void resize(ImVec2 pixels) { size_ = pixels; }

    // One toolkit pass over a piece of input: the scale is applied (and the
    // size in points follows it), the piece fed, then NewFrame, the body with the piece's keys, Render.
    void pass(std::span<const InputEvent> piece, const std::function<void(const FrameKeys&)>& body);

    // Splits a queue and runs one pass per piece.
    void frames(std::span<const InputEvent> queued, const std::function<void(const FrameKeys&)>& body);

    // The middle of the text widget drawn last with this text in the last
    // pass; none when no such widget was drawn.
    std::optional<ImVec2> where(std::string_view text) const;
    // Its box (top left, bottom right), likewise.
    std::optional<std::pair<ImVec2, ImVec2>> box(std::string_view text) const;

    int textures_made() const { return made_; }
    int textures_released() const { return released_; }
    std::vector<std::string> texture_names() const { return names_; }

private:
    ImGuiContext* ctx_;
    ImVec2 size_;
    int made_ = 0;
    int released_ = 0;
    std::vector<std::string> names_;
};

}  // namespace corvalune::gui
