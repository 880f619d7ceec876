#include "app/files/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <utility>

#include "app/files/temporaries.hpp"

namespace corvalune::app {

namespace {

namespace fs = std::filesystem;

// As many links as the system follows in one path before it gives up.
constexpr int kMostLinks = 40;
// Names tried for the temporary file before giving up on a crowded folder.
constexpr int kMostNames = 100;

Error system_error(int errnum) {
    return Error{std::generic_category().message(errnum)};
}

// The target's name, a dot, the process id and ".part" (with a count after
// the id when that name is taken), in the target's folder; a name too long
// for the file system is shortened at its front part.
fs::path temporary_name(const fs::path& target, int attempt) {
    std::string suffix(1, '.');
    suffix.append(std::to_string(::getpid()));
    if (attempt > 0) suffix.append(1, '-').append(std::to_string(attempt));
    suffix.append(".part");
    std::string name = target.filename().native();
    if (name.size() + suffix.size() > NAME_MAX) name.resize(NAME_MAX - suffix.size());
    return target.parent_path() / (name + suffix);
}

}  // namespace

fs::path write_target(const fs::path& path) {
    fs::path target = path;
    for (int hop = 0; hop < kMostLinks; ++hop) {
        struct stat info {};
        if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return target;
        std::error_code ec;
        const fs::path next = fs::read_symlink(target, ec);
        if (ec) return target;
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return target;
}

OutputFile::OutputFile(int fd, fs::path temporary, fs::path target)
    : fd_(fd), temporary_(std::move(temporary)), target_(std::move(target)) {
    if (!temporary_.empty()) slot_ = remember_temporary(temporary_);
}

Result<OutputFile> OutputFile::replace(const fs::path& path) {
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (!exists && errno == ELOOP) return system_error(ELOOP);
    if (exists && !S_ISREG(info.st_mode)) return in_place(path);
    const fs::path target = write_target(path);
    if (exists) {
        // A link the system resolves its own way (/dev/stdout into
        // /proc/self/fd) has no path of its own to rename onto.
        struct stat reached {};
        if (::stat(target.c_str(), &reached) != 0 || reached.st_dev != info.st_dev || reached.st_ino != info.st_ino)
            return in_place(path);
        // A file its owner made read-only keeps that protection: a rename
        // would replace it where writing to it is refused.
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return system_error(errno);
    }

    for (int attempt = 0; attempt < kMostNames; ++attempt) {
        fs::path temporary = temporary_name(target, attempt);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return system_error(errno);
        }
        OutputFile file(fd, std::move(temporary), target);
        if (exists) (void)::fchmod(fd, info.st_mode & 0777);
        return file;
    }
    return system_error(EEXIST);
}

Result<OutputFile> OutputFile::in_place(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return system_error(errno);
    return OutputFile(fd, {}, path);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temporary_(std::exchange(other.temporary_, {})),
      target_(std::move(other.target_)),
      slot_(std::exchange(other.slot_, std::nullopt)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        discard();
        fd_ = std::exchange(other.fd_, -1);
        temporary_ = std::exchange(other.temporary_, {});
        target_ = std::move(other.target_);
        slot_ = std::exchange(other.slot_, std::nullopt);
    }
    return *this;
}

OutputFile::~OutputFile() {
    discard();
}

void OutputFile::discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
    if (slot_) forget_temporary(*std::exchange(slot_, std::nullopt));
}

Status OutputFile::write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return Status::success();
}

Status OutputFile::commit() {
    if (fd_ < 0) return system_error(EBADF);
    const int fd = std::exchange(fd_, -1);
    const bool replacing = !temporary_.empty();
    int errnum = 0;
    if (replacing && ::fsync(fd) != 0) errnum = errno;
    if (::close(fd) != 0 && errnum == 0) errnum = errno;
    if (errnum == 0 && replacing && ::rename(temporary_.c_str(), target_.c_str()) != 0) errnum = errno;
    if (errnum != 0) {
        discard();
        return system_error(errnum);
    }
    temporary_.clear();
    if (slot_) forget_temporary(*std::exchange(slot_, std::nullopt));
    return Status::success();
}

Status write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    Result<OutputFile> file = OutputFile::replace(path);
    if (!file) return Error{file.error()};
    return write_file(std::move(file).value(), bytes);
}

Status write_file(OutputFile file, std::span<const std::uint8_t> bytes) {
    if (Status s = file.write(bytes); !s) return s;
    return file.commit();
}

}  // namespace corvalune::app
