// SipHash: the round function checked against the reference test vectors of
// SipHash-2-4 (key 00 01 .. 0f, messages 00 01 .. n-1), and SipHash-1-3 with
// zero keys against an independent implementation of the same variant.
#include "engine/util/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

using namespace corvalune;

namespace {

std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
    return m;
}

constexpr std::uint64_t kKey0 = 0x0706050403020100ULL;
constexpr std::uint64_t kKey1 = 0x0f0e0d0c0b0a0908ULL;

struct Case {
    std::size_t length;  // of the message 00 01 02 ..
    std::uint64_t hash;
};

template <class Hasher>
void check(std::span<const Case> cases, std::uint64_t k0, std::uint64_t k1) {
    for (const Case& c : cases) {
        Hasher h(k0, k1);
        h.write(counting(c.length));
        EXPECT_EQ(h.finish(), c.hash) << c.length << " bytes";
    }
}

}  // namespace

TEST(SipHash, TwoFourMatchesTheReferenceVectors) {
    // The first eight messages and the paper's worked 15-byte example; they
    // cover the empty tail, every tail length and a whole first word.
    const Case cases[] = {
        {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {2, 0x0d6c8009d9a94f5aULL},
        {3, 0x85676696d7fb7e2dULL}, {4, 0xcf2794e0277187b7ULL}, {5, 0x18765564cd99a68dULL},
        {6, 0xcbc9466e58fee3ceULL}, {7, 0xab0200f58b01d137ULL}, {8, 0x93f5f5799a932462ULL},
        {15, 0xa129ca6149be45e5ULL},
    };
    check<SipHash24>(cases, kKey0, kKey1);
}

TEST(SipHash, OneThreeWithZeroKeys) {
    // Values of CPython 3.11's bytes hash under PYTHONHASHSEED=0, which is
    // SipHash-1-3 with both keys 0.
    const Case cases[] = {
        {1, 0x68a914128e01e473ULL}, {7, 0x2f098ab0c751325aULL}, {8, 0xead411e67ebe2eeaULL},
        {15, 0xf30eb725bb91c9eaULL}, {64, 0x75e05fd5bbc870c6ULL},
    };
    check<SipHash13>(cases, 0, 0);
}

TEST(SipHash, PiecesHashAsTheWhole) {
    // A text, a separator byte and a number in pieces of every size hash as
    // the same bytes written at once.
    SipHash13 whole(0, 0);
    whole.write(std::string_view("corvalune|48000|Final|7\xff"));
    EXPECT_EQ(whole.finish(), 0x424a886d49b3dbb3ULL);

    SipHash13 pieces(0, 0);
    pieces.write(std::string_view("corval"));
    pieces.write(std::string_view(""));
    pieces.write(std::string_view("une|48000|Final|7"));
    pieces.write_u8(0xff);
    EXPECT_EQ(pieces.finish(), whole.finish());
    // finish leaves the state as it was.
    EXPECT_EQ(pieces.finish(), whole.finish());

    SipHash13 number(0, 0);
    number.write_u64(0x0706050403020100ULL);
    SipHash13 bytes(0, 0);
    bytes.write(counting(8));
    EXPECT_EQ(number.finish(), bytes.finish());
}
