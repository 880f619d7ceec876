#pragma once
// Helpers for the codec's tests: datagrams written out field by field or in
// hexadecimal, and readable failure output for messages.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/osc/codec.hpp"

namespace corvalune::osc {

inline void PrintTo(const Arg& a, std::ostream* os) {
    switch (a.kind()) {
        case Arg::Kind::Int: *os << "Int " << *a.if_int(); break;
        case Arg::Kind::Float: {
            char bits[16];
            std::snprintf(bits, sizeof bits, "%08x", std::bit_cast<std::uint32_t>(*a.if_float()));
            *os << "Float " << *a.if_float() << " (0x" << bits << ")";
            break;
        }
        case Arg::Kind::String: *os << "String \"" << *a.if_string() << "\""; break;
        case Arg::Kind::Other: *os << "Other"; break;
    }
}

inline void PrintTo(const Message& m, std::ostream* os) {
    *os << "{";
    if (m.time_tag) *os << "tag " << *m.time_tag << ", ";
    *os << "\"" << m.address << "\"";
    for (const Arg& a : m.args) {
        *os << ", ";
        PrintTo(a, os);
    }
    *os << "}";
}

}  // namespace corvalune::osc

namespace corvalune::osc::test {

using Bytes = std::vector<std::uint8_t>;

// "2f63 7600" and the like: pairs of hexadecimal digits, spaces ignored.
inline Bytes hex(std::string_view digits) {
    Bytes out;
    int high = -1;
    for (const char c : digits) {
        if (c == ' ') continue;
        const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// A datagram put together field by field.
class Wire {
public:
    // The bytes of s as they are, no terminator.
    Wire& raw(std::string_view s) {
        // Byte by byte: g++ 12 takes a range insert here, inlined, for an
        // overflow it is not.
        for (const char c : s) b_.push_back(static_cast<std::uint8_t>(c));
        return *this;
    }
    // s as an OSC string: its bytes and one to four zero bytes.
    Wire& str(std::string_view s) {
        raw(s);
        b_.resize(b_.size() + 4 - s.size() % 4, 0);
        return *this;
    }
    Wire& zeros(std::size_t count) {
        b_.resize(b_.size() + count, 0);
        return *this;
    }
    Wire& u32(std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) b_.push_back(static_cast<std::uint8_t>(v >> shift));
        return *this;
    }
    Wire& u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v >> 32));
        return u32(static_cast<std::uint32_t>(v));
    }
    Wire& bytes(const Bytes& more) {
        b_.insert(b_.end(), more.begin(), more.end());
        return *this;
    }
    // A bundle element: its size field, then its content.
    Wire& element(const Bytes& content) {
        u32(static_cast<std::uint32_t>(content.size()));
        return bytes(content);
    }
    const Bytes& done() const { return b_; }
    operator const Bytes&() const { return b_; }

private:
    Bytes b_;
};

// A bundle header with its time tag.
inline Wire bundle(std::uint64_t time_tag) {
    Wire w;
    w.str("#bundle").u64(time_tag);
    return w;
}

// What the link's receive thread makes of a datagram.
inline std::vector<Message> decode(std::span<const std::uint8_t> datagram) {
    std::vector<Message> out;
    element(datagram, std::nullopt, out, 0);
    return out;
}

inline Bytes encoded(std::string_view address, std::span<const Arg> args) {
    Result<Bytes> r = encode(address, args);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(r).value() : Bytes{};
}

inline Bytes encoded(std::string_view address, std::initializer_list<Arg> args) {
    return encoded(address, std::span<const Arg>(args.begin(), args.size()));
}

}  // namespace corvalune::osc::test
