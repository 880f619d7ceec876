// libFuzzer target for the PNG decoder wrapper: header, orientation and pixels.
#include <cstddef>
#include <cstdint>

#include "app/video/fuzz/fuzz_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvalune::video::fuzz::run({data, size}, corvalune::video::decode::Format::png);
    return 0;
}
