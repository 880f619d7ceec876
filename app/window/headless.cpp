/*
 * Runs toolkit frames without a window or renderer, so tests can drive the window's frames and
 * inspect what was drawn. The constructor gives the context texture hooks that only count and name
 * textures, and turns on recording of where text widgets land. pass brings the scale up to date,
 * feeds one piece of input, then runs NewFrame, the body and Render. frames splits a queue into
 * pieces and runs pass on each. where and box read the positions recorded during the last pass.
 */
#include "app/window/headless.hpp"

#include <string>

namespace corvalune::gui {

Headless::Headless(ImVec2 pixels, const FontFiles& files) : ctx_(ImGui::CreateContext()), size_(pixels) {
    // The context stays current for the whole setup, because prepare and map_keys work on the
    // current context's io.
    const Current current(ctx_);
    Extras& x = extras(ctx_);
    x.textures.make = [this](int, int, std::span<const std::uint8_t>, std::string_view name) {
        names_.emplace_back(name);
        // Ids count up from 1, so no two textures share an id and none is 0.
        return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(++made_));
    };
    x.textures.release = [this](ImTextureID) { ++released_; };
    // The hooks are set before prepare, so any texture it makes through them is counted.
    prepare(ctx_, files);
    x.placed.emplace();
    map_keys(ImGui::GetIO());
}

Headless::~Headless() {
    // Runs before DestroyContext, so that the icon's texture is released through the counting
    // hook.
    release_extras(ctx_);
    ImGui::DestroyContext(ctx_);
}

void Headless::pass(std::span<const InputEvent> piece, const std::function<void(const FrameKeys&)>& body) {
    const Current current(ctx_);
    begin_frame(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    const float scale = pixels_per_point(ctx_);
    // The scale is read only after begin_frame has applied any wanted scale. For example, 1606×308
    // pixels at 2 pixels per point gives 803×154 points.
    io.DisplaySize = ImVec2(size_.x / scale, size_.y / scale);
    io.DeltaTime = 1.0f / 30.0f;
    // No renderer: the atlas texture needs no id, but the toolkit wants one.
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(0xF0)));
    // Clearing here means where and box only ever report the widgets of the latest pass.
    extras(ctx_).placed->clear();
    const FrameKeys keys = feed(io, piece);
    ImGui::NewFrame();
    body(keys);
    ImGui::Render();
}

std::optional<ImVec2> Headless::where(std::string_view text) const {
    const auto found = box(text);
    if (!found) return std::nullopt;
    const auto& [min, max] = *found;
    // The midpoint of the box: a box from (10, 20) to (50, 40) gives (30, 30).
    return ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f);
}

std::optional<std::pair<ImVec2, ImVec2>> Headless::box(std::string_view text) const {
    const auto& record = *extras(ctx_).placed;
    const auto found = record.find(text);
    if (found == record.end()) return std::nullopt;
    return std::pair{found->second[0], found->second[1]};
}

void Headless::frames(std::span<const InputEvent> queued, const std::function<void(const FrameKeys&)>& body) {
    for (const std::vector<InputEvent>& piece : split(queued)) pass(piece, body);
}

}  // namespace corvalune::gui
