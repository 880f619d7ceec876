#include "app/files/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvalune::app {

namespace {

Error system_error(int errnum) {
    return Error{std::generic_category().message(errnum)};
}

}  // namespace

Result<int> open_output(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return system_error(errno);
    return fd;
}

Status write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    Result<int> fd = open_output(path);
    if (!fd) return Error{fd.error()};
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(*fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int errnum = errno;
            ::close(*fd);
            return system_error(errnum);
        }
        done += static_cast<std::size_t>(n);
    }
    // A full disk can show only when the file is closed (network file systems).
    if (::close(*fd) != 0) return system_error(errno);
    return Status::success();
}

}  // namespace corvalune::app
