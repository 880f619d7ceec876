/*
 * Moves the plug-in's state text between a string and a host stream. read_all gathers pieces until
 * the stream stops giving bytes, and write_all pushes the text until every byte is taken. Both cap
 * a reported count at the size asked, so a stream that claims too much never moves past the
 * buffer.
 */
#include "plugin/lib/streams.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace corvalune::plugin {

using namespace vst3;

std::optional<std::string> read_all(IBStream& stream) {
    std::string text;
    std::array<char, 4096> piece{};
    for (;;) {
        int32 done = 0;
        if (stream.read(piece.data(), static_cast<int32>(piece.size()), &done) != kResultOk || done <= 0) break;
        const auto got = std::min(static_cast<std::size_t>(done), piece.size());
        // The check comes before the append, so reaching the bound is allowed: sixteen full pieces
        // are exactly 65536 bytes and pass, and one byte more gives none.
        if (text.size() + got > kLongestState) return std::nullopt;
        text.append(piece.data(), got);
    }
    return text;
}

bool write_all(IBStream& stream, std::string_view bytes) {
    while (!bytes.empty()) {
        // The count parameter is an int32, so a longer view is split over several writes of at
        // most the int32 maximum each.
        const auto asked = static_cast<int32>(std::min<std::size_t>(bytes.size(), std::numeric_limits<int32>::max()));
        int32 done = 0;
        // The stream's write takes a non-const buffer but only reads it.
        if (stream.write(const_cast<char*>(bytes.data()), asked, &done) != kResultOk || done <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(std::min(done, asked)));
    }
    return true;
}

}  // namespace corvalune::plugin
