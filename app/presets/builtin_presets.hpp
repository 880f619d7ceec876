#pragma once
// The JSON texts of the built-in presets, in their listing order. The texts
// live in builtin_presets.cpp, which tools/gen_presets.py writes from the knob
// table and its own list of presets; edit the script, not the file.
#include <array>
#include <cstddef>
#include <string_view>

namespace corvalune::app {

inline constexpr std::size_t kBuiltInCount = 34;

extern const std::array<std::string_view, kBuiltInCount> BUILT_IN_TEXTS;

}  // namespace corvalune::app
