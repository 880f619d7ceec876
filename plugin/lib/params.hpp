#pragma once
// The six parameters a host sees, their texts, and the MIDI controllers that
// reach them: the three pedals, the two MIDI off messages, and the hidden
// parameter through which the editor tells the host that the project
// changed. Room and volume are not parameters; they travel in the state text.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/stream/event.hpp"
#include "plugin/vst3/controller.hpp"

namespace corvalune::plugin {

inline constexpr vst3::ParamID kSustain = 0;
inline constexpr vst3::ParamID kSostenuto = 1;
inline constexpr vst3::ParamID kSoft = 2;
inline constexpr vst3::ParamID kAllSoundOff = 3;
inline constexpr vst3::ParamID kAllNotesOff = 4;
inline constexpr vst3::ParamID kPianoEdited = 5;
inline constexpr vst3::int32 kParameterCount = 6;

struct Pedal {
    const char* title;
    std::int16_t controller;
    stream::EventKind (*event)(std::uint8_t value);
};

// The pedals in parameter order: parameter i is PEDALS[i].
inline constexpr std::array<Pedal, 3> PEDALS = {{
    {"Sustain pedal", 64, stream::EventKind::sustain},
    {"Sostenuto pedal", 66, stream::EventKind::sostenuto},
    {"Soft pedal", 67, stream::EventKind::soft},
}};

struct OffMessage {
    const char* title;
    std::int16_t controller;
};

// Parameters 3 and 4.
inline constexpr std::array<OffMessage, 2> OFF_MESSAGES = {{
    {"All sound off", 120},
    {"All notes off", 123},
}};

// Fills the description of parameter `id`; false for an id that is none.
bool describe_parameter(vst3::int32 id, vst3::ParameterInfo& info);

// A pedal's value as the host shows it: 0..127, no decimals.
std::string pedal_text(double normalized);

// The value a typed pedal text stands for, 0..1; none when the text reads as
// no number.
std::optional<double> pedal_value(std::u16string_view typed);

// The parameter a MIDI controller on the event bus drives.
std::optional<vst3::ParamID> controller_parameter(vst3::int32 bus, std::int16_t controller);

}  // namespace corvalune::plugin
