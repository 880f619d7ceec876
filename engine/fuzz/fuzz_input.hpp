#pragma once
// Helpers shared by the table fuzzers: the input as text, and a few numbers
// taken from its end to steer the look-ups.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

namespace corvalune::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Query values worth trying at every look-up: inside, on and beyond the usual
// ranges, and the non-numbers.
inline constexpr double kQueries[] = {
    -1.0, 0.0, 0.5, 20.0, 35.0, 48.0, 61.0, 76.0, 127.0, 1e300,
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::quiet_NaN(),
};
inline constexpr std::uint8_t kKeys[] = {0, 20, 21, 30, 60, 61, 105, 108, 127, 255};

}  // namespace corvalune::fuzz
