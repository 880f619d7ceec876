#pragma once
// UTF-8 as the video maker meets it: titles typed by a user and paths whose
// bytes need not be text. Invalid bytes become U+FFFD, one for each maximal
// invalid run that could begin a character, as the web's decoders do.
#include <string>
#include <string_view>

namespace corvalune::video::utf8 {

std::u32string decode(std::string_view bytes);
std::string encode(std::u32string_view text);
// The bytes as valid UTF-8, invalid parts replaced.
inline std::string lossy(std::string_view bytes) { return encode(decode(bytes)); }

}  // namespace corvalune::video::utf8
