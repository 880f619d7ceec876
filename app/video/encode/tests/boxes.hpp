#pragma once
// MP4 box trees built byte by byte, for the tests of the index move and of
// the video job.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace corvalune::video::boxes {

using Bytes = std::vector<std::uint8_t>;

inline void put32(Bytes& out, std::uint64_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put64(Bytes& out, std::uint64_t v) {
    put32(out, v >> 32);
    put32(out, v & 0xFFFFFFFFu);
}

// The four characters of a box type. (Byte by byte: g++ 12 misreads an
// insert from a string literal into an empty vector as an overflow.)
inline void put_type(Bytes& out, const char* type) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(type[i]));
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A box with a 32-bit size field; size_field overrides the true size.
inline Bytes box(const char* type, const Bytes& body, std::int64_t size_field = -1) {
    Bytes out;
    put32(out, size_field >= 0 ? std::uint64_t(size_field) : body.size() + 8);
    put_type(out, type);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes box64(const char* type, const Bytes& body) {
    Bytes out;
    put32(out, 1);
    put_type(out, type);
    put64(out, body.size() + 16);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A chunk offset table: version and flags, count, entries.
inline Bytes offsets(const char* type, std::initializer_list<std::uint64_t> entries, std::int64_t count = -1) {
    Bytes body(4, 0);
    put32(body, count >= 0 ? std::uint64_t(count) : entries.size());
    const bool wide = std::strcmp(type, "co64") == 0;
    for (std::uint64_t e : entries) wide ? put64(body, e) : put32(body, e);
    return box(type, body);
}

// moov > trak > mdia > minf > stbl > table, with other boxes on the way.
inline Bytes index_with(const Bytes& table, const Bytes& in_trak = {}) {
    const Bytes stbl = box("stbl", cat({box("stsd", Bytes(8, 0)), table}));
    const Bytes minf = box("minf", cat({box("vmhd", Bytes(12, 0)), stbl}));
    const Bytes trak = box("trak", cat({box("tkhd", Bytes(84, 0)), in_trak, box("mdia", cat({box("mdhd", Bytes(24, 0)), minf}))}));
    return box("moov", cat({box("mvhd", Bytes(100, 0)), trak}));
}

inline const Bytes kFtyp = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0});

inline Bytes media(std::size_t n) {
    Bytes body(n);
    for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return box("mdat", body);
}

}  // namespace corvalune::video::boxes
