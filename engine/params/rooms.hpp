#pragma once
// The room table: the modelled rooms behind "reverb_character" 1..28, with the
// knob values their reverb types set. Data only; the responses are built from
// it by the signal-processing stage.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvalune::reverb {

// One row of the room table.
struct RoomRow {
    std::string_view name;
    std::string_view description;
    double l, w, h;     // relative box shape
    double bass;        // low-band reverberation-time ratio
    double treble;      // high-band ratio, raised to a brightness-dependent power
    double scatter;     // share of each reflection's energy turned diffuse
    double dist;        // source distance in critical distances
    double hp;          // high-pass corner of the whole response, Hz
    double amount;      // knob values the reverb-type list sets:
    double decay;       //   s
    double size;        //
    double predelay;    //   ms
    double brightness;  //
    double vol;         // volume multiplier
    std::uint16_t flags;
};

inline constexpr std::uint16_t kPlate = 0x0001;
inline constexpr std::uint16_t kOpenAir = 0x0100;

inline constexpr std::size_t kRoomCount = 28;
// Row i is character i + 1.
extern const std::array<RoomRow, kRoomCount> REVERB_ROOMS;

}  // namespace corvalune::reverb
