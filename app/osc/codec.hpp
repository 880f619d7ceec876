#pragma once
// The OSC 1.0 codec of the composer link, one packet per UDP datagram, every
// number big-endian.
//
// Reading takes messages and bundles (time tags, nesting up to eight bundles
// deep) and the common argument types; it is lenient where the sender's
// intent is still clear, drops a message whose arguments cannot be read, and
// never fails. Writing makes single messages with Int, Float and String
// arguments.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/osc/message.hpp"
#include "engine/util/result.hpp"

namespace corvalune::osc {

// Bundles nested this deep are skipped with everything in them: a datagram's
// own bundle has depth 0, so eight levels open and a ninth does not.
inline constexpr unsigned kMaxDepth = 8;

// The bytes of one message: the address, its type tags and its arguments,
// each field padded with one to four zero bytes to a multiple of 4; Other
// arguments are left out. The address is written as given (nothing checks
// its leading "/"). An address or a text holding a zero byte is refused:
// the receiver would take the zero as the end of the field and read the
// rest as something else.
Result<std::vector<std::uint8_t>> encode(std::string_view address, std::span<const Arg> args);
Result<std::vector<std::uint8_t>> encode(std::string_view address, std::initializer_list<Arg> args);

// Decodes one packet, or one element of a bundle, and appends every message
// found in it to out, in wire order. A datagram is decoded with no time tag
// and depth 0; the elements of a bundle are decoded with the bundle's time
// tag (never earlier than the one handed in) and depth + 1. What cannot be
// read is skipped.
void element(std::span<const std::uint8_t> data, std::optional<TimeTag> time_tag, std::vector<Message>& out,
             unsigned depth);

}  // namespace corvalune::osc
