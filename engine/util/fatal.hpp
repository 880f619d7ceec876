#pragma once
// The stop for broken invariants: a built-in table or preset that does not
// parse, a knob name the table lacks. Not for user errors, which are returned.
#include <string_view>

namespace corvalune {

[[noreturn]] void fatal(std::string_view message);

}  // namespace corvalune
