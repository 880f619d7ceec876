#pragma once
// Text across the VST 3 boundary: UTF-16 units in fixed arrays one way,
// 8-bit bytes in fixed arrays the other, and the host's UTF-16 back to UTF-8.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace corvalune::plugin {

// UTF-8 to UTF-16, characters above U+FFFF as surrogate pairs; invalid
// bytes become U+FFFD as utf8::decode replaces them.
std::u16string utf16(std::string_view text);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8(std::u16string_view units);

// The units of a NUL-terminated host text, at most `limit` of them.
std::u16string_view until_nul(const char16_t* text, std::size_t limit);

// Copies text into a fixed array, cut to fit with room for the NUL that ends
// it; every unit after the NUL is zero. A cut never leaves half a surrogate
// pair (or half a UTF-8 character) behind.
void put(std::u16string_view text, std::span<char16_t> to);
void put(std::string_view text, std::span<char> to);

}  // namespace corvalune::plugin
