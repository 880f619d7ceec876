/*
 * Keeps a per-context Extras record for Dear ImGui in io.UserData: font faces read from disk, the
 * built fonts for each family and size, the pixel scale, the soonest repaint request and the
 * texture hooks. extras() creates the record on first use and registers a shutdown hook that
 * deletes it; release_extras deletes it early. prepare reads the optional faces and builds the
 * font atlas. set_pixels_per_point only records a wanted scale, and begin_frame applies it by
 * rebuilding the atlas. font() returns the built size closest to the one asked for.
 */
#include "app/window/gui.hpp"

#include <epoxy/gl.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <utility>

#include "app/window/embedded.hpp"

// The rasteriser the toolkit uses, for checking face files before it sees them.
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <imstb_truetype.h>

namespace corvalune::gui {
namespace {

// Basic Latin, Latin-1 and Latin Extended-A (names with accents), the general
// punctuation (dashes, quotation marks, bullet, ellipsis), the euro and trade
// mark signs, arrows, the minus sign, the play triangle and the replacement
// character shown for file names that are not valid text.
constexpr std::array<ImWchar, 21> kRanges{
    0x0020, 0x007E, 0x00A0, 0x017F, 0x2010, 0x2027, 0x2030, 0x203A, 0x20AC, 0x20AC,
    0x2122, 0x2122, 0x2190, 0x2193, 0x2212, 0x2212, 0x25B6, 0x25B6, 0xFFFD, 0xFFFD, 0,
};

// The only point sizes built for each family. font() snaps any other request to the nearest of
// them.
constexpr std::array<float, 7> kProportionalSizes{10.0f, 12.0f, 12.5f, 13.0f, 13.5f, 14.0f, 16.0f};
constexpr std::array<float, 3> kMonospaceSizes{12.0f, 13.0f, 13.5f};
constexpr std::array<float, 6> kStrongSizes{13.5f, 14.0f, 16.0f, 17.0f, 20.0f, 28.0f};
// x.fonts is sized by this count and indexed by each family's enum value.
constexpr std::array<Family, 3> kFamilies{Family::proportional, Family::monospace, Family::strong};

// The default font: buttons and labels of the main panel.
constexpr float kDefaultPoints = 13.5f;

// A face file's bytes; empty when it cannot be read or is no font the
// rasteriser takes (the toolkit would stop the program on one).
std::vector<std::uint8_t> read_face(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read error other than reaching the end of the file counts as unreadable.
    if (!in.eof() && in.fail()) return {};
    // Fewer than 12 bytes cannot even hold a font file's offset table.
    if (bytes.size() < 12) return {};
    // Index 0 is the first font, also in a collection; a negative offset means the bytes are no
    // font.
    const int offset = stbtt_GetFontOffsetForIndex(bytes.data(), 0);
    stbtt_fontinfo info;
    if (offset < 0 || stbtt_InitFont(&info, bytes.data(), offset) == 0) return {};
    return bytes;
}

// A face in a chain: its bytes (empty when absent).
using Face = std::span<const std::uint8_t>;

// Lists the faces in fallback order: the first gives each size its glyphs, and later faces are
// merged in for characters the earlier ones lack.
std::vector<Face> chain(const Extras& x, Family family) {
    const Face words(x.words);
    const Face strong(x.strong);
    const Face sans = embedded(Embedded::dejavu_sans);
    const Face mono = embedded(Embedded::dejavu_sans_mono);
    std::vector<Face> faces;
    switch (family) {
        case Family::proportional:
            // An absent words face is dropped below, so this chain then starts at DejaVu Sans.
            faces = {words, sans, mono};
            break;
        case Family::monospace:
            faces = {mono, sans};
            break;
        case Family::strong:
            faces = {strong, words, sans, mono};
            break;
    }
    // Faces that were not read are removed, so no empty buffer reaches the atlas.
    std::erase_if(faces, [](Face f) { return f.empty(); });
    return faces;
}

void build_atlas(Extras& x, float scale) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    // Clearing the atlas invalidates every earlier ImFont pointer, so x.fonts is rebuilt from
    // nothing just below.
    atlas.Clear();
    x.fonts.assign(kFamilies.size(), {});
    for (const Family family : kFamilies) {
        const std::vector<Face> faces = chain(x, family);
        for (const float points : font_sizes(family)) {
            ImFont* font = nullptr;
            for (std::size_t i = 0; i < faces.size(); ++i) {
                ImFontConfig config;
                // The atlas does not free these bytes. They stay owned by x.words, x.strong or the
                // embedded data, and must outlive the atlas built from them.
                config.FontDataOwnedByAtlas = false;
                // The first face starts a new font; each later one merges into it.
                config.MergeMode = i > 0;
                // Glyphs are drawn at whole pixels of their own size: no
                // oversampling needed.
                config.OversampleH = 1;
                config.OversampleV = 1;
                config.PixelSnapH = true;
                void* data = const_cast<std::uint8_t*>(faces[i].data());
                // Built at the size in pixels: 13.5 points at scale 2 gives a 27-pixel font.
                ImFont* added = atlas.AddFontFromMemoryTTF(data, static_cast<int>(faces[i].size()), points * scale,
                                                           &config, kRanges.data());
                // A merged face returns the same font, so only the first call's result is kept.
                if (i == 0) font = added;
            }
            x.fonts[static_cast<std::size_t>(family)].push_back(font);
        }
    }
    atlas.Build();
    ImGuiIO& io = ImGui::GetIO();
    // Shrinks the 27-pixel font back to 13.5 in layout, so the layout stays in points, while the
    // framebuffer scale lets the renderer draw at full resolution.
    io.FontGlobalScale = 1.0f / scale;
    io.DisplayFramebufferScale = ImVec2(scale, scale);
    // 13.5 is among the proportional sizes, so the default font is that exact size.
    io.FontDefault = font(Family::proportional, kDefaultPoints);
    x.pixels_per_point = scale;
    // Bumped on every rebuild, so holders of the old atlas texture can tell it changed.
    ++x.atlas_generation;
}

void forget_extras(ImGuiContext* ctx, ImGuiContextHook*) {
    ImGuiIO& io = ctx->IO;
    // Deleting null does nothing, so running the shutdown hook after release_extras is harmless.
    delete static_cast<Extras*>(io.UserData);
    io.UserData = nullptr;
}

ImTextureID gl_make(int width, int height, std::span<const std::uint8_t> rgba, std::string_view name) {
    GLint bound = 0;
    // The texture already bound is saved and bound again at the end, so the caller's binding is
    // unchanged.
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Rows of the RGBA data are read tightly packed, with no padding.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    // Mipmaps are needed by the mipmapped minifying filter set above.
    glGenerateMipmap(GL_TEXTURE_2D);
    // The debug label is set only where the debug extension or GL 4.3 provides glObjectLabel.
    if (epoxy_has_gl_extension("GL_KHR_debug") || epoxy_gl_version() >= 43) {
        glObjectLabel(GL_TEXTURE, texture, static_cast<GLsizei>(name.size()), name.data());
    }
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    // The GL texture name itself travels as the toolkit's texture id.
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture));
}

void gl_release(ImTextureID id) {
    const auto texture = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(id));
    glDeleteTextures(1, &texture);
}

}  // namespace

Extras::~Extras() {
    // The icon texture is released only if one was made and a release hook is set.
    if (icon && textures.release) textures.release(*icon);
}

ImVec4 rgb_vec(std::uint32_t hex) {
    return ImGui::ColorConvertU32ToFloat4(rgb(hex));
}

std::span<const ImWchar> glyph_ranges() {
    return kRanges;
}

std::span<const float> font_sizes(Family family) {
    switch (family) {
        case Family::monospace:
            return kMonospaceSizes;
        case Family::strong:
            return kStrongSizes;
        case Family::proportional:
            break;
    }
    return kProportionalSizes;
}

Textures gl_textures() {
    return {gl_make, gl_release};
}

Extras& extras(ImGuiContext* ctx) {
    ImGuiIO& io = ctx->IO;
    // The shutdown hook is added only when the record is created, since UserData is set right
    // after.
    if (io.UserData == nullptr) {
        auto* x = new Extras;
        x->textures = gl_textures();
        io.UserData = x;
        ImGuiContextHook hook;
        hook.Type = ImGuiContextHookType_Shutdown;
        hook.Callback = forget_extras;
        ImGui::AddContextHook(ctx, &hook);
    }
    return *static_cast<Extras*>(io.UserData);
}

void release_extras(ImGuiContext* ctx) {
    forget_extras(ctx, nullptr);
}

void prepare(ImGuiContext* ctx, const FontFiles& files) {
    const Current current(ctx);
    Extras& x = extras(ctx);
    // A face that fails to read is left empty, and chain() then skips it.
    x.words = read_face(files.words);
    x.strong = read_face(files.strong);
    // Built at the current scale; a later change goes through set_pixels_per_point and
    // begin_frame.
    build_atlas(x, x.pixels_per_point);

    ImGuiIO& io = ImGui::GetIO();
    // A plug-in must never drop files into its host's folder.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // The window sets its own zoom from its size.
    io.FontAllowUserScaling = false;
    ImGui::StyleColorsDark();
}

float pixels_per_point(ImGuiContext* ctx) {
    return extras(ctx).pixels_per_point;
}

void set_pixels_per_point(ImGuiContext* ctx, float scale) {
    // Only recorded here. The atlas is rebuilt at the next begin_frame, not in the middle of a
    // frame.
    extras(ctx).wanted_scale = scale;
}

// Returns true only when the atlas was rebuilt at a new scale.
bool begin_frame(ImGuiContext* ctx) {
    Extras& x = extras(ctx);
    if (!x.wanted_scale) return false;
    const float wanted = *x.wanted_scale;
    x.wanted_scale.reset();
    // The request is consumed in every case. An equal, infinite, NaN, zero or negative scale
    // changes nothing.
    if (wanted == x.pixels_per_point || !std::isfinite(wanted) || wanted <= 0.0f) return false;
    const Current current(ctx);
    build_atlas(x, wanted);
    return true;
}

void request_repaint(ImGuiContext* ctx, double seconds) {
    std::optional<double>& r = extras(ctx).repaint_after;
    // The soonest request wins: asking for 0.5 and then 0.2 keeps 0.2, and asking for 0.2 and then
    // 0.5 also keeps 0.2.
    if (!r || seconds < *r) r = seconds;
}

std::optional<double> take_repaint(ImGuiContext* ctx) {
    // Hands over the request and clears it, so each request is taken once.
    return std::exchange(extras(ctx).repaint_after, std::nullopt);
}

ImFont* font(Family family, float points) {
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    const Extras& x = extras(ctx);
    const auto index = static_cast<std::size_t>(family);
    // Before the atlas is built for this family, the current font is returned.
    if (index >= x.fonts.size() || x.fonts[index].empty()) return ImGui::GetFont();
    const std::span<const float> sizes = font_sizes(family);
    std::size_t best = 0;
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        // A strict comparison keeps the smaller size on a tie: 12.25 proportional points picks
        // 12.0 over 12.5.
        if (std::fabs(sizes[i] - points) < std::fabs(sizes[best] - points)) best = i;
    }
    return x.fonts[index][best];
}

}  // namespace corvalune::gui
