/*
 * Converts text between UTF-8 and UTF-16 at the plug-in boundary, reads host texts up to their NUL
 * or a limit, and fills fixed arrays. UTF-16 output is built from the code points the UTF-8
 * decoder yields. Each put overload cuts the text so no character is split and zeroes the rest of
 * the array.
 */
#include "plugin/lib/utf16.hpp"

#include <algorithm>
#include <cstdint>

#include "engine/util/utf8.hpp"

namespace corvalune::plugin {
namespace {

bool high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::u16string utf16(std::string_view text) {
    std::u16string out;
    for (const char32_t c : corvalune::utf8::decode(text)) {
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            // For U+1F3B9, v = 0xF3B9, so the high unit is 0xD800 + 0x3C = 0xD83C and the low unit
            // is 0xDC00 + 0x3B9 = 0xDFB9.
            const char32_t v = c - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        }
    }
    return out;
}

std::string utf8(std::u16string_view units) {
    // Pairs become their character; a lone surrogate stays a surrogate,
    // which the encoder replaces.
    std::u32string text;
    text.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t u = units[i];
        if (high_surrogate(u) && i + 1 < units.size() && low_surrogate(units[i + 1])) {
            text += 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else {
            text += u;
        }
    }
    return corvalune::utf8::encode(text);
}

std::u16string_view until_nul(const char16_t* text, std::size_t limit) {
    std::size_t n = 0;
    while (n < limit && text[n] != 0) ++n;
    return {text, n};
}

void put(std::u16string_view text, std::span<char16_t> to) {
    if (to.empty()) return;
    // One slot is kept for the terminating zero: a span of 4 takes at most 3 units.
    std::size_t n = std::min(text.size(), to.size() - 1);
    // A high surrogate whose low half would be cut off is dropped too: "ab" plus a pair in 4 slots
    // keeps only "ab".
    if (n > 0 && n < text.size() && high_surrogate(text[n - 1])) --n;
    std::copy_n(text.begin(), n, to.begin());
    std::fill(to.begin() + static_cast<std::ptrdiff_t>(n), to.end(), u'\0');
}

void put(std::string_view text, std::span<char> to) {
    if (to.empty()) return;
    std::size_t n = std::min(text.size(), to.size() - 1);
    // Back off to the start of a character the cut would split.
    if (n < text.size()) {
        while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::copy_n(text.begin(), n, to.begin());
    std::fill(to.begin() + static_cast<std::ptrdiff_t>(n), to.end(), '\0');
}

}  // namespace corvalune::plugin
