#pragma once
// Builds Standard MIDI Files byte by byte for tests: a track is a list of
// delta times and raw event bytes, a file is a header and its tracks.
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace corvalune::smf_builder {

using Bytes = std::vector<std::uint8_t>;

inline void put_vlq(Bytes& out, std::uint32_t v) {
    std::uint8_t groups[5];
    int n = 0;
    do {
        groups[n++] = v & 0x7F;
        v >>= 7;
    } while (v != 0);
    while (n > 1) out.push_back(groups[--n] | 0x80);
    out.push_back(groups[0]);
}

inline void put_be(Bytes& out, std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One track's events, each a delta time followed by raw bytes.
class Track {
public:
    Track& at(std::uint32_t delta, std::initializer_list<std::uint8_t> bytes) {
        put_vlq(data_, delta);
        data_.insert(data_.end(), bytes);
        return *this;
    }
    Track& tempo(std::uint32_t delta, std::uint32_t micros) {
        put_vlq(data_, delta);
        data_.insert(data_.end(), {0xFF, 0x51, 0x03});
        put_be(data_, micros, 3);
        return *this;
    }
    Track& text(std::uint32_t delta) { return at(delta, {0xFF, 0x01, 0x02, 'h', 'i'}); }
    Track& end(std::uint32_t delta = 0) { return at(delta, {0xFF, 0x2F, 0x00}); }
    // Bytes as they are, without a delta time: for broken tracks.
    Track& raw(const Bytes& bytes) {
        data_.insert(data_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    const Bytes& bytes() const { return data_; }

private:
    Bytes data_;
};

inline Bytes chunk(const char* id, const Bytes& body) {
    Bytes out(id, id + 4);
    put_be(out, static_cast<std::uint32_t>(body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes smf(std::uint16_t division, std::initializer_list<Track> tracks, std::uint16_t format = 1) {
    Bytes header;
    put_be(header, format, 2);
    put_be(header, static_cast<std::uint32_t>(tracks.size()), 2);
    put_be(header, division, 2);
    Bytes out = chunk("MThd", header);
    for (const Track& t : tracks) {
        const Bytes c = chunk("MTrk", t.bytes());
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

}  // namespace corvalune::smf_builder
