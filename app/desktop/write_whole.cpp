/*
 * Implements the replace-by-rename write. write_whole creates the parent folders, writes every
 * byte through write_all into the file named by work_name, closes it and renames it over the
 * target. failure turns each failing step into an Error that ends with the system's text for the
 * errno.
 */
#include "app/desktop/write_whole.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace corvalune::desktop {
namespace {

namespace fs = std::filesystem;

Error failure(std::string what, int errnum) {
    return Error{what + ": " + std::generic_category().message(errnum) + "."};
}

// Writes every byte; the errno of the failure, or 0.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    // write may accept only part of the span, so the loop resumes from done, and an interrupted
    // call is tried again.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

fs::path work_name(const fs::path& target) {
    // The process id keeps two processes that write the same target from sharing one work file.
    return fs::path(target.native() + "." + std::to_string(::getpid()) + ".part");
}

Status write_whole(const fs::path& target, std::span<const std::uint8_t> bytes) {
    const fs::path folder = target.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return failure("The folder " + folder.string() + " could not be created", ec.value());
    }

    const fs::path work = work_name(target);
    // O_NOFOLLOW makes the open fail when the work name is a symbolic link, and O_TRUNC empties a
    // leftover file of the same name.
    const int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return failure(work.string() + " could not be written", errno);
    int errnum = write_all(fd, bytes);
    // A full disk can show only when the file is closed (network file systems).
    if (::close(fd) != 0 && errnum == 0) errnum = errno;
    // A failed write or close leaves the target untouched.
    if (errnum != 0) return failure(work.string() + " could not be written", errnum);

    // The work file sits beside the target, so the rename replaces it in a single step on the same
    // file system.
    if (::rename(work.c_str(), target.c_str()) != 0) {
        errnum = errno;
        ::unlink(work.c_str());
        return failure(work.string() + " could not replace " + target.string(), errnum);
    }
    return Status::success();
}

}  // namespace corvalune::desktop
