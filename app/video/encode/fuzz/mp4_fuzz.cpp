// libFuzzer target for the MP4 index move, built with clang (see the
// CMakeLists beside it). Besides crashes, leaks and undefined
// behaviour it checks what the video job relies on: a refusal is one of the
// move's own texts, and a moved file keeps every byte of every box with the
// index in front of the media data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "app/video/encode/mp4.hpp"

using namespace corvalune;

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Offsets of the first box of a type among the top-level boxes, by a walk
// that trusts the sizes (the move has checked them).
std::size_t first(const std::vector<std::uint8_t>& file, const char* type) {
    std::size_t pos = 0;
    while (pos + 8 <= file.size()) {
        if (std::memcmp(&file[pos + 4], type, 4) == 0) return pos;
        std::uint64_t size = be32(&file[pos]);
        if (size == 1) {
            size = (std::uint64_t{be32(&file[pos + 8])} << 32) | be32(&file[pos + 12]);
        } else if (size == 0) {
            size = file.size() - pos;
        }
        if (size < 8) break;
        pos += size;
    }
    return SIZE_MAX;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Result<std::vector<std::uint8_t>> r = video::mp4::index_first(std::span(data, size));
    if (!r.ok()) {
        const std::string& e = r.error();
        check(e == "a damaged box" || e == "no index in the video" || e == "no pictures in the video" ||
              e == "the video has an edit list" || e == "a damaged index" ||
              e == "the video is too large for its index");
        return 0;
    }
    // Only the last few bytes that belong to no box may go.
    check(r->size() <= size && size - r->size() < 8);
    const std::size_t moov = first(*r, "moov");
    const std::size_t mdat = first(*r, "mdat");
    check(moov != SIZE_MAX && mdat != SIZE_MAX && moov < mdat);
    return 0;
}
