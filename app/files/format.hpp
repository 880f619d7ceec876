#pragma once
// The output sample formats of an audio file.
#include <cstdint>

namespace corvalune::app {

enum class Format : std::uint8_t {
    F32,  // 32-bit IEEE float
    S24,  // 24-bit signed integer
    S16,  // 16-bit signed integer
};

}  // namespace corvalune::app
