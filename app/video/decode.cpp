#include "app/video/decode.hpp"

#include <libexif/exif-data.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>

namespace corvalune::video::decode {

namespace {

// The turn of an EXIF orientation, read from an APP1 segment or a PNG eXIf
// chunk that starts with the "Exif\0\0" header. A missing or malformed tag
// means upright.
std::uint8_t orientation_of(std::span<const std::uint8_t> exif) {
    if (exif.size() > 0xFFFFFFFFu) return 0;
    ExifData* data = exif_data_new();
    if (data == nullptr) return 0;
    // Read the block as it stands: the option would add "missing" tags.
    exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data, exif.data(), static_cast<unsigned int>(exif.size()));
    std::uint8_t turn = 0;
    if (ExifContent* ifd0 = data->ifd[EXIF_IFD_0]) {
        const ExifEntry* e = exif_content_get_entry(ifd0, EXIF_TAG_ORIENTATION);
        if (e != nullptr && e->format == EXIF_FORMAT_SHORT && e->components >= 1 && e->data != nullptr &&
            e->size >= 2) {
            turn = transform_of(exif_get_short(e->data, exif_data_get_byte_order(data)));
        }
    }
    exif_data_unref(data);
    return turn;
}

constexpr std::uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};

// The JPEG's first APP1 segment with an EXIF header, found by walking the
// marker segments that come before the image data.
std::span<const std::uint8_t> jpeg_exif(std::span<const std::uint8_t> b) {
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return {};
    std::size_t pos = 2;
    while (pos + 4 <= b.size()) {
        if (b[pos] != 0xFF) return {};
        const std::uint8_t marker = b[pos + 1];
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;  // markers without a length
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) return {};  // image data or end: no EXIF before it
        const std::size_t length = static_cast<std::size_t>(b[pos + 2]) << 8 | b[pos + 3];
        if (length < 2 || length > b.size() - pos - 2) return {};
        const std::span<const std::uint8_t> segment = b.subspan(pos + 4, length - 2);
        if (marker == 0xE1 && segment.size() >= sizeof kExifHeader &&
            std::memcmp(segment.data(), kExifHeader, sizeof kExifHeader) == 0) {
            return segment;
        }
        pos += 2 + length;
    }
    return {};
}

std::uint32_t big_endian(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// What the PNG's chunk list holds besides the image header: the payload of
// its first eXIf chunk (a TIFF block without the EXIF header), the number of
// compressed image bytes, and whether every chunk is whole.
struct PngChunks {
    std::span<const std::uint8_t> exif;
    std::uint64_t image_bytes = 0;
    bool whole = true;
};

PngChunks png_chunks(std::span<const std::uint8_t> b) {
    PngChunks out;
    std::size_t pos = 8;  // the signature
    while (pos < b.size()) {
        if (b.size() - pos < 12) {
            out.whole = false;
            break;
        }
        const std::size_t length = big_endian(&b[pos]);
        if (length > b.size() - pos - 12) {
            out.whole = false;
            break;
        }
        const std::uint8_t* type = &b[pos + 4];
        if (std::memcmp(type, "eXIf", 4) == 0 && out.exif.empty()) out.exif = b.subspan(pos + 8, length);
        if (std::memcmp(type, "IDAT", 4) == 0) out.image_bytes += length;
        if (std::memcmp(type, "IEND", 4) == 0) break;
        pos += 12 + length;
    }
    return out;
}

// Deflate turns one bit into at most 258 bytes (a longest match in two
// one-bit codes), so compressed data can hold at most 1032 times its size.
// A PNG whose image data is too short for the pixels it claims lies about its
// size: refused before its pixels are allocated.
bool png_data_can_hold(std::span<const std::uint8_t> b, std::uint32_t width, std::uint32_t height) {
    const std::uint8_t depth = b[24];
    const std::uint8_t colour = b[25];
    const unsigned channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
    const std::uint64_t row = 1 + (static_cast<std::uint64_t>(width) * depth * channels + 7) / 8;
    const std::uint64_t raw = row * height;
    return raw <= png_chunks(b).image_bytes * 1032 + 1032;
}

// A chunk that claims more bytes than the file has left means a truncated
// file; refused before libpng allocates what the claim asks for.
bool png_whole(std::span<const std::uint8_t> b) {
    return png_chunks(b).whole;
}

struct TjClose {
    void operator()(void* h) const { tjDestroy(h); }
};
using Tj = std::unique_ptr<void, TjClose>;

// A decompressor opened on a JPEG, with the size and colour space its header gives.
struct Jpeg {
    Tj tj;
    int width = 0;
    int height = 0;
    int colours = 0;
};

Fault jpeg_open(std::span<const std::uint8_t> bytes, Jpeg& j) {
    if (bytes.empty() || bytes.size() > 0xFFFFFFFFu) return Fault::unreadable;
    j.tj.reset(tjInitDecompress());
    if (!j.tj) return Fault::unreadable;
    int subsampling = 0;
    if (tjDecompressHeader3(j.tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), &j.width, &j.height,
                            &subsampling, &j.colours) != 0) {
        return Fault::unreadable;
    }
    return check_size(j.width < 0 ? 0 : static_cast<std::uint64_t>(j.width),
                      j.height < 0 ? 0 : static_cast<std::uint64_t>(j.height));
}

Fault jpeg_pixels(std::span<const std::uint8_t> bytes, std::uint32_t want_w, std::uint32_t want_h, Rgba& out) {
    Jpeg j;
    if (const Fault f = jpeg_open(bytes, j); f != Fault::none) return f;
    const int width = j.width;
    const int height = j.height;

    // The smallest reduction of at most 1 that still covers the wanted size.
    int scaled_w = width;
    int scaled_h = height;
    int count = 0;
    if (const tjscalingfactor* factors = tjGetScalingFactors(&count)) {
        for (int i = 0; i < count; ++i) {
            const tjscalingfactor f = factors[i];
            if (f.num <= 0 || f.denom <= 0 || f.num > f.denom) continue;
            const int w = TJSCALED(width, f);
            const int h = TJSCALED(height, f);
            if (static_cast<std::uint32_t>(w) >= want_w && static_cast<std::uint32_t>(h) >= want_h &&
                static_cast<std::int64_t>(w) * h < static_cast<std::int64_t>(scaled_w) * scaled_h) {
                scaled_w = w;
                scaled_h = h;
            }
        }
    }

    const bool cmyk = j.colours == TJCS_CMYK || j.colours == TJCS_YCCK;
    const std::size_t n = static_cast<std::size_t>(scaled_w) * static_cast<std::size_t>(scaled_h);
    out.width = static_cast<std::uint32_t>(scaled_w);
    out.height = static_cast<std::uint32_t>(scaled_h);
    out.pixels.assign(n * 4, 0);
    // Warnings (a truncated file, corrupt entropy data) are refusals: the
    // decoder would fill what is missing with grey.
    const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
    if (tjDecompress2(j.tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), out.pixels.data(),
                      scaled_w, scaled_w * 4, scaled_h, cmyk ? TJPF_CMYK : TJPF_RGBA, flags) != 0) {
        out = {};
        return Fault::unreadable;
    }
    if (cmyk) {
        // Four-colour JPEGs come from print tools, which store the inks
        // inverted (Adobe's convention): 255 is no ink.
        std::uint8_t* p = out.pixels.data();
        for (std::size_t i = 0; i < n; ++i, p += 4) {
            const unsigned k = p[3];
            p[0] = static_cast<std::uint8_t>((p[0] * k + 127) / 255);
            p[1] = static_cast<std::uint8_t>((p[1] * k + 127) / 255);
            p[2] = static_cast<std::uint8_t>((p[2] * k + 127) / 255);
            p[3] = 255;
        }
    }
    return Fault::none;
}

// libpng's simplified reader keeps its own error handling inside the library,
// so no long jump crosses our frames; png_image_free is safe to repeat.
struct PngImage {
    png_image image{};
    PngImage() { image.version = PNG_IMAGE_VERSION; }
    ~PngImage() { png_image_free(&image); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;
};

Fault png_begin(std::span<const std::uint8_t> bytes, PngImage& png) {
    if (bytes.size() < 8 || !png_whole(bytes)) return Fault::unreadable;
    if (png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size()) == 0) return Fault::unreadable;
    if (const Fault f = check_size(png.image.width, png.image.height); f != Fault::none) return f;
    // The header has been read, so its 33 bytes are there.
    if (!png_data_can_hold(bytes, png.image.width, png.image.height)) return Fault::unreadable;
    return Fault::none;
}

Fault png_pixels(std::span<const std::uint8_t> bytes, Rgba& out) {
    PngImage png;
    if (const Fault f = png_begin(bytes, png); f != Fault::none) return f;
    png.image.format = PNG_FORMAT_RGBA;
    out.width = png.image.width;
    out.height = png.image.height;
    out.pixels.assign(PNG_IMAGE_SIZE(png.image), 0);
    if (png_image_finish_read(&png.image, nullptr, out.pixels.data(), 0, nullptr) == 0) {
        out = {};
        return Fault::unreadable;
    }
    return Fault::none;
}

}  // namespace

Fault check_size(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return Fault::unreadable;
    if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) return Fault::too_large;
    return Fault::none;
}

std::uint8_t transform_of(unsigned exif_orientation) {
    switch (exif_orientation) {
        case 2: return 8;
        case 3: return 2;
        case 4: return 16;
        case 5: return 11;
        case 6: return 1;
        case 7: return 9;
        case 8: return 3;
        default: return 0;
    }
}

Fault header(std::span<const std::uint8_t> bytes, Format format, Header& out) {
    out = {};
    if (format == Format::jpeg) {
        Jpeg j;
        if (const Fault f = jpeg_open(bytes, j); f != Fault::none) return f;
        out.width = static_cast<std::uint32_t>(j.width);
        out.height = static_cast<std::uint32_t>(j.height);
        out.transform = orientation_of(jpeg_exif(bytes));
        return Fault::none;
    }
    PngImage png;
    if (const Fault f = png_begin(bytes, png); f != Fault::none) return f;
    out.width = png.image.width;
    out.height = png.image.height;
    const std::span<const std::uint8_t> tiff = png_chunks(bytes).exif;
    if (!tiff.empty()) {
        std::vector<std::uint8_t> exif(kExifHeader, kExifHeader + sizeof kExifHeader);
        exif.insert(exif.end(), tiff.begin(), tiff.end());
        out.transform = orientation_of(exif);
    }
    return Fault::none;
}

Fault pixels(std::span<const std::uint8_t> bytes, Format format, std::uint32_t at_least_width,
             std::uint32_t at_least_height, Rgba& out) {
    out = {};
    if (format == Format::jpeg) return jpeg_pixels(bytes, at_least_width, at_least_height, out);
    return png_pixels(bytes, out);
}

}  // namespace corvalune::video::decode
