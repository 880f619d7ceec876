/*
 * Rewrites an MP4 so that its index box (moov) comes before its media data box (mdat). top_level
 * lists the top-level boxes. plan reads moov into memory and walks it, adding moov's size to each
 * chunk offset when moov is to move in front, and refusing files with an edit list. copy then
 * streams the boxes in order to a sink, writing the changed index just before mdat and leaving out
 * moov at its old place. Source and Sink hide whether a file or memory is used, so both
 * index_first overloads share plan and copy. A file whose index is already first is copied box by
 * box without the index being rewritten.
 */
#include "app/video/encode/mp4.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace corvalune::video::mp4 {

namespace {

// Containers lie at most five deep on the way to a chunk offset table
// (moov, trak, mdia, minf, stbl); a damaged file could nest far deeper than
// the stack allows.
constexpr int kMaxDepth = 32;
// The copy goes through a buffer this large.
constexpr std::size_t kBuffer = 8192;

// These texts are returned as they are, so callers may compare against them.
const Error kDamagedBox{"a damaged box"};
const Error kDamagedIndex{"a damaged index"};
const Error kTooLarge{"the video is too large for its index"};

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

void put_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void put_be64(std::uint8_t* p, std::uint64_t v) {
    put_be32(p, static_cast<std::uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<std::uint32_t>(v));
}

bool is(const std::uint8_t* type, std::string_view name) { return std::memcmp(type, name.data(), 4) == 0; }

Error system_error(std::string_view what) { return Error{std::string(what) + ": " + std::strerror(errno)}; }

// The walk covers the children of the container b. The first 8 bytes are skipped as the
// container's own header. Each child must be at least 8 bytes and fit inside the rest of b,
// otherwise the index counts as damaged. Offsets are changed in place, inside the caller's buffer.
Status walk(std::span<std::uint8_t> b, std::uint64_t delta, bool& edit_list, int depth) {
    if (depth > kMaxDepth) return kDamagedIndex;
    const std::size_t n = b.size();
    std::size_t off = 8;
    while (n >= 8 && off <= n - 8) {
        const std::uint32_t size = be32(&b[off]);
        // Stops here before a child could run past its parent or make no progress.
        if (size < 8 || size > n - off) return kDamagedIndex;
        const std::uint8_t* type = &b[off + 4];
        const bool narrow = is(type, "stco");
        if (narrow || is(type, "co64")) {
            // Version and flags, then the count: a box too short to hold them
            // is damaged, not read past.
            if (size < 16) return kDamagedIndex;
            const std::uint64_t count = be32(&b[off + 12]);
            const std::uint64_t width = narrow ? 4 : 8;
            // The entries must fit in the box after its 16 header bytes. count is 64-bit, so count
            // × width cannot overflow.
            if (count * width > size - 16) return kDamagedIndex;
            std::uint8_t* entry = &b[off + 16];
            for (std::uint64_t i = 0; i < count; ++i, entry += width) {
                if (narrow) {
                    // For example, an offset of 1000 with a moved index of 500 bytes becomes 1500.
                    // 32-bit tables that would pass 4 GiB are refused, not wrapped.
                    const std::uint64_t moved = std::uint64_t{be32(entry)} + delta;
                    if (moved > std::numeric_limits<std::uint32_t>::max()) return kTooLarge;
                    put_be32(entry, static_cast<std::uint32_t>(moved));
                } else {
                    put_be64(entry, be64(entry) + delta);
                }
            }
        } else if (is(type, "moov") || is(type, "trak") || is(type, "mdia") || is(type, "minf") ||
                   is(type, "stbl")) {
            // Only the containers on the way to the offset tables are entered. Every other box is
            // skipped whole.
            if (Status s = walk(b.subspan(off, size), delta, edit_list, depth + 1); !s) return s;
        } else if (is(type, "edts") || is(type, "elst")) {
            // Edit boxes are only noted here. plan turns the note into a refusal after the walk.
            edit_list = true;
        }
        off += size;
    }
    return {};
}

// A top-level box as the walk found it.
struct Box {
    std::uint64_t pos = 0;
    std::uint64_t size = 0;
    std::array<std::uint8_t, 4> type{};
    // 8, or 16 with a 64-bit size.
    std::uint32_t header = 8;
    // The size field was 0: the box runs to the end of the file.
    bool to_end = false;
};

// Where the move reads from and writes to: a file, or memory.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Reads exactly out.size() bytes at pos.
    virtual Status read(std::uint64_t pos, std::span<std::uint8_t> out) = 0;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual Status write(std::span<const std::uint8_t> bytes) = 0;
};

// What the move found in the source: its boxes, and the index as it is to be written.
struct Plan {
    std::vector<Box> boxes;
    std::size_t moov = 0;
    std::size_t mdat = 0;
    // The index comes after the media data and is to move in front of it.
    bool moved = false;
    std::vector<std::uint8_t> index;
};

// Walks the file box by box, reading only the headers. A file shorter than 8 bytes gives an empty
// list, and plan then reports it as having no index.
Result<std::vector<Box>> top_level(Source& in) {
    const std::uint64_t file = in.size();
    std::vector<Box> boxes;
    if (file < 8) return boxes;
    for (std::uint64_t pos = 0;;) {
        std::uint8_t head[16];
        if (Status s = in.read(pos, std::span(head, 8)); !s) return Error{s.error()};
        Box box;
        box.pos = pos;
        std::memcpy(box.type.data(), head + 4, 4);
        const std::uint32_t field = be32(head);
        // A size field of 1 means a 64-bit size follows the type. That needs the full 16-byte
        // header to be inside the file.
        if (field == 1) {
            if (file - pos < 16) return kDamagedBox;
            if (Status s = in.read(pos + 8, std::span(head + 8, 8)); !s) return Error{s.error()};
            box.size = be64(head + 8);
            box.header = 16;
        } else if (field == 0) {
            box.size = file - pos;
            box.to_end = true;
        } else {
            box.size = field;
        }
        // A box shorter than its own header would make the next one overlap it.
        if (box.size < box.header || box.size > file - pos) return kDamagedBox;
        boxes.push_back(box);
        const std::uint64_t next = pos + box.size;
        // Fewer than 8 bytes left belong to no box.
        if (file - next < 8) return boxes;
        pos = next;
    }
}

Result<Plan> plan(Source& in) {
    Result<std::vector<Box>> boxes = top_level(in);
    if (!boxes.ok()) return Error{boxes.error()};
    Plan p;
    p.boxes = std::move(*boxes);
    const auto first = [&](std::string_view type) {
        const auto it = std::find_if(p.boxes.begin(), p.boxes.end(),
                                     [&](const Box& b) { return is(b.type.data(), type); });
        return static_cast<std::size_t>(it - p.boxes.begin());
    };
    p.moov = first("moov");
    // first returns boxes.size() when the type is absent.
    if (p.moov == p.boxes.size()) return Error{"no index in the video"};
    p.mdat = first("mdat");
    if (p.mdat == p.boxes.size()) return Error{"no pictures in the video"};

    const Box& moov = p.boxes[p.moov];
    if (moov.size > std::numeric_limits<std::size_t>::max()) return kTooLarge;
    p.index.resize(static_cast<std::size_t>(moov.size));
    if (Status s = in.read(moov.pos, p.index); !s) return Error{s.error()};
    // The index moves only when mdat comes first. Otherwise it is walked with a delta of 0, which
    // only checks it and looks for edit lists.
    p.moved = p.boxes[p.mdat].pos < moov.pos;
    bool edit_list = false;
    // With a 64-bit size the children start 8 bytes later; the walk takes
    // the first 8 bytes it is given for the box's header.
    const std::span<std::uint8_t> box = std::span(p.index).subspan(moov.header - 8);
    // Moving moov in front of mdat pushes every media byte later by exactly moov's size, and that
    // is the delta.
    if (Status s = walk(box, p.moved ? moov.size : 0, edit_list, 0); !s) return Error{s.error()};
    if (edit_list) return Error{"the video has an edit list"};
    // A to_end size field is always the 8-byte form, so the first four bytes take the real size.
    if (p.moved && moov.to_end) {
        // In front, "to the end of the file" would take in the media data.
        if (moov.size > std::numeric_limits<std::uint32_t>::max()) return kTooLarge;
        put_be32(p.index.data(), static_cast<std::uint32_t>(moov.size));
    }
    return p;
}

Status copy(Source& in, const Plan& p, Sink& out) {
    std::vector<std::uint8_t> buffer(kBuffer);
    for (std::size_t i = 0; i < p.boxes.size(); ++i) {
        // The index is written right before mdat, and moov is skipped where it first stood. This
        // keeps every other box in its order.
        if (p.moved && i == p.mdat) {
            if (Status s = out.write(p.index); !s) return s;
        }
        if (p.moved && i == p.moov) continue;
        const Box& box = p.boxes[i];
        for (std::uint64_t done = 0; done < box.size;) {
            // Each box is copied in pieces of at most 8192 bytes, whatever its size.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, box.size - done));
            const std::span<std::uint8_t> part(buffer.data(), n);
            if (Status s = in.read(box.pos + done, part); !s) return s;
            if (Status s = out.write(part); !s) return s;
            done += n;
        }
    }
    return {};
}

class FileSource final : public Source {
public:
    explicit FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    // FileSource owns the descriptor from construction on.
    ~FileSource() override { ::close(fd_); }
    std::uint64_t size() const override { return size_; }
    Status read(std::uint64_t pos, std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(pos + done));
            // Interrupted reads are retried. A short read continues from where it stopped.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return system_error("the video could not be read");
            // The file shrank under the move.
            if (n == 0) return kDamagedBox;
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

private:
    int fd_;
    std::uint64_t size_;
};

class FileSink final : public Sink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    ~FileSink() override {
        // After close() the descriptor is -1, so it is not closed twice.
        if (fd_ >= 0) ::close(fd_);
    }
    Status write(std::span<const std::uint8_t> bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return system_error("the finished video could not be written");
            done += static_cast<std::size_t>(n);
        }
        return {};
    }
    // Closing is done separately so that its error reaches the caller; close errors can reveal
    // write failures.
    Status close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return system_error("the finished video could not be written");
        return {};
    }

private:
    int fd_;
};

class MemorySource final : public Source {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    Status read(std::uint64_t pos, std::span<std::uint8_t> out) override {
        // Reads past the end report a damaged box. Checking pos first keeps the subtraction from
        // wrapping.
        if (pos > bytes_.size() || out.size() > bytes_.size() - pos) return kDamagedBox;
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos), out.size(), out.begin());
        return {};
    }

private:
    std::span<const std::uint8_t> bytes_;
};

class MemorySink final : public Sink {
public:
    Status write(std::span<const std::uint8_t> bytes) override {
        // Appends at the end, since copy writes strictly in order.
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return {};
    }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace

Status index_first(const std::filesystem::path& source, const std::filesystem::path& destination) {
    const int in_fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) return system_error("the video could not be opened");
    const off_t end = ::lseek(in_fd, 0, SEEK_END);
    // FileSource does not exist yet, so the descriptor is closed here by hand.
    if (end < 0) {
        const Error e = system_error("the video could not be read");
        ::close(in_fd);
        return e;
    }
    FileSource in(in_fd, static_cast<std::uint64_t>(end));
    Result<Plan> p = plan(in);
    if (!p.ok()) return Error{p.error()};
    // The destination is opened only after plan succeeds, so a refused file creates no output.
    const int out_fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0) return system_error("the finished video could not be made");
    FileSink out(out_fd);
    if (Status s = copy(in, *p, out); !s) return s;
    return out.close();
}

Result<std::vector<std::uint8_t>> index_first(std::span<const std::uint8_t> source) {
    MemorySource in(source);
    Result<Plan> p = plan(in);
    if (!p.ok()) return Error{p.error()};
    MemorySink out;
    if (Status s = copy(in, *p, out); !s) return Error{s.error()};
    return std::move(out.bytes());
}

namespace shift {

// The caller's box must start with its own 8-byte header, which the walk skips.
Status inner(std::span<std::uint8_t> box, std::uint64_t delta, bool& edit_list) {
    return walk(box, delta, edit_list, 0);
}

}  // namespace shift

}  // namespace corvalune::video::mp4
