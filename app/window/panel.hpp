#pragma once
// The main panel's layout and texts as plain functions of what it shows: the
// design rectangle, the level meters, the volume value, the band-level line,
// the footer links and the status row. The drawing (screen.cpp) places what
// these give.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::live {

// The design rectangle's left, top and right edges, in points; every place
// on the panel is an offset from them.
struct Design {
    float x0 = 0.0f;
    float y0 = 0.0f;
    float x1 = 0.0f;
};

// A level meter's bar: its share of the track and its fill (0xRRGGBB).
struct MeterBar {
    float fraction = 0.0f;
    std::uint32_t fill = 0;
};

// The bar of a linear peak level: 60 dB of range up to 0 dBFS, the warning
// colour above -1.5 dBFS. Silence (or a level that is not a number) is an
// empty bar.
MeterBar meter_bar(float level);

// The volume as shown: "{sign}{whole dB} dB", rounded to the nearest whole
// decibel with halves to the even one; zero is "+0 dB".
std::string volume_text(float db);

// "Band level from Ostrevik: channel 1 -6.0 dB, channel 3 +1.5 dB" for the
// channels whose level is set (not 0); none when no channel's is.
std::optional<std::string> band_level_line(std::span<const float, 16> levels_db);

// Measures a text laid out unwrapped in the proportional family at 12 points.
using Measure = std::function<float(std::string_view text)>;

struct FooterPiece {
    std::string text;
    std::string_view link;  // empty: no link
    float x = 0.0f;         // left edge
    float width = 0.0f;
};

struct Footer {
    std::vector<FooterPiece> pieces;
    float start = 0.0f;  // the left edge of the first piece
};

// The footer's five pieces laid out left to right so that the last ends at
// the right limit.
Footer footer(float right_limit, const Measure& measure);

// Where the status row's texts go, left to right.
struct StatusRow {
    // The band-level line's left edge and the right end of its clip, when
    // there is a line.
    std::optional<std::array<float, 2>> band;
    // The right end of the status line's clip.
    float status_right = 0.0f;
};

// The band line ends 20 points before the footer (clipped 16 before it); the
// status line's clip ends 12 points before the band line, or 16 before the
// footer without one.
StatusRow status_row(float footer_start, std::optional<float> band_width);

}  // namespace corvalune::live
