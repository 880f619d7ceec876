/*
 * Builds small JPEG and PNG files in memory for decoder tests, and writes them to disk. rgb_of
 * turns a colour function into a packed RGB buffer, which jpeg() or png() encodes. When an
 * orientation is given, both splice in the same TIFF block from tiff_orientation: as an APP1
 * "Exif" segment in a JPEG, or as an eXIf chunk in a PNG, whose checksum comes from crc32.
 * write_file then puts the bytes on disk.
 */
#pragma once
// Test pictures made on the spot: JPEG and PNG files with or without an EXIF
// orientation, written by the same libraries the decoders read with.
#include <png.h>
#include <turbojpeg.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/video/picture.hpp"

namespace corvalune::video::test {

// RGB pixels of w x h, made by a function of (x, y).
template <typename F>
std::vector<std::uint8_t> rgb_of(int w, int h, F colour) {
    // Pixels are appended row by row, three bytes each, so the result holds w*h*3 bytes in the
    // packed layout that jpeg() and png() without alpha read.
    std::vector<std::uint8_t> px;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Colour c = colour(x, y);
            px.insert(px.end(), {c.r, c.g, c.b});
        }
    }
    return px;
}

// A TIFF block holding one IFD with the orientation tag, big-endian.
inline std::vector<std::uint8_t> tiff_orientation(unsigned orientation) {
    // The block is 26 bytes long, and both jpeg() and png() splice in the same block; the
    // orientation is narrowed to a single byte.
    return {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
            0, static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0};
}

inline std::vector<std::uint8_t> jpeg(int w, int h, const std::vector<std::uint8_t>& rgb,
                                      std::optional<unsigned> orientation = std::nullopt, int quality = 95) {
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // The row pitch w*3 matches the packing of rgb_of; 4:4:4 sampling and the accurate DCT keep
    // decoded colours close to the input.
    if (tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &buf, &size, TJSAMP_444, quality, TJFLAG_ACCURATEDCT) != 0) {
        tjDestroy(tj);
        throw std::runtime_error("test JPEG");
    }
    // The bytes are copied out before tjFree, because buf was allocated by turbojpeg and must be
    // released by it.
    std::vector<std::uint8_t> out(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    if (orientation) {
        std::vector<std::uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0};
        const std::vector<std::uint8_t> tiff = tiff_orientation(*orientation);
        app1.insert(app1.end(), tiff.begin(), tiff.end());
        // An APP1 length counts its own two bytes but not the marker: 6 bytes of "Exif" header
        // plus 26 of TIFF give 32, so the length is 34.
        const std::size_t length = app1.size() + 2;
        std::vector<std::uint8_t> segment = {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8),
                                             static_cast<std::uint8_t>(length)};
        segment.insert(segment.end(), app1.begin(), app1.end());
        // The segment goes right after the two-byte start-of-image marker, so the Exif segment
        // comes before everything turbojpeg wrote.
        out.insert(out.begin() + 2, segment.begin(), segment.end());
    }
    return out;
}

inline std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the reflected
        // CRC-32 polynomial, as PNG chunks use it, is XORed in without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

// A PNG of RGBA (alpha) or RGB pixels, with an eXIf chunk when asked.
inline std::vector<std::uint8_t> png(int w, int h, const std::vector<std::uint8_t>& pixels, bool alpha,
                                     std::optional<unsigned> orientation = std::nullopt) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // Called with a null buffer, libpng only reports the needed size; a row stride of 0 means
    // tightly packed rows of 3 or 4 bytes per pixel.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
        throw std::runtime_error("test PNG size");
    }
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) {
        throw std::runtime_error("test PNG");
    }
    // The second call stores the size it actually wrote, which can be below the first estimate.
    out.resize(size);
    if (orientation) {
        const std::vector<std::uint8_t> tiff = tiff_orientation(*orientation);
        // The chunk length is big-endian in four bytes; the 26 bytes of TIFF fit in the last one.
        std::vector<std::uint8_t> chunk = {0, 0, 0, static_cast<std::uint8_t>(tiff.size()), 'e', 'X', 'I', 'f'};
        chunk.insert(chunk.end(), tiff.begin(), tiff.end());
        // The CRC covers the chunk type and data but not the four length bytes, hence the offset
        // of 4.
        const std::uint32_t crc = crc32(chunk.data() + 4, chunk.size() - 4);
        chunk.insert(chunk.end(), {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                                   static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
        // 33 is the 8-byte PNG signature plus the 25-byte IHDR chunk (4 length, 4 type, 13 data, 4
        // CRC).
        out.insert(out.begin() + 33, chunk.begin(), chunk.end());  // after IHDR
    }
    return out;
}

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    // Binary mode keeps the bytes untranslated; the temporary stream flushes and closes at the end
    // of the statement.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

}  // namespace corvalune::video::test
