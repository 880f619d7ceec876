#include "engine/util/disk_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace corvalune::cache {
namespace {

// Makes one folder level with mode 0700 if missing; accepts an existing
// directory only when it is a real directory (not a link).
bool ensure_directory(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode);
}

// Makes a folder and its missing parents, each with mode 0700. Unlike our own
// folder, the base may be reached through links: a user may well keep the
// cache home on another disk.
bool ensure_parents(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const auto parent = dir.parent_path();
    if (parent != dir && !parent.empty() && !ensure_parents(parent)) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool disabled() { return std::getenv("CORVALUNE_NO_CACHE") != nullptr; }

std::optional<std::filesystem::path> folder(std::string_view name) {
    if (disabled()) return std::nullopt;
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        base = std::filesystem::path(home) / ".cache";
    } else {
        return std::nullopt;
    }
    if (!ensure_parents(base)) return std::nullopt;
    const auto ours = base / "corvalune";
    if (!ensure_directory(ours)) return std::nullopt;
    // Our own folder must belong to us and be closed to others: a folder
    // planted by another user could swap entries under us.
    struct stat st {};
    if (::lstat(ours.c_str(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
        return std::nullopt;
    }
    const auto dir = ours / std::string(name);
    if (!ensure_directory(dir)) return std::nullopt;
    return dir;
}

std::optional<std::vector<std::uint8_t>> read_exact(const std::filesystem::path& path, std::size_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> result;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size) {
        std::vector<std::uint8_t> bytes(size);
        std::size_t done = 0;
        bool ok = true;
        while (done < size) {
            const ssize_t n = ::read(fd, bytes.data() + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (ok) result = std::move(bytes);
    }
    ::close(fd);
    return result;
}

bool publish(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, std::string_view work) {
    auto temporary = path;
    temporary.replace_extension(std::string(work) + std::to_string(::getpid()));
    // A leftover of an earlier process with the same id would block the
    // exclusive create; the folder is ours alone, so it can go.
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = write_all(fd, bytes);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

void Fnv1a::add(std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) {
        h_ ^= b;
        h_ *= 0x100000001B3ULL;
    }
}

void Fnv1a::add_u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        const std::uint8_t b = static_cast<std::uint8_t>(v >> (8 * i));
        add(std::span(&b, 1));
    }
}

void Fnv1a::add_f64(double v) { add_u64(std::bit_cast<std::uint64_t>(v)); }

}  // namespace corvalune::cache
