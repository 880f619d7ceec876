#pragma once
// The window's shared look: the palette, the font families with their sizes
// in points, the per-context state the window keeps beside the toolkit's own
// (scale, fonts, textures), and the preparation of a new context.
//
// The toolkit works in points here: io.DisplaySize is the window's size in
// points, io.DisplayFramebufferScale the pixels per point, and the fonts are
// rasterised at their size in pixels with io.FontGlobalScale = 1 / scale, so
// that text stays sharp at every zoom while layouts keep to points.
#include <imgui.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::gui {

// An opaque colour written 0xRRGGBB.
constexpr ImU32 rgb(std::uint32_t hex) {
    return IM_COL32((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF, 0xFF);
}
ImVec4 rgb_vec(std::uint32_t hex);

// The window's palette.
namespace colour {
inline constexpr std::uint32_t panel = 0x101216;
inline constexpr std::uint32_t header = 0x1E222C;
inline constexpr std::uint32_t text = 0xD6DAE2;
inline constexpr std::uint32_t muted = 0x7E8694;
inline constexpr std::uint32_t button = 0x323C50;
inline constexpr std::uint32_t chosen = 0x465470;
inline constexpr std::uint32_t confirm = 0x1E5C32;
inline constexpr std::uint32_t status = 0xEBC832;
inline constexpr std::uint32_t track = 0x171A20;
inline constexpr std::uint32_t lit = 0xC33200;
inline constexpr std::uint32_t level = 0x3CD25A;
inline constexpr std::uint32_t popup = 0x171A20;
inline constexpr std::uint32_t popup_border = 0x3C8CF0;
inline constexpr std::uint32_t link = 0x5AAAFF;
}  // namespace colour

enum class Family : std::uint8_t {
    proportional,  // "words", DejaVu Sans, "mono"
    monospace,     // "mono", DejaVu Sans
    strong,        // "strong", then the proportional chain
};

// Where the two system faces are read from: Open Sans Regular ("words") and
// Semibold ("strong"). A file that cannot be read leaves its face out.
struct FontFiles {
    std::filesystem::path words = "/usr/share/fonts/truetype/open-sans/OpenSans-Regular.ttf";
    std::filesystem::path strong = "/usr/share/fonts/truetype/open-sans/OpenSans-Semibold.ttf";
};

// Every character the window's texts use, as the toolkit's range list (pairs
// of first and last code point, ended by 0). Every family has a glyph for
// each of them.
std::span<const ImWchar> glyph_ranges();

// The sizes, in points, built for a family.
std::span<const float> font_sizes(Family family);

// Hands textures to the renderer: make gets unmultiplied RGBA pixels and a
// name and answers the texture id; release frees one. The default makes
// OpenGL textures in the current GL context.
struct Textures {
    std::function<ImTextureID(int width, int height, std::span<const std::uint8_t> rgba, std::string_view name)> make;
    std::function<void(ImTextureID)> release;
};
Textures gl_textures();

// What the window keeps per context; lives as long as the context.
struct Extras {
    Extras() = default;
    Extras(const Extras&) = delete;
    Extras& operator=(const Extras&) = delete;
    // Releases the icon's texture.
    ~Extras();

    float pixels_per_point = 1.0f;
    std::optional<float> wanted_scale;  // applied by begin_frame
    // Raised by every rebuild of the font atlas: the renderer uploads the
    // font texture again when it changes.
    std::uint32_t atlas_generation = 0;
    // The font data the atlas reads from; kept alive here.
    std::vector<std::uint8_t> words;
    std::vector<std::uint8_t> strong;
    // Fonts of the atlas by family and size in points, in font_sizes order.
    std::vector<std::vector<ImFont*>> fonts;
    Textures textures;
    std::optional<ImTextureID> icon;
    // The soonest repaint asked for since the caller last took it, seconds.
    std::optional<double> repaint_after;
    // Where the text widgets (act, button_in, click_text, link) were drawn,
    // by their text (the last one drawn wins), kept only when asked for: the
    // headless window asks, so that tests can click them.
    std::optional<std::map<std::string, std::array<ImVec2, 2>, std::less<>>> placed;
};

// The context's extras, made on first use. They go with the context when it
// has run a frame; release_extras, called before destroying the context,
// lets them go in every case (the icon's texture in the GL context current
// then).
Extras& extras(ImGuiContext* ctx);
void release_extras(ImGuiContext* ctx);

// Installs the window's fonts (the atlas at the current scale), the dark
// theme, no ini or log file, no zooming by the user. Unreadable system faces
// are left out.
void prepare(ImGuiContext* ctx, const FontFiles& files = {});

// Pixels per point: asking for another scale takes effect at the next
// begin_frame, which rebuilds the font atlas for it.
float pixels_per_point(ImGuiContext* ctx);
void set_pixels_per_point(ImGuiContext* ctx, float scale);

// Before the toolkit's NewFrame: applies a wanted scale (atlas rebuilt,
// framebuffer scale and font scale set). Answers whether the atlas changed.
bool begin_frame(ImGuiContext* ctx);

// Asks for the next frame within a delay (the soonest ask counts); the caller
// that schedules frames takes the ask, which clears it.
void request_repaint(ImGuiContext* ctx, double seconds);
std::optional<double> take_repaint(ImGuiContext* ctx);

// The font of a family at a size in points (the nearest size built), of the
// current context.
ImFont* font(Family family, float points);

// Makes a context current for a scope and restores the previous one.
class Current {
public:
    explicit Current(ImGuiContext* ctx) : previous_(ImGui::GetCurrentContext()) { ImGui::SetCurrentContext(ctx); }
    ~Current() { ImGui::SetCurrentContext(previous_); }
    Current(const Current&) = delete;
    Current& operator=(const Current&) = delete;

private:
    ImGuiContext* previous_;
};

// Pushes a font for a scope.
class WithFont {
public:
    WithFont(Family family, float points) { ImGui::PushFont(font(family, points)); }
    ~WithFont() { ImGui::PopFont(); }
    WithFont(const WithFont&) = delete;
    WithFont& operator=(const WithFont&) = delete;
};

}  // namespace corvalune::gui
