#pragma once
// The plug-in's state text through the host's streams.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/vst3/base.hpp"

namespace corvalune::plugin {

// The longest state text taken from a host. The Player's own is three short
// lines; a stream that goes on past this is not one of its states, and
// without a bound an endless stream would never let the call return.
inline constexpr std::size_t kLongestState = 64 * 1024;

// Reads the stream in pieces of 4096 bytes until a read fails or gives no
// bytes. A count reported beyond what was asked is taken as what was asked.
// None when the stream holds more than kLongestState bytes.
std::optional<std::string> read_all(vst3::IBStream& stream);

// Writes all of bytes, each write going on from where the last one stopped.
// False when a write fails or reports no bytes written; a count reported
// beyond what was asked is taken as what was asked.
bool write_all(vst3::IBStream& stream, std::string_view bytes);

}  // namespace corvalune::plugin
