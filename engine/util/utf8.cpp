/*
 * Converts between UTF-8 bytes and code points. decode reads each character from its lead byte,
 * narrows the range allowed for the second byte to refuse overlong forms, surrogates and values
 * past U+10FFFF, and writes one U+FFFD for a bad lead byte or for each broken sequence. encode
 * replaces surrogates and out-of-range values with U+FFFD and writes one to four bytes per code
 * point.
 */
#include "engine/util/utf8.hpp"

#include <cstdint>

namespace corvalune::utf8 {

std::u32string decode(std::string_view bytes) {
    std::u32string out;
    // There is at most one code point per byte, so this is the most the result needs.
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (which rules out
        // overlong forms, surrogates and values past U+10FFFF).
        std::size_t length = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        char32_t c = 0;
        // 0xC0 and 0xC1 fall to the else branch, since they could only start overlong two-byte
        // forms; so do 0xF5 and above, which would pass U+10FFFF.
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            c = b & 0x0F;
            // E0 needs a second byte of at least A0, or the value would fit in two bytes; ED
            // allows at most 9F, or it would be a surrogate D800..DFFF. F0 and F4 are narrowed the
            // same way below.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            c = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        std::size_t k = 1;
        // k counts the bytes used, the lead included; it stops at the first byte out of range or
        // at the end of the input.
        for (; k < length && i + k < n; ++k) {
            const unsigned char t = s[i + k];
            if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) break;
            c = (c << 6) | (t & 0x3F);
        }
        if (k == length) {
            out.push_back(c);
        } else {
            // For E2 82 41, E2 82 is a valid start and 41 breaks it: k = 2, one U+FFFD, i moves
            // past 2 bytes, and 41 is read next as 'A', since the breaking byte is not used up.
            out.push_back(U'\uFFFD');  // the valid start of a broken character counts once
        }
        i += k;
    }
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        // For U+00E9: 0xC0 | (0xE9 >> 6) = C3 and 0x80 | (0xE9 & 0x3F) = A9, giving C3 A9.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = U'\uFFFD';
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace corvalune::utf8
