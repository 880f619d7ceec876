#pragma once
// SipHash with c compression and d finalisation rounds over a byte stream
// (Aumasson and Bernstein), 64-bit output. SipHash-1-3 names cache files
// whose names must stay the same from build to build and machine to machine;
// SipHash-2-4 is the paper's own variant, kept beside it because its published
// test vectors check the shared round function.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvalune {

template <int C, int D>
class SipHasher {
public:
    SipHasher(std::uint64_t k0, std::uint64_t k1)
        : v_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL} {}

    void write(std::span<const std::uint8_t> bytes) {
        for (const std::uint8_t b : bytes) {
            tail_ |= static_cast<std::uint64_t>(b) << (8 * (length_ & 7));
            ++length_;
            if ((length_ & 7) == 0) {
                compress(tail_);
                tail_ = 0;
            }
        }
    }

    void write(std::string_view text) {
        write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

    void write_u8(std::uint8_t b) { write(std::span(&b, 1)); }

    // Eight little-endian bytes.
    void write_u64(std::uint64_t x) {
        std::array<std::uint8_t, 8> b{};
        for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(x >> (8 * i));
        write(b);
    }

    // The hash of everything written so far; more may be written afterwards.
    std::uint64_t finish() const {
        SipHasher s = *this;
        s.compress(s.tail_ | (static_cast<std::uint64_t>(s.length_ & 0xff) << 56));
        s.v_[2] ^= 0xff;
        for (int i = 0; i < D; ++i) s.round();
        return (s.v_[0] ^ s.v_[1]) ^ (s.v_[2] ^ s.v_[3]);
    }

private:
    static constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

    void round() {
        auto& v = v_;
        v[0] += v[1];
        v[1] = rotl(v[1], 13);
        v[1] ^= v[0];
        v[0] = rotl(v[0], 32);
        v[2] += v[3];
        v[3] = rotl(v[3], 16);
        v[3] ^= v[2];
        v[0] += v[3];
        v[3] = rotl(v[3], 21);
        v[3] ^= v[0];
        v[2] += v[1];
        v[1] = rotl(v[1], 17);
        v[1] ^= v[2];
        v[2] = rotl(v[2], 32);
    }

    void compress(std::uint64_t m) {
        v_[3] ^= m;
        for (int i = 0; i < C; ++i) round();
        v_[0] ^= m;
    }

    std::array<std::uint64_t, 4> v_;
    std::uint64_t tail_ = 0;     // bytes of the unfinished word, little-endian
    std::uint64_t length_ = 0;   // bytes written
};

using SipHash13 = SipHasher<1, 3>;
using SipHash24 = SipHasher<2, 4>;

}  // namespace corvalune
