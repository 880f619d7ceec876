#pragma once
// FLAC output: a finished render as a stereo FLAC stream of 16 or 24 bits.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "engine/stream/render.hpp"
#include "engine/util/result.hpp"

namespace corvalune::app {

// The frames of the shorter channel, converted to integers of `bits` (16 or
// 24), encoded in fixed blocks of 4096 samples with the MD5 signature of the
// samples in STREAMINFO, which declares 4096 as both its minimum and maximum
// block size. Fails with "FLAC config: …" or "FLAC encoding failed: …".
Result<std::vector<std::uint8_t>> encode_flac(const Rendered& rendered, int bits);

// encode_flac, then the whole stream written to path (created or replaced)
// through write_file, so that nothing reaches the path before the file is
// complete on disk. A failed write returns the system's description of the
// error and leaves what was at the path as it was.
Status write_flac(const std::filesystem::path& path, const Rendered& rendered, int bits);

}  // namespace corvalune::app
