/*
 * Reads a whole file into a string with POSIX calls. Descriptor closes the descriptor on every
 * return path, including the exception handlers, and each failure is returned as the system's text
 * for its errno. A regular file's size only reserves capacity. The loop reads 64 KiB chunks until
 * read returns zero, retrying on EINTR, so files that report no size are still read in full.
 */
#include "app/files/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

namespace corvalune::app {

namespace {

Error system_error(int errnum) {
    return Error{std::generic_category().message(errnum)};
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return system_error(errno);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return system_error(errno);
    // A folder opens but does not read; say so rather than "Is a directory"
    // only on the first read.
    if (S_ISDIR(info.st_mode)) return system_error(EISDIR);
    std::string text;
    try {
        if (S_ISREG(info.st_mode) && info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                return system_error(errno);
            }
            if (n == 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        return system_error(ENOMEM);
    } catch (const std::length_error&) {
        // Thrown when the text would exceed the string's maximum size, which is reported as a file
        // too large.
        return system_error(EFBIG);
    }
    return text;
}

}  // namespace corvalune::app
