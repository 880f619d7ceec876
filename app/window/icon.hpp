#pragma once
// The window icon as a texture of the context: decoded from the PNG built
// into the program on the first call, the same texture afterwards, released
// with the context.
#include <imgui.h>

#include <cstdint>
#include <span>
#include <vector>

namespace corvalune::gui {

// Unmultiplied 8-bit RGBA pixels, rows top to bottom.
struct Rgba {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// A PNG's pixels as 8-bit RGBA whatever its own format; a picture that does
// not decode gives one transparent pixel.
Rgba decode_icon(std::span<const std::uint8_t> png);

// The texture "Corvalune icon" of the context, drawn with texture
// coordinates (0, 0)-(1, 1).
ImTextureID icon(ImGuiContext* ctx);

}  // namespace corvalune::gui
