#pragma once
// The MP4 index move: the encoder writes the index box ("moov") after the
// media data ("mdat"); players that read a file as it arrives want it first.
// The move copies the file with the index in front and every chunk offset of
// its sample tables raised by the index's size, so that they still point at
// the same media bytes. Every size the file declares is checked before use.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "engine/util/result.hpp"

namespace corvalune::video::mp4 {

// Copies source into destination (replaced when it exists) with the index
// first. The source is never changed; after a failure the destination may be
// incomplete. Fails with "a damaged box", "no index in the video", "no
// pictures in the video", "the video has an edit list", "a damaged index",
// "the video is too large for its index", or a sentence with the system's
// reason for a file that cannot be opened, read or written.
Status index_first(const std::filesystem::path& source, const std::filesystem::path& destination);

// The same move over a file held in memory.
Result<std::vector<std::uint8_t>> index_first(std::span<const std::uint8_t> source);

namespace shift {

// Walks the boxes inside one box (its bytes, 8-byte header included) and the
// containers on the way to the sample tables, adding delta to every "stco"
// and "co64" entry in place. Sets edit_list when it meets "edts" or "elst".
Status inner(std::span<std::uint8_t> box, std::uint64_t delta, bool& edit_list);

}  // namespace shift

}  // namespace corvalune::video::mp4
