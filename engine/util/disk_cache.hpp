#pragma once
// Best-effort file caches in the per-user cache folder. Entries are published
// by writing a private temporary file (its name carries the process id,
// created exclusively, never through a symbolic link) and renaming it into
// place, so a reader sees either nothing or a whole file. Every failure is
// silent: the caller recomputes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvalune::cache {

// True when "CORVALUNE_NO_CACHE" is set, to any value (empty included).
bool disabled();

// The folder for one cache, "$XDG_CACHE_HOME/corvalune/<name>" (XDG_CACHE_HOME
// defaults to ~/.cache), created with mode 0700 when missing, missing parents
// included. None when caching is disabled, no home is known, or the folder
// cannot be made or is not a plain directory of ours.
std::optional<std::filesystem::path> folder(std::string_view name);

// The whole file when it is a regular file (not a link) of exactly `size`
// bytes; none otherwise.
std::optional<std::vector<std::uint8_t>> read_exact(const std::filesystem::path& path, std::size_t size);

// Writes bytes to "<stem>.<work><pid>" beside `path` (work = "tmp" unless a
// cache names its own) and renames it onto `path`. Returns false on any
// failure (and removes the temporary file).
bool publish(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
             std::string_view work = "tmp");

// FNV-1a, 64 bits, one byte at a time.
class Fnv1a {
public:
    void add(std::span<const std::uint8_t> bytes);
    void add_u64(std::uint64_t v);  // 8 little-endian bytes
    void add_f64(double v);         // its bit pattern, 8 little-endian bytes
    std::uint64_t value() const { return h_; }

private:
    std::uint64_t h_ = 0xCBF29CE484222325ULL;
};

}  // namespace corvalune::cache
