#pragma once
// The About box: the info column with the version, the maker and the
// buttons, the credits column, and the details text a fault report carries.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvalune::gui {

// What was pressed in the info or credits column, at most one a frame.
struct AboutPress {
    enum class Kind : std::uint8_t { copy_details, credits, close, link };
    Kind kind = Kind::close;
    std::string address;  // for link
    friend bool operator==(const AboutPress&, const AboutPress&) = default;
};

// One acknowledgement: its text and an optional web address under it.
struct Credit {
    std::string_view text;
    std::string_view link;  // empty: none
};

// The acknowledgements in the order shown.
std::span<const Credit> credits();

// The credits list's height for a window of the given height in points: 80
// at the design height, 220 at most.
float credits_height(float window_height);

// The info column and, while `show_credits`, the credits column beside it;
// the credits list's press wins over the info column's.
std::optional<AboutPress> about_box(std::string_view product, bool copied, bool show_credits);
std::optional<AboutPress> about_info(std::string_view product, bool copied, bool show_credits);
std::optional<AboutPress> credits_list(float height);

}  // namespace corvalune::gui

namespace corvalune::live {

inline constexpr std::string_view kVersion = "1.0.8";
inline constexpr std::string_view kBuild = "407406f";

// The name of an output kind: "Shared", "Exclusive", "Silent", "Host".
std::string_view output_kind_name(std::uint32_t kind);

// What the details text reports.
struct Details {
    std::string system;  // the running system's one-line description
    bool hosted = true;
    std::string host_info;         // hosted
    std::uint32_t output_kind = 0; // stand-alone: the output, its name and rate
    std::string output_name;
    double rate = 0.0;
    std::optional<std::string> midi_in;
    std::optional<std::uint16_t> osc_port;
    std::size_t room = 0;
    float volume = 0.0f;
    std::uint64_t dropouts = 0;
    std::uint64_t late_notes = 0;
};

// Eight lines joined by line feeds (none after the last).
std::string details_text(const Details& d);

}  // namespace corvalune::live
