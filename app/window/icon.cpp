/*
 * Decodes the embedded PNG icon into RGBA pixels and turns it into a texture of the context. The
 * texture is made on the first call through the context's texture hooks and cached in its extras.
 */
#include "app/window/icon.hpp"

#include <png.h>

#include <cstring>

#include "app/window/embedded.hpp"
#include "app/window/gui.hpp"

namespace corvalune::gui {

Rgba decode_icon(std::span<const std::uint8_t> png) {
    png_image image;
    // The simplified libpng API needs a zeroed image with its version set before reading.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, png.data(), png.size()) != 0) {
        // Setting the format after the header is read makes libpng convert any source format to
        // 8-bit RGBA.
        image.format = PNG_FORMAT_RGBA;
        Rgba out{static_cast<int>(image.width), static_cast<int>(image.height), {}};
        // With row stride 0, PNG_IMAGE_SIZE is width × height × 4 bytes for RGBA.
        out.pixels.resize(PNG_IMAGE_SIZE(image));
        if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) != 0) return out;
    }
    png_image_free(&image);
    // A picture that fails to decode gives a single transparent pixel.
    return Rgba{1, 1, std::vector<std::uint8_t>(4, 0)};
}

ImTextureID icon(ImGuiContext* ctx) {
    Extras& x = extras(ctx);
    if (!x.icon) {
        const Rgba picture = decode_icon(embedded(Embedded::icon));
        x.icon = x.textures.make(picture.width, picture.height, picture.pixels, "Corvalune icon");
    }
    return *x.icon;
}

}  // namespace corvalune::gui
