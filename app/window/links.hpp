#pragma once
// The web addresses the window shows and opens. The reserved .example
// domains stand until the maker names real ones (the plug-in's maker address
// uses the same domain).
#include <string_view>

namespace corvalune::live::links {

// The maker's home page.
inline constexpr std::string_view kMaker = "https://kelm-music-labs.example/";
// Where messages to the maker go.
inline constexpr std::string_view kSupportMail = "support@kelm-music-labs.example";
// The player's own page on the maker's site.
inline constexpr std::string_view kPlayer = "https://kelm-music-labs.example/corvalune-player/";
// The full piano product's page.
inline constexpr std::string_view kFullProduct = "https://kelm-music-labs.example/corvalune/";
// The player's online user guide.
inline constexpr std::string_view kGuide = "https://kelm-music-labs.example/corvalune-player/guide/";
// The outside web service where songs are made and shared.
inline constexpr std::string_view kSongService = "https://tunecraft.example/";
inline constexpr std::string_view kSongServiceName = "Tunecraft";

// An address as the window writes it: without its scheme and without a
// closing "/" ("https://a.example/b/" is "a.example/b").
std::string_view shown(std::string_view address);

}  // namespace corvalune::live::links
