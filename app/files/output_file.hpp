#pragma once
// Creating and writing the renderer's output files. A file is written under a
// temporary name beside its path and renamed onto the path only when it is
// complete and on disk, so a failed or interrupted write leaves whatever was
// at the path as it was. Failures carry the system's description of the
// error, which callers wrap with the path.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "engine/util/result.hpp"

namespace corvalune::app {

// The file a write to path reaches: path itself or, when path is a symbolic
// link, where the chain of links leads (also when it leads to nothing yet).
std::filesystem::path write_target(const std::filesystem::path& path);

// A file being written, created or replaced by commit(). Dropping it without
// a successful commit() removes its temporary file.
class OutputFile {
public:
    // Writes under a temporary name in the folder of write_target(path),
    // created exclusively (never through a link) with the replaced file's
    // permissions. A path that names something other than a regular file (a
    // device such as /dev/null, a pipe, a folder), or one the system reaches
    // through a link with no path of its own (/dev/stdout), is opened in
    // place instead, so it is written to, or refused, as before. A file that
    // exists and may not be written is refused, not replaced.
    static Result<OutputFile> replace(const std::filesystem::path& path);
    // Opens path itself for writing, created or truncated: for a file that
    // readers watch while it grows.
    static Result<OutputFile> in_place(const std::filesystem::path& path);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // The open descriptor, -1 after commit().
    int fd() const { return fd_; }

    // Appends every byte at the current position.
    Status write(std::span<const std::uint8_t> bytes);

    // Flushes the file to disk, closes it and renames it onto its path; a
    // file written in place is only closed. Any failure (a full disk or a
    // failing server often shows only here) removes the temporary file.
    Status commit();

private:
    OutputFile(int fd, std::filesystem::path temporary, std::filesystem::path target);
    void discard();

    int fd_ = -1;
    std::filesystem::path temporary_;  // empty when written in place
    std::filesystem::path target_;
    std::optional<std::size_t> slot_;  // the temporary's registration for signals
};

// The whole of bytes written to path through OutputFile::replace.
Status write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// The whole of bytes written into a file opened earlier, then committed.
Status write_file(OutputFile file, std::span<const std::uint8_t> bytes);

}  // namespace corvalune::app
