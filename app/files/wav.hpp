#pragma once
// WAV output: stereo frames as 32-bit float, 24-bit or 16-bit integer samples,
// little-endian. A file whose data grows past 4 GiB becomes RF64; smaller ones
// stay plain RIFF WAVE.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/files/format.hpp"
#include "engine/stream/render.hpp"
#include "engine/util/result.hpp"

typedef struct sf_private_tag SNDFILE;

namespace corvalune::app {

class OutputFile;

// A WAV file being written. Integer formats take the samples through the
// project's one conversion (samples.hpp); float samples are written unchanged.
// libsndfile writes through this writer's own I/O, so every failure of the
// system, also one while the header is completed at close, is caught with its
// reason. A writer dropped without close() still completes an in-place file's
// header (without reporting a failure) and removes a temporary one.
class WavWriter {
public:
    // Writes path itself from the start, created or truncated, so a reader
    // may watch it grow (see update_header). With the number of frames to
    // come known and small enough, the header is plain RIFF WAVE from the
    // start; otherwise it is RF64, turned into RIFF WAVE at close when the
    // data stayed under 4 GiB. Fails with the system's or the writer's
    // description of the error.
    static Result<WavWriter> create(const std::filesystem::path& path, std::uint32_t rate, Format format,
                                    std::optional<std::uint64_t> frames = std::nullopt);
    // The same into an opened output file, which close() commits.
    static Result<WavWriter> create(OutputFile file, std::uint32_t rate, Format format,
                                    std::optional<std::uint64_t> frames = std::nullopt);
    // Whether an opened output file can take a WAV file: the header is
    // completed at close by seeking back to it, which a pipe cannot. Fails
    // with the system's description of the error.
    static Status can_take(const OutputFile& file);

    WavWriter(WavWriter&& other) noexcept;
    WavWriter& operator=(WavWriter&& other) noexcept;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter();

    // Appends min(left, right) frames, each its left then its right sample.
    Status write(std::span<const float> left, std::span<const float> right);
    // Completes the header and commits the output file.
    Status close();
    // Writes the header's lengths for the frames so far and flushes the file
    // to disk, so a reader sees a complete file while it grows.
    Status update_header();

private:
    struct Sink;
    WavWriter(SNDFILE* file, std::unique_ptr<Sink> sink, Format format);
    void release();
    std::string fault() const;

    SNDFILE* file_ = nullptr;
    std::unique_ptr<Sink> sink_;  // where libsndfile's I/O goes; its address stays put
    Format format_ = Format::F32;
    std::vector<float> floats_;
    std::vector<std::int32_t> ints_;
    std::vector<std::int16_t> shorts_;
};

// The frames of the shorter channel of a render, at its sample rate, written
// through OutputFile::replace: the file appears at path only when complete.
Status write_wav(const std::filesystem::path& path, const Rendered& rendered, Format format);
// The same into a file opened earlier, which it commits.
Status write_wav(OutputFile file, const Rendered& rendered, Format format);

}  // namespace corvalune::app
