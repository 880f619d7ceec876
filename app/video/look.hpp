#pragma once
// What a song video shows (the look the make-video dialog chooses), the two
// frame shapes with their fixed layout, and the three colour themes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/video/picture.hpp"

namespace corvalune::video {

enum class ThemeName : std::uint8_t {
    Kelm = 0,  // "Dark" in the dialog
    Warm = 1,
    Light = 2,
};

struct Look {
    std::string title;
    std::string second;     // the line under the title; may be empty
    std::string made_with;  // "Made with Corvalune", "Made with Ostrevik + Corvalune", ...
    std::optional<std::filesystem::path> picture;  // the backdrop picture
    double position = 0.5;           // crop position of the backdrop, 0 to 1
    std::uint8_t treatment = 0;      // backdrop: 0 as is, 1 dimmed, 2 blurred and dimmed
    std::optional<Colour> note;      // a fixed note colour; none: the theme's, shaded by velocity
    bool tag = true;                 // the bottom line is shown
    bool card = true;                // the end card is shown
    bool bar = true;                 // the progress bar is shown
    bool landscape = false;          // wide (1920 x 1080) instead of tall (1080 x 1920)
    ThemeName theme = ThemeName::Kelm;
};

// The fixed numbers of one shape, in pixels of the frame (y grows downwards;
// text positions are baselines, text sizes pixels per em).
struct ShapeLayout {
    int width;
    int height;
    int margin;
    int title_band;  // height of the title band; the fade starts at this row
    int fade_end;    // first row after the fade
    double second_size;
    int second_baseline;
    int bar_top;
    int bar_bottom;
    int entry_line;  // a note's lower edge is here one fall time before it sounds
    int keyboard_top;
    int keyboard_height;
    double fall_time;  // seconds from the entry line to the keyboard top
    int bottom_top;    // first row of the bottom band
    double made_with_size;
    int made_with_baseline;
    double domain_size;
    int domain_baseline;
    bool one_line;  // the bottom line's two texts on one line
    int icon_size;
    int icon_top;
    double card_made_with_size;
    int card_made_with_baseline;
    double product_largest;
    double product_smallest;
    int product_baseline;
    double card_domain_size;
    int card_domain_baseline;
    double halo_x;
    double halo_y;
    double halo_rx;
    double halo_ry;
    double title_largest;
    double title_smallest;
    int title_baseline;
};

inline constexpr ShapeLayout kTall{
    .width = 1080, .height = 1920, .margin = 72, .title_band = 312, .fade_end = 400,
    .second_size = 34, .second_baseline = 290, .bar_top = 330, .bar_bottom = 336,
    .entry_line = 300, .keyboard_top = 1500, .keyboard_height = 115, .fall_time = 2.6,
    .bottom_top = 1670, .made_with_size = 32, .made_with_baseline = 1742,
    .domain_size = 32, .domain_baseline = 1790, .one_line = false,
    .icon_size = 150, .icon_top = 560, .card_made_with_size = 40, .card_made_with_baseline = 830,
    .product_largest = 64, .product_smallest = 44, .product_baseline = 910,
    .card_domain_size = 54, .card_domain_baseline = 1040,
    .halo_x = 540, .halo_y = 806, .halo_rx = 700, .halo_ry = 600,
    .title_largest = 84, .title_smallest = 56, .title_baseline = 236,
};

inline constexpr ShapeLayout kWide{
    .width = 1920, .height = 1080, .margin = 96, .title_band = 190, .fade_end = 240,
    .second_size = 30, .second_baseline = 158, .bar_top = 186, .bar_bottom = 192,
    .entry_line = 200, .keyboard_top = 750, .keyboard_height = 180, .fall_time = 2.0,
    .bottom_top = 980, .made_with_size = 28, .made_with_baseline = 1034,
    .domain_size = 28, .domain_baseline = 1034, .one_line = true,
    .icon_size = 130, .icon_top = 250, .card_made_with_size = 36, .card_made_with_baseline = 480,
    .product_largest = 60, .product_smallest = 44, .product_baseline = 556,
    .card_domain_size = 48, .card_domain_baseline = 670,
    .halo_x = 960, .halo_y = 480, .halo_rx = 900, .halo_ry = 520,
    .title_largest = 64, .title_smallest = 44, .title_baseline = 112,
};

struct Theme {
    Colour background;
    Colour octave;   // octave guide lines
    Colour edge;     // keyboard edge lines
    Colour bed;      // keyboard bed
    Colour white;    // white keys
    Colour black;    // black keys
    Colour channel10;
    Colour channel11;
    Colour other;    // notes on other channels
    Colour title;    // title and end-card product line
    Colour second;   // second line, made-with text, end-card "Made with"
    Colour track;    // progress bar track
    Colour fill;     // progress bar fill
    Colour domain;   // the maker's domain
    Colour halo;     // end-card halo
    double halo_strength;
    double softest;  // the share of its colour a note of velocity 0 keeps
};

inline constexpr Theme kThemes[3] = {
    {{0x0F, 0x11, 0x15}, {0x1E, 0x22, 0x2A}, {0x2A, 0x2F, 0x3A}, {0x0F, 0x11, 0x15}, {0xE8, 0xEA, 0xEE},
     {0x18, 0x1A, 0x20}, {0xFF, 0x96, 0x14}, {0x3C, 0xD2, 0x5A}, {0x46, 0x96, 0xFF}, {0xE9, 0xEB, 0xF0},
     {0xA4, 0xAB, 0xB8}, {0x2A, 0x2F, 0x3A}, {0x46, 0x96, 0xFF}, {0x46, 0x96, 0xFF}, {0x46, 0x96, 0xFF},
     0.16, 0.55},
    {{0x15, 0x11, 0x0F}, {0x26, 0x1F, 0x1B}, {0x3A, 0x2F, 0x28}, {0x15, 0x11, 0x0F}, {0xB9, 0xAB, 0x99},
     {0x1C, 0x16, 0x13}, {0xFF, 0x7A, 0x59}, {0xFF, 0xC2, 0x4B}, {0xF4, 0xF1, 0xEA}, {0xF4, 0xF1, 0xEA},
     {0xB9, 0xAB, 0x9C}, {0x3A, 0x2F, 0x28}, {0xFF, 0xC2, 0x4B}, {0xFF, 0xC2, 0x4B}, {0xFF, 0x7A, 0x59},
     0.14, 0.55},
    {{0xE9, 0xEC, 0xF0}, {0xD3, 0xD8, 0xDF}, {0x3A, 0x3F, 0x4A}, {0x5F, 0x66, 0x72}, {0xFF, 0xFF, 0xFF},
     {0x1F, 0x22, 0x28}, {0xC2, 0x5A, 0x00}, {0x13, 0x8A, 0x3A}, {0x1F, 0x5A, 0xD6}, {0x11, 0x14, 0x18},
     {0x4B, 0x52, 0x60}, {0xCF, 0xD4, 0xDC}, {0x1F, 0x5A, 0xD6}, {0x1F, 0x5A, 0xD6}, {0x1F, 0x5A, 0xD6},
     0.10, 0.75},
};

inline const Theme& theme_of(ThemeName name) {
    const auto i = static_cast<std::uint8_t>(name);
    return kThemes[i < 3 ? i : 0];
}

// The maker's web domain on the bottom line and the end card.
inline constexpr const char* kMakerDomain = "corvalune.com";

}  // namespace corvalune::video
