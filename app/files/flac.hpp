#pragma once
// FLAC output: a finished render as a stereo FLAC stream of 16 or 24 bits.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/stream/render.hpp"
#include "engine/util/result.hpp"

namespace corvalune::app {

class OutputFile;

// A FLAC stream encoded as its frames come, held in memory: the bytes
// encode_flac gives for the frames together, however they are split.
class FlacStream {
public:
    // "FLAC config: …" when the encoder cannot be set up.
    static Result<std::unique_ptr<FlacStream>> open(std::uint32_t rate, int bits);
    ~FlacStream();
    FlacStream(const FlacStream&) = delete;
    FlacStream& operator=(const FlacStream&) = delete;

    // Encodes the frames of the shorter span. After a failure it does
    // nothing more, and finish reports the failure.
    void add(std::span<const float> left, std::span<const float> right);
    // The frames added.
    std::size_t frames() const { return frames_; }
    // The whole stream, or "FLAC encoding failed: …".
    Result<std::vector<std::uint8_t>> finish();

private:
    struct Parts;
    explicit FlacStream(std::unique_ptr<Parts> parts, int bits);
    std::unique_ptr<Parts> parts_;
    float scale_;
    std::size_t frames_ = 0;
    std::optional<std::string> failed_;
};

// The frames of the shorter channel, converted to integers of `bits` (16 or
// 24), encoded in fixed blocks of 4096 samples with the MD5 signature of the
// samples in STREAMINFO, which declares 4096 as both its minimum and maximum
// block size. Fails with "FLAC config: …" or "FLAC encoding failed: …".
Result<std::vector<std::uint8_t>> encode_flac(const Rendered& rendered, int bits);

// The stream written into a file opened earlier, like write_flac's.
Status write_flac_stream(OutputFile file, FlacStream& stream);

// encode_flac, then the whole stream written to path (created or replaced)
// through OutputFile::replace, so that nothing reaches the path before the
// file is complete on disk. A failed write returns the system's description
// of the error and leaves what was at the path as it was.
Status write_flac(const std::filesystem::path& path, const Rendered& rendered, int bits);
// The same into a file opened earlier, which it commits.
Status write_flac(OutputFile file, const Rendered& rendered, int bits);

}  // namespace corvalune::app
