// libFuzzer target for the OSC codec (see CMakeLists.txt beside it for the
// build and run commands).
//
// Besides crashes, leaks and undefined behaviour it checks what the link
// relies on: every decoded address begins with "/", every text is UTF-8
// without a zero byte, bundles never make a time tag earlier, and every
// decoded message encodes and decodes back to itself. The same input is also
// cut into an address and texts for the encoder, which must refuse exactly
// those holding a zero byte and write the others so that they read back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/osc/codec.hpp"
#include "app/osc/utf8.hpp"

using namespace corvalune;
using namespace corvalune::osc;

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool clean_text(std::string_view s) { return s.find('\0') == std::string_view::npos && valid_utf8(bytes_of(s)); }

// The message as it reads back after encoding: no time tag, no Other.
Message written(const Message& m) {
    Message w{std::nullopt, m.address, {}};
    for (const Arg& a : m.args) {
        if (a.kind() != Arg::Kind::Other) w.args.push_back(a);
    }
    return w;
}

void check_round_trip(const Message& m) {
    const Result<std::vector<std::uint8_t>> bytes = encode(m.address, m.args);
    check(bytes.ok());
    check(bytes->size() % 4 == 0);
    std::vector<Message> back;
    element(*bytes, std::nullopt, back, 0);
    check(back.size() == 1);
    check(back[0] == written(m));
}

void decode_and_check(std::span<const std::uint8_t> data, std::optional<TimeTag> tag, unsigned depth) {
    std::vector<Message> out;
    element(data, tag, out, depth);
    // Every message costs at least two bytes of its own.
    check(out.size() * 2 <= data.size());
    for (const Message& m : out) {
        check(!m.address.empty() && m.address[0] == '/' && clean_text(m.address));
        if (tag) {
            check(m.time_tag && *m.time_tag >= *tag);
        } else if (m.time_tag) {
            check(*m.time_tag > 1);
        }
        for (const Arg& a : m.args) {
            if (const std::string* s = a.if_string()) check(clean_text(*s));
        }
        check_round_trip(m);
    }
}

// The input cut at every 0xFE byte: an address, then texts, with an Int and
// an Other between them to keep the positions honest.
void encode_pieces(std::span<const std::uint8_t> data) {
    std::vector<std::string> pieces(1);
    for (const std::uint8_t b : data) {
        if (b == 0xFE) {
            pieces.emplace_back();
        } else {
            pieces.back() += static_cast<char>(b);
        }
    }
    std::vector<Arg> args;
    bool has_zero = pieces[0].find('\0') != std::string::npos;
    bool texts_clean = true;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        args.emplace_back(static_cast<std::int32_t>(i));
        args.emplace_back(Arg::Other{});
        args.emplace_back(pieces[i]);
        has_zero = has_zero || pieces[i].find('\0') != std::string::npos;
        texts_clean = texts_clean && valid_utf8(bytes_of(pieces[i]));
    }
    const Result<std::vector<std::uint8_t>> bytes = encode(pieces[0], args);
    check(bytes.ok() == !has_zero);
    if (!bytes.ok()) return;
    check(bytes->size() % 4 == 0);
    std::vector<Message> back;
    element(*bytes, std::nullopt, back, 0);
    const std::string& address = pieces[0];
    if (address.empty() || address[0] != '/' || !valid_utf8(bytes_of(address))) {
        // Not a message the link reads; an address of "#bundle" even reads
        // as a bundle header. Whatever comes out must still be well-formed.
        decode_and_check(*bytes, std::nullopt, 0);
        return;
    }
    if (!texts_clean) {
        check(back.empty());
        return;
    }
    check(back.size() == 1);
    check(back[0] == written(Message{std::nullopt, address, args}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    decode_and_check(bytes, std::nullopt, 0);
    // As an element handed a time tag and a depth taken from the input's end.
    if (size >= 9) {
        TimeTag tag = 0;
        std::memcpy(&tag, data + size - 8, 8);
        decode_and_check(bytes.first(size - 9), tag, data[size - 9] % 10);
    }
    encode_pieces(bytes);
    return 0;
}
