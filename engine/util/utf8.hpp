#pragma once
// UTF-8 as the front ends meet it: titles typed by a user, paths whose bytes
// need not be text, names a plug-in host hands over. Invalid bytes become
// U+FFFD, one for each maximal invalid run that could begin a character, as
// the web's decoders do.
#include <string>
#include <string_view>

namespace corvalune::utf8 {

std::u32string decode(std::string_view bytes);
// Surrogates and values past U+10FFFF become U+FFFD.
std::string encode(std::u32string_view text);
// The bytes as valid UTF-8, invalid parts replaced.
inline std::string lossy(std::string_view bytes) { return encode(decode(bytes)); }

}  // namespace corvalune::utf8
