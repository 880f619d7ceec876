#pragma once
// Small text helpers shared by the parsers of user-typed texts.
#include <string_view>

namespace corvalune::text {

// s without the white space at both ends, white space as Unicode counts it
// (ASCII blanks and controls \t..\r, and the wide spaces such as U+00A0 and
// U+3000), so that a pasted non-breaking space is trimmed like a blank. s is
// taken as UTF-8.
std::string_view trim(std::string_view s);

}  // namespace corvalune::text
