/*
 * Decides whether a chosen picture file may be used as a backdrop, and builds its pixel layer.
 * `allowed` checks the place, extension, file kind and size without reading any pixels. `open`
 * repeats that check, reads the file whole through `read_whole` and reads its header with
 * `decode`. `cover` turns the header into a scaled size and a crop window, and `layer` decodes at
 * that size, resamples the window, turns it upright and flattens it, then may blur and dim it.
 * Every refusal text goes through `name_of`, so each message names the file.
 */
#include "app/video/backdrop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "app/video/resample.hpp"
#include "app/video/utf8.hpp"
#include "engine/util/fatal.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::video::backdrop {

namespace fs = std::filesystem;

namespace {

// Compared with the count of decoded characters of the path, not its bytes.
constexpr std::size_t kMaxPathCharacters = 1000;

// File system types whose files live on another machine.
bool network_type(unsigned long type) {
    switch (type) {
        case 0x6969:      // NFS
        case 0x517B:      // SMB
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x5346414F:  // AFS
        case 0x6B414653:  // kAFS
        case 0x73757245:  // Coda
        case 0x564C:      // NCP
        case 0x00C36400:  // Ceph
        case 0x01021997:  // 9P
        case 0x0BD00BD0:  // Lustre
            return true;
        default:
            return false;
    }
}

// The last component of the path as raw bytes, or empty when it has none
// (a root, "..", "."). Trailing slashes and "." components are passed over.
std::string_view last_component(std::string_view p) {
    // Strips trailing slashes and "/." pairs until neither is left, so "/a/b/./" becomes "/a/b".
    // The size guards keep "/" and "/." from being cut away entirely.
    for (;;) {
        while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
        if (p.size() > 2 && p.ends_with("/.")) {
            p.remove_suffix(2);
            continue;
        }
        break;
    }
    const std::size_t slash = p.rfind('/');
    // With no slash, the whole text is the name. For "/" the name is empty, and for "/a/.." it is
    // "..", which the next line turns into empty.
    const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name == ".." || name == ".") return {};
    return name;
}

// The extension in ASCII lower case: the text after the last full stop of the
// last component, when that stop is not its first character.
std::string extension_of(const fs::path& path) {
    const std::string_view name = last_component(path.native());
    const std::size_t dot = name.rfind('.');
    // A leading dot does not start an extension, so ".png" has none, while "Holiday.JPG" gives
    // "jpg".
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

std::string with_name(std::string_view before, const fs::path& path, std::string_view after) {
    std::string text(before);
    text += name_of(path);
    text += after;
    return text;
}

// Owns one descriptor and closes it on every return path of `read_whole`. Copying is deleted so
// that no descriptor is closed twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The file whole, at most kMaxFileBytes (it may have grown since the check).
Result<std::vector<std::uint8_t>> read_whole(const fs::path& path) {
    // Non-blocking, so that something swapped in for the file since the check
    // (a pipe) cannot hold the thread; reads of a plain file do not block.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return Error{unreadable(path)};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error{unreadable(path)};
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) return Error{too_large(path)};
    // One byte more than the stated size, so a file that has grown since `fstat` fills the buffer
    // and triggers the growth below. For example, a stated size of 10 that is now 30 bytes reads
    // into 11, then 22, then 44 bytes.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (bytes.size() > kMaxFileBytes) return Error{too_large(path)};
            // Growth doubles the buffer but stops at kMaxFileBytes + 1. Filling that last size
            // means the file is over the limit.
            bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxFileBytes + 1));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        // A read interrupted by a signal is retried. Any other error, including a would-block on a
        // non-regular file, is a refusal.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error{unreadable(path)};
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxFileBytes) return Error{too_large(path)};
    bytes.resize(got);
    return bytes;
}

// Maps a decoder fault to its text: too_large keeps its own message, and every other fault reads
// as unreadable.
std::string refusal(decode::Fault fault, const fs::path& path) {
    return fault == decode::Fault::too_large ? too_large(path) : unreadable(path);
}

std::uint32_t whole(double v) { return num::round_saturate<std::uint32_t>(v); }

}  // namespace

Place local_path(const fs::path& path) {
    const std::string& raw = path.native();
    // An empty or relative path counts as neither.
    if (raw.empty() || raw.front() != '/') return Place::neither;
    if (utf8::decode(raw).size() > kMaxPathCharacters) return Place::neither;
    // The file system of the path, or of its nearest folder that exists.
    fs::path p = path;
    // Walks up the parents until `statfs` succeeds, so a missing file is judged by its nearest
    // existing folder. If even the root fails, the path is taken as local.
    for (;;) {
        struct statfs st {};
        if (::statfs(p.c_str(), &st) == 0) {
            return network_type(static_cast<unsigned long>(st.f_type)) ? Place::network : Place::local;
        }
        const fs::path parent = p.parent_path();
        if (parent == p || parent.empty()) return Place::local;
        p = parent;
    }
}

std::string name_of(const fs::path& path) {
    const std::string_view name = last_component(path.native());
    // Falls back to the whole path when it has no last component, as with "/".
    return utf8::lossy(name.empty() ? std::string_view(path.native()) : name);
}

std::string on_network(const fs::path& path) {
    return with_name("The background picture ", path, " is on the network. Copy it to this PC first.");
}

std::string unreadable(const fs::path& path) {
    return with_name("The background picture ", path, " couldn't be read. Choose a JPEG or PNG photo.");
}

std::string gone(const fs::path& path) { return with_name("The background picture ", path, " isn't there any more."); }

std::string too_large(const fs::path& path) {
    return with_name("The background picture ", path, " is too large. Choose one under 100 megapixels and 50 MB.");
}

// The checks run in this order, and the first failure is the text returned.
Status allowed(const fs::path& path) {
    switch (local_path(path)) {
        case Place::network: return Error{on_network(path)};
        case Place::neither: return Error{unreadable(path)};
        case Place::local: break;
    }
    const std::string ext = extension_of(path);
    if (ext != "jpg" && ext != "jpeg" && ext != "png") return Error{unreadable(path)};
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // `fs::status` follows links. A missing file, or one that is not a regular file, is reported
    // as gone rather than unreadable.
    if (ec || !fs::is_regular_file(status)) return Error{gone(path)};
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return Error{gone(path)};
    if (size > kMaxFileBytes) return Error{too_large(path)};
    return Status::success();
}

Result<Opened> open(const fs::path& path) {
    // The size in `allowed` is checked by path. `read_whole` checks it again on the opened
    // descriptor, since the file may change in between.
    if (const Status s = allowed(path); !s) return Error{s.error()};
    Result<std::vector<std::uint8_t>> bytes = read_whole(path);
    if (!bytes) return Error{bytes.error()};
    Opened o;
    o.bytes = std::move(*bytes);
    // The format comes from the extension alone: "png" means PNG, and "jpg" or "jpeg" mean JPEG.
    o.format = extension_of(path) == "png" ? decode::Format::png : decode::Format::jpeg;
    if (const decode::Fault f = decode::header(o.bytes, o.format, o.header); f != decode::Fault::none) {
        return Error{refusal(f, path)};
    }
    return o;
}

Cover cover(const decode::Header& h, std::uint32_t tw, std::uint32_t th, double position) {
    const double iw = h.width;
    const double ih = h.height;
    // Odd transforms (1, 3, 9, 11) are the quarter turns, whose stored width is shown as height.
    const bool quarter = (h.transform & 1) != 0;
    Cover c;
    std::uint32_t shown_w = 0;
    std::uint32_t shown_h = 0;
    if (quarter) {
        // The larger ratio makes both shown sides cover the window. For a 4000x3000 picture and a
        // 1920x1080 window, s = max(0.36, 0.48) = 0.48, giving 1920x1440.
        const double s = num::max(th / iw, tw / ih);
        // Taking the max keeps rounding from leaving a side short of the window, so the
        // subtractions below cannot wrap.
        c.sw = std::max(whole(iw * s), th);
        c.sh = std::max(whole(ih * s), tw);
        shown_w = c.sh;
        shown_h = c.sw;
    } else {
        const double s = num::max(th / ih, tw / iw);
        c.sw = std::max(whole(iw * s), tw);
        c.sh = std::max(whole(ih * s), th);
        shown_w = c.sw;
        shown_h = c.sh;
    }
    // NaN compares unequal to itself and becomes 0; any other value is clamped to 0..1.
    const double p = position != position ? 0.0 : num::clamp(position, 0.0, 1.0);
    c.ox = whole(static_cast<double>(shown_w - tw) * p);
    // In the 1920x1440 example with position 0.5, ox = 0 and oy = (1440 - 1080) x 0.5 = 180.
    c.oy = whole(static_cast<double>(shown_h - th) * p);
    const std::uint32_t ox = c.ox;
    const std::uint32_t oy = c.oy;
    // Maps the window from upright coordinates back into stored ones. For a half turn (2) in the
    // example, x = 1920 - 0 - 1920 = 0 and y = 1440 - 180 - 1080 = 180.
    switch (h.transform) {
        case 8: c.x = c.sw - ox - tw; c.y = oy; break;
        case 2: c.x = c.sw - ox - tw; c.y = c.sh - oy - th; break;
        case 16: c.x = ox; c.y = c.sh - oy - th; break;
        case 11: c.x = oy; c.y = ox; break;
        case 1: c.x = oy; c.y = c.sh - ox - tw; break;
        case 9: c.x = c.sw - oy - th; c.y = c.sh - ox - tw; break;
        case 3: c.x = c.sw - oy - th; c.y = ox; break;
        default: c.x = ox; c.y = oy; break;
    }
    // For a quarter turn, the window's sides are swapped in the stored picture.
    c.width = quarter ? th : tw;
    c.height = quarter ? tw : th;
    return c;
}

Result<std::vector<std::uint8_t>> layer(const fs::path& path, std::uint32_t tw, std::uint32_t th, double position,
                                        std::uint8_t treatment, Colour background) {
    Result<Opened> o = open(path);
    if (!o) return Error{o.error()};
    // A zero-sized window still reports refusals from `open` first, then yields an empty layer.
    if (tw == 0 || th == 0) return std::vector<std::uint8_t>{};
    const Cover c = cover(o->header, tw, th, position);
    decode::Rgba picture;
    // Asks for at least sw x sh pixels, so a JPEG may decode reduced; `resample` then scales to sw
    // x sh and cuts out the window.
    if (const decode::Fault f = decode::pixels(o->bytes, o->format, c.sw, c.sh, picture); f != decode::Fault::none) {
        return Error{refusal(f, path)};
    }
    // Releases the file bytes before the next large buffers are made; the decoded picture is
    // released the same way after resampling.
    o->bytes = {};
    premultiply(picture.pixels);
    const std::vector<std::uint8_t> part =
        resample(picture.pixels, picture.width, picture.height, c.sw, c.sh, {c.x, c.y, c.width, c.height});
    picture = {};
    std::vector<std::uint8_t> rgb = flatten(turn(part, c.width, c.height, o->header.transform), background);

    if (treatment == 2) {
        // The radius is a 64th of the longer side, at least 2; a 1920x1080 layer gets 30.
        const std::size_t r = std::max<std::size_t>(std::max(tw, th) / 64, 2);
        for (int pass = 0; pass < 3; ++pass) {
            // Rows: th lines of tw pixels, each row tw*3 bytes apart, pixels 3 bytes apart.
            blur(rgb, tw, th, static_cast<std::size_t>(tw) * 3, 3, r);
            // Columns: tw lines of th pixels, each column 3 bytes apart, pixels a row apart.
            blur(rgb, th, tw, 3, static_cast<std::size_t>(tw) * 3, r);
        }
    }
    if (treatment == 1 || treatment == 2) {
        const unsigned b[3] = {background.r, background.g, background.b};
        // Averages each byte with the background, rounding halves up: 200 over 51 gives (200 + 51
        // + 1) / 2 = 126.
        for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((rgb[i] + b[i % 3] + 1) / 2);
    }
    return rgb;
}

void blur(std::span<std::uint8_t> pixels, std::size_t n, std::size_t lines, std::size_t stride, std::size_t step,
          std::size_t r) {
    // A line of zero pixels would make n - 1 wrap in the index clamps below.
    if (n == 0) fatal("a blurred line has at least one pixel");
    // A copy of the line, so the running sums read the original values while results are written
    // in place.
    std::vector<std::uint8_t> line(n * 3);
    const std::size_t span = 2 * r + 1;
    for (std::size_t l = 0; l < lines; ++l) {
        std::uint8_t* base = pixels.data() + l * stride;
        for (std::size_t j = 0; j < n; ++j) std::copy_n(base + j * step, 3, &line[j * 3]);
        std::uint64_t sum[3] = {0, 0, 0};
        for (std::size_t i = 0; i < span; ++i) {
            // Indices -r..r, each limited to 0..n-1.
            const std::size_t at = i < r ? 0 : std::min(i - r, n - 1);
            for (int c = 0; c < 3; ++c) sum[c] += line[at * 3 + c];
        }
        for (std::size_t j = 0; j < n; ++j) {
            // Adding r before dividing by 2r + 1 rounds the mean to nearest.
            for (int c = 0; c < 3; ++c) base[j * step + c] = static_cast<std::uint8_t>((sum[c] + r) / span);
            // Slides the window one pixel, adding the clamped pixel j + r + 1 and dropping j - r.
            // With r = 2, j = 0 holds pixels 0,0,0,1,2; the step adds 3 and drops 0. Adding before
            // subtracting keeps the unsigned sum from going below zero.
            const std::size_t in = std::min(j + r + 1, n - 1);
            const std::size_t out = j < r ? 0 : j - r;
            for (int c = 0; c < 3; ++c) sum[c] = sum[c] + line[in * 3 + c] - line[out * 3 + c];
        }
    }
}

}  // namespace corvalune::video::backdrop
