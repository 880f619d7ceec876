#pragma once
// The on-screen keyboard and pedal bars as plain functions: the keys'
// geometry, what a press at a point plays, which keys are lit, and what the
// pedal bars ask to send. The drawing and the mouse (keyboard.cpp) use them
// each frame.
#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace corvalune::live::keyboard {

inline constexpr std::uint8_t kLowest = 21;
inline constexpr std::uint8_t kHighest = 108;
inline constexpr int kWhites = 52;
inline constexpr int kBlacks = 36;
// A black key's height over a white key's.
inline constexpr float kBlackDepth = 0.62f;

// Keys whose pitch class is 1, 3, 6, 8 or 10.
bool black(int key);

// The white and black keys in ascending order.
std::array<std::uint8_t, kWhites> whites();
std::array<std::uint8_t, kBlacks> blacks();

// The keyboard placed in an area: 52 white keys of width w (at most 28),
// centred between the area's edges, h = 3w high from the top.
struct Layout {
    float left = 0.0f;
    float right = 0.0f;
    float top = 0.0f;
    float bottom = 0.0f;
    float w = 0.0f;
    float h = 0.0f;
};
Layout layout(float area_left, float area_right, float top);

struct Span {
    float x0 = 0.0f;
    float y0 = 0.0f;
    float x1 = 0.0f;
    float y1 = 0.0f;
};

// The i-th white key (a point of the panel shows between white keys), and a
// black key, centred on the boundary after the white key below it.
Span white_span(const Layout& l, int index);
Span black_span(const Layout& l, std::uint8_t key);

// What a press plays: the key and its velocity, 4 at a key's top edge to 120
// at its bottom; none outside the keyboard (its edges count as inside).
struct Hit {
    std::uint8_t key = 0;
    std::uint8_t velocity = 0;
    friend bool operator==(const Hit&, const Hit&) = default;
};
std::optional<Hit> hit(const Layout& l, float x, float y);

// A key let go with the mouse and the player frame its note-off sounds at.
using Released = std::pair<std::uint8_t, std::uint64_t>;

// The keys to light: the display's held keys without those still let go
// ahead of it, plus the mouse's key.
std::bitset<128> lit(const std::bitset<128>& held, std::span<const Released> released,
                     std::optional<std::uint8_t> mouse_key);

// Pedal rows: 0 sustain, 1 sostenuto, 2 soft.
inline constexpr int kPedals = 3;
inline constexpr float kPedalWidth = 112.0f;
inline constexpr float kPedalRow = 28.0f;

// The share of a pedal bar that shows a pedal value: sustain in proportion,
// the other two down (1) from 64 on.
float shown(int row, std::uint8_t value);

// The sustain value asked for by the pointer at x on a bar starting at
// `bar_left`: 0 within the bar's leftmost 5 %, else the share of 127.
std::uint8_t sustain_at(float x, float bar_left);

// A click on the sostenuto or soft bar: up when down, else fully down.
std::uint8_t toggled(std::uint8_t value);

struct PedalAsk {
    int row = 0;
    std::uint8_t value = 0;
    bool forced = false;  // sent even when the value was the last one sent
};

// Of one frame's asks (row order), the one to send: the last row's; an
// unforced ask only when it differs from what was last sent for its pedal.
std::optional<PedalAsk> to_send(std::span<const std::optional<PedalAsk>, kPedals> asks,
                                const std::array<std::uint8_t, kPedals>& sent);

}  // namespace corvalune::live::keyboard
