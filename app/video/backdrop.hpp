#pragma once
// Backdrop pictures: whether a chosen picture file may be used, and its
// pixels upright by its EXIF orientation, scaled to cover a window of the
// video frame and cropped at a chosen position. Every refusal is a complete
// sentence that names the picture by its file name.
//
// On this system "on the network" means the file lies on a network file
// system (NFS, SMB/CIFS, AFS, Coda, NCP, Ceph, 9P, Lustre), found from the
// file system's type; a path is usable when it is absolute. The picture
// check, the small copy (hand.hpp) and the vivid colour (palette.hpp) are
// what the player's OSC picture-colour answer calls.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "app/video/decode.hpp"
#include "app/video/picture.hpp"
#include "engine/util/result.hpp"

namespace corvalune::video::backdrop {

inline constexpr std::uintmax_t kMaxFileBytes = 50'000'000;

enum class Place : std::uint8_t { network, local, neither };

// Network file system, local file system, or not a whole path on this
// machine (relative, or longer than 1000 characters).
Place local_path(const std::filesystem::path& path);

// The name shown in texts: the path's last component (not "..") as UTF-8
// with invalid bytes replaced; the whole path when it has none.
std::string name_of(const std::filesystem::path& path);

// The refusal texts.
std::string on_network(const std::filesystem::path& path);
std::string unreadable(const std::filesystem::path& path);
std::string gone(const std::filesystem::path& path);
std::string too_large(const std::filesystem::path& path);

// Success, or the text of the first check that fails: the place, the
// extension (jpg, jpeg or png in any letter case), the file (there, a plain
// file after following links) and its size (at most 50,000,000 bytes). Reads
// no pixels.
Status allowed(const std::filesystem::path& path);

// An opened picture: the file's bytes, its format (by extension) and header.
struct Opened {
    std::vector<std::uint8_t> bytes;
    decode::Format format = decode::Format::jpeg;
    decode::Header header;
};

// allowed, then the file read whole and its header checked (a zero side is
// unreadable; a side of 20001 or more, or 100,000,001 pixels or more, too
// large).
Result<Opened> open(const std::filesystem::path& path);

// The shown size of an opened picture: its sides swap for a quarter turn.
inline std::uint32_t shown_width(const decode::Header& h) { return (h.transform & 1) ? h.height : h.width; }
inline std::uint32_t shown_height(const decode::Header& h) { return (h.transform & 1) ? h.width : h.height; }

// How the picture is scaled to cover a window of tw x th and where the window
// lies: the scaled picture as stored (sw x sh) and the window's rectangle in
// it, before the turn that shows it upright.
struct Cover {
    std::uint32_t sw = 0;
    std::uint32_t sh = 0;
    std::uint32_t ox = 0;  // the window's offset in the shown, scaled picture
    std::uint32_t oy = 0;
    std::uint32_t x = 0;  // the window mapped back into the stored, scaled picture
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
Cover cover(const decode::Header& h, std::uint32_t tw, std::uint32_t th, double position);

// The backdrop layer: tw x th RGB pixels of the picture covering the window,
// cropped at position (0 left or top, 0.5 middle, 1 right or bottom),
// flattened over the background, then by treatment 0 as is, 1 dimmed, 2
// blurred and dimmed.
Result<std::vector<std::uint8_t>> layer(const std::filesystem::path& path, std::uint32_t tw, std::uint32_t th,
                                        double position, std::uint8_t treatment, Colour background);

// A box blur of radius r along one direction, in place: `lines` lines of n
// pixels (3 bytes each, `step` bytes apart), line i starting at i x stride.
// Edges repeat. n is at least 1.
void blur(std::span<std::uint8_t> pixels, std::size_t n, std::size_t lines, std::size_t stride, std::size_t step,
          std::size_t r);

}  // namespace corvalune::video::backdrop
