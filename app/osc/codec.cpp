#include "app/osc/codec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "app/osc/utf8.hpp"

namespace corvalune::osc {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t kBundleHeader[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};

// A field of l bytes with its one to four zero bytes.
constexpr std::size_t padded(std::size_t l) { return l / 4 * 4 + 4; }

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

// A size field: signed 32-bit, zero or less counting as 0.
std::size_t size_field(const std::uint8_t* p) {
    const auto s = static_cast<std::int32_t>(be32(p));
    return s > 0 ? static_cast<std::size_t>(s) : 0;
}

// The index of the first zero byte at or after from, or npos.
std::size_t find_zero(Bytes data, std::size_t from) {
    if (from >= data.size()) return std::string_view::npos;
    const void* zero = std::memchr(data.data() + from, 0, data.size() - from);
    return zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data.data())
                : std::string_view::npos;
}

std::string text(Bytes data, std::size_t from, std::size_t to) {
    return std::string(reinterpret_cast<const char*>(data.data()) + from, to - from);
}

// Reads the arguments that tags (the characters after the comma) announce,
// starting at pos. False when one cannot be read or a tag is unknown.
bool read_args(Bytes data, std::size_t pos, Bytes tags, std::vector<Arg>& args) {
    const std::size_t n = data.size();
    // pos may already lie past the end when the data stops inside the type
    // tags' padding; every read below checks against n first.
    const auto fits = [&](std::size_t size) { return pos <= n && n - pos >= size; };
    args.reserve(tags.size());
    for (const std::uint8_t tag : tags) {
        switch (tag) {
            case 'i':
                if (!fits(4)) return false;
                args.emplace_back(static_cast<std::int32_t>(be32(&data[pos])));
                pos += 4;
                break;
            case 'h': {
                if (!fits(8)) return false;
                const auto v = static_cast<std::int64_t>(be64(&data[pos]));
                args.emplace_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(
                    v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())));
                pos += 8;
                break;
            }
            case 'f':
                if (!fits(4)) return false;
                args.emplace_back(std::bit_cast<float>(be32(&data[pos])));
                pos += 4;
                break;
            case 'd':
                if (!fits(8)) return false;
                // IEEE rounding to single: beyond its range gives infinity.
                args.emplace_back(static_cast<float>(std::bit_cast<double>(be64(&data[pos]))));
                pos += 8;
                break;
            case 's':
            case 'S': {
                const std::size_t end = find_zero(data, pos);
                if (end == std::string_view::npos) return false;
                if (!valid_utf8(data.subspan(pos, end - pos))) return false;
                args.emplace_back(text(data, pos, end));
                pos += padded(end - pos);
                break;
            }
            case 'b': {
                if (!fits(4)) return false;
                const std::size_t size = size_field(&data[pos]);
                pos += 4;
                // The data must be there; its padding may be missing at the
                // very end of the datagram.
                if (!fits(size)) return false;
                args.emplace_back(Arg::Other{});
                pos += (size + 3) / 4 * 4;
                break;
            }
            case 'c':
            case 'm':
            case 'r':
                if (!fits(4)) return false;
                args.emplace_back(Arg::Other{});
                pos += 4;
                break;
            case 't':
                if (!fits(8)) return false;
                args.emplace_back(Arg::Other{});
                pos += 8;
                break;
            case 'T':
            case 'F':
            case 'N':
            case 'I':
            case '[':
            case ']':
                args.emplace_back(Arg::Other{});
                break;
            default:
                // Unknown, or a byte of a non-ASCII character.
                return false;
        }
    }
    return true;
}

void message(Bytes data, std::optional<TimeTag> time_tag, std::vector<Message>& out) {
    const std::size_t address_end = find_zero(data, 0);
    if (address_end == std::string_view::npos || address_end == 0 || data[0] != '/') return;
    if (!valid_utf8(data.first(address_end))) return;

    Message m{time_tag, text(data, 0, address_end), {}};
    // The padding after the address is not checked.
    const std::size_t tags_at = padded(address_end);
    const std::size_t tags_end = find_zero(data, tags_at);
    const bool has_tags = tags_end != std::string_view::npos && tags_end > tags_at && data[tags_at] == ',' &&
                          valid_utf8(data.subspan(tags_at, tags_end - tags_at));
    if (has_tags) {
        const Bytes tags = data.subspan(tags_at + 1, tags_end - tags_at - 1);
        if (!read_args(data, tags_at + padded(tags_end - tags_at), tags, m.args)) return;
    }
    // Bytes after the last argument are ignored.
    out.push_back(std::move(m));
}

}  // namespace

Result<std::vector<std::uint8_t>> encode(std::string_view address, std::span<const Arg> args) {
    if (address.find('\0') != std::string_view::npos) {
        return Error{"The OSC address holds a zero byte, which would end it early; the message was not encoded."};
    }
    std::size_t size = padded(address.size());
    std::size_t tag_count = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Arg& a = args[i];
        switch (a.kind()) {
            case Arg::Kind::Int:
            case Arg::Kind::Float:
                size += 4;
                ++tag_count;
                break;
            case Arg::Kind::String:
                if (a.if_string()->find('\0') != std::string::npos) {
                    return Error{"Argument " + std::to_string(i + 1) + " of the OSC message to \"" +
                                 std::string(address) +
                                 "\" is a text holding a zero byte, which would end it early; the message was "
                                 "not encoded."};
                }
                size += padded(a.if_string()->size());
                ++tag_count;
                break;
            case Arg::Kind::Other: break;
        }
    }
    size += padded(1 + tag_count);

    std::vector<std::uint8_t> out;
    out.reserve(size);
    const auto put_text = [&](std::string_view s) {
        out.insert(out.end(), s.begin(), s.end());
        out.resize(out.size() + (4 - s.size() % 4), 0);
    };
    const auto put32 = [&](std::uint32_t v) {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        out.insert(out.end(), b, b + 4);
    };

    put_text(address);
    out.push_back(',');
    for (const Arg& a : args) {
        switch (a.kind()) {
            case Arg::Kind::Int: out.push_back('i'); break;
            case Arg::Kind::Float: out.push_back('f'); break;
            case Arg::Kind::String: out.push_back('s'); break;
            case Arg::Kind::Other: break;
        }
    }
    out.resize(out.size() + (4 - (1 + tag_count) % 4), 0);
    for (const Arg& a : args) {
        switch (a.kind()) {
            case Arg::Kind::Int: put32(static_cast<std::uint32_t>(*a.if_int())); break;
            case Arg::Kind::Float: put32(std::bit_cast<std::uint32_t>(*a.if_float())); break;
            case Arg::Kind::String: put_text(*a.if_string()); break;
            case Arg::Kind::Other: break;
        }
    }
    return out;
}

Result<std::vector<std::uint8_t>> encode(std::string_view address, std::initializer_list<Arg> args) {
    return encode(address, std::span<const Arg>(args.begin(), args.size()));
}

void element(std::span<const std::uint8_t> data, std::optional<TimeTag> time_tag, std::vector<Message>& out,
             unsigned depth) {
    const std::size_t n = data.size();
    if (n == 0) return;
    if (n < 8 || std::memcmp(data.data(), kBundleHeader, 8) != 0) {
        message(data, time_tag, out);
        return;
    }
    if (n < 16) return;
    // Immediately (0 or 1) keeps the outer tag; otherwise the later of the
    // two, so that a bundle never makes its contents earlier than the bundle
    // around it.
    const TimeTag own = be64(&data[8]);
    std::optional<TimeTag> inner = time_tag;
    if (own > 1 && !(time_tag && *time_tag > own)) inner = own;
    if (depth >= kMaxDepth) return;

    std::size_t p = 16;
    while (n - p >= 4) {
        const std::size_t size = size_field(&data[p]);
        if (size > n - p - 4) return;  // this and the later elements run past the end
        element(data.subspan(p + 4, size), inner, out, depth + 1);
        p += 4 + size;
    }
}

}  // namespace corvalune::osc
