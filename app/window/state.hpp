#pragma once
// The room table of the player and the state text a host keeps in its
// project: the product line, the room and the volume, three lines.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/util/result.hpp"

namespace corvalune::live {

// The player's rooms, by index; the names are choices of the Space list.
inline constexpr std::array<std::string_view, 4> kRooms = {"Studio", "Dry", "Living Room", "Concert Hall"};

inline constexpr std::string_view kProductLine = "Corvalune Player";

// The window's volume range, dB.
inline constexpr float kVolumeMin = -36.0f;
inline constexpr float kVolumeMax = 14.0f;

// A volume clamped to the window's range (a NaN stays NaN).
float clamp_volume(float db);

struct State {
    std::size_t room = 0;  // 0..3
    float volume = 0.0f;   // dB, -36..14
    friend bool operator==(const State&, const State&) = default;
};

// "Corvalune Player\nroom={name}\nvolume={dB}\n", the volume in the shortest
// decimal that reads back as the same 32-bit float ("-0" for a negative zero).
std::string state_text(const State& state);

// The fingerprint by which the plug-in tells state texts apart in the running
// process: SipHash-1-3 with zero keys over the text's bytes and one 0xFF.
std::uint64_t told_of(std::string_view text);

namespace lite {

// Reads a state text: blank lines and white space around lines and values are
// ignored, the first line must be the product line, then "room=" and
// "volume=" lines (the later of two wins; other keys and lines without "="
// are skipped). The volume is clamped to -36..14.
Result<State> read_state(std::string_view text);

}  // namespace lite

}  // namespace corvalune::live
