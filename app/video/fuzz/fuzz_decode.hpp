#pragma once
// The checks both decoder fuzz targets make on one input. Besides crashes,
// leaks and undefined behaviour they check what the backdrop relies on: a
// size refused before decoding, pixels of exactly the size given.
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/video/decode.hpp"

namespace corvalune::video::fuzz {

inline void check(bool condition) {
    if (!condition) __builtin_trap();
}

inline bool valid_turn(std::uint8_t t) {
    return t == 0 || t == 1 || t == 2 || t == 3 || t == 8 || t == 9 || t == 11 || t == 16;
}

inline void run(std::span<const std::uint8_t> bytes, decode::Format format) {
    decode::Header h;
    if (decode::header(bytes, format, h) != decode::Fault::none) {
        decode::Rgba none;
        check(decode::pixels(bytes, format, 0, 0, none) != decode::Fault::none);
        check(none.pixels.empty());
        return;
    }
    check(h.width >= 1 && h.height >= 1 && h.width <= decode::kMaxSide && h.height <= decode::kMaxSide);
    check(static_cast<std::uint64_t>(h.width) * h.height <= decode::kMaxPixels);
    check(valid_turn(h.transform));
    // A reduced decode when the input's last byte asks for one.
    const std::uint32_t want = bytes.empty() ? 0 : bytes.back() % 4;
    const std::uint32_t at_least_w = want == 0 ? 0 : h.width / (want * 2);
    const std::uint32_t at_least_h = want == 0 ? 0 : h.height / (want * 2);
    decode::Rgba rgba;
    if (decode::pixels(bytes, format, at_least_w, at_least_h, rgba) == decode::Fault::none) {
        check(rgba.width >= 1 && rgba.width <= h.width && rgba.height >= 1 && rgba.height <= h.height);
        check(rgba.width >= at_least_w && rgba.height >= at_least_h);
        check(rgba.pixels.size() == static_cast<std::size_t>(rgba.width) * rgba.height * 4);
    } else {
        check(rgba.pixels.empty());
    }
}

}  // namespace corvalune::video::fuzz
