/*
 * Turns interleaved stereo float samples into the device's byte layout, applying a gain ramp and,
 * for 16 bits, dither. convert picks a loop for each format. The put helpers write little-endian
 * bytes, and to24 rounds and clamps to 24 bits. dithered draws two xorshift values per sample from
 * a per-channel state in Dither, which carries over from one call to the next.
 */
#include "app/devices/convert.hpp"

#include <cmath>
#include <cstring>

#include "engine/util/numeric.hpp"

namespace corvalune::devices {

namespace {

void put16(std::byte* at, std::int16_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    at[0] = static_cast<std::byte>(u & 0xFF);
    at[1] = static_cast<std::byte>(u >> 8);
}

void put24(std::byte* at, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    at[0] = static_cast<std::byte>(u & 0xFF);
    at[1] = static_cast<std::byte>((u >> 8) & 0xFF);
    at[2] = static_cast<std::byte>((u >> 16) & 0xFF);
}

void put32(std::byte* at, std::uint32_t u) {
    at[0] = static_cast<std::byte>(u & 0xFF);
    at[1] = static_cast<std::byte>((u >> 8) & 0xFF);
    at[2] = static_cast<std::byte>((u >> 16) & 0xFF);
    at[3] = static_cast<std::byte>(u >> 24);
}

// round(x × 2^23) in [-2^23, 2^23 - 1]; NaN gives 0.
std::int32_t to24(float x) {
    // The extra clamp covers inputs past ±1: 1.5 gives 12582912, which is held at 8388607.
    const auto v = num::round_saturate<std::int32_t>(static_cast<double>(x) * 8388608.0);
    return v < -8388608 ? -8388608 : (v > 8388607 ? 8388607 : v);
}

// A xorshift step with shifts 13, 17 and 5; a state of zero stays zero, and the dither then adds
// nothing.
std::uint32_t xorshift(std::uint32_t s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// One 16-bit sample with triangular dither of one step from `state`.
std::int16_t dithered(float x, std::uint32_t& state) {
    const std::uint32_t r1 = xorshift(state);
    const std::uint32_t r2 = xorshift(r1);
    state = r2;
    constexpr float scale = 1.0f / 4294967296.0f;
    // r1 and r2 each scale to [0, 1), so their difference is triangular over (-1, 1) steps and is
    // added before rounding: x = 0.5 gives 16384 plus that noise.
    const float v = std::round(static_cast<float>(r1) * scale - static_cast<float>(r2) * scale + x * 32768.0f);
    if (v != v) return 0;
    // Full scale is held inside the range: x = 1.0 gives 32768, which becomes 32767.
    return static_cast<std::int16_t>(num::clamp(v, -32768.0f, 32767.0f));
}

}  // namespace

// Bytes per stereo frame: two samples of 3 or 2 bytes, or 4 bytes each for float32, int32 and
// int24_in_32.
std::size_t frame_bytes(SampleFormat format) {
    switch (format) {
    case SampleFormat::int24_packed:
        return 6;
    case SampleFormat::int16:
        return 4;
    default:
        return 8;
    }
}

std::string_view format_name(SampleFormat format) {
    switch (format) {
    case SampleFormat::float32:
        return "32-bit float";
    case SampleFormat::int32:
        return "32 bits";
    case SampleFormat::int24_in_32:
    case SampleFormat::int24_packed:
        return "24 bits";
    case SampleFormat::int16:
        return "16 bits, dithered";
    }
    return "";
}

void convert(std::span<const float> samples, float from, float step, SampleFormat format, Dither& dither,
             std::span<std::byte> out) {
    std::byte* at = out.data();
    const std::size_t n = samples.size();
    // Each loop runs over the whole period in one pass; the gain of frame i is
    // from + i × step in f32, the same for its two samples.
    switch (format) {
    case SampleFormat::float32:
        for (std::size_t k = 0; k < n; ++k, at += 4) {
            // k / 2 is the frame index, so samples 4 and 5 share the gain from + 2 × step.
            float v = (from + static_cast<float>(k / 2) * step) * samples[k];
            if (v != v) v = 0.0f;
            std::uint32_t bits;
            std::memcpy(&bits, &v, 4);
            put32(at, bits);
        }
        break;
    case SampleFormat::int32:
        for (std::size_t k = 0; k < n; ++k, at += 4) {
            const float v = (from + static_cast<float>(k / 2) * step) * samples[k];
            put32(at, static_cast<std::uint32_t>(
                          num::round_saturate<std::int32_t>(static_cast<double>(v) * 2147483648.0)));
        }
        break;
    case SampleFormat::int24_in_32:
        // ALSA's S24_LE: the value sits in the low three bytes, sign-extended
        // into the fourth (not shifted to the top as in a left-justified
        // container).
        for (std::size_t k = 0; k < n; ++k, at += 4) {
            const float v = (from + static_cast<float>(k / 2) * step) * samples[k];
            // Casting a negative int32 to uint32 keeps its two's-complement bits, so the fourth
            // byte is 0xFF for negatives and 0x00 otherwise.
            put32(at, static_cast<std::uint32_t>(to24(v)));
        }
        break;
    case SampleFormat::int24_packed:
        for (std::size_t k = 0; k < n; ++k, at += 3) {
            put24(at, to24((from + static_cast<float>(k / 2) * step) * samples[k]));
        }
        break;
    case SampleFormat::int16:
        for (std::size_t k = 0; k < n; ++k, at += 2) {
            const float v = (from + static_cast<float>(k / 2) * step) * samples[k];
            // Even k are left samples and odd k right, each drawing on its own dither state.
            put16(at, dithered(v, (k & 1) == 0 ? dither.left : dither.right));
        }
        break;
    }
}

}  // namespace corvalune::devices
