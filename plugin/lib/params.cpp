/*
 * Describes the six parameters to a host and turns pedal values from the 0..1 normalized range
 * into the 0..127 text a host shows and accepts, and back again. The header tables fix the order:
 * ids below the pedal count are pedals, the next two are the off messages, and kPianoEdited comes
 * last. controller_parameter maps MIDI controller numbers onto the same ids.
 */
#include "plugin/lib/params.hpp"

#include <cmath>
#include <cstring>

#include "engine/util/number_text.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/text.hpp"
#include "plugin/lib/utf16.hpp"

namespace corvalune::plugin {

using namespace vst3;

bool describe_parameter(int32 id, ParameterInfo& info) {
    if (id < 0 || id >= kParameterCount) return false;
    // Zeroing leaves the units text empty and pads the titles with nul characters.
    std::memset(&info, 0, sizeof info);
    info.id = static_cast<ParamID>(id);
    const char* title = nullptr;
    if (id < static_cast<int32>(PEDALS.size())) {
        title = PEDALS[static_cast<std::size_t>(id)].title;
        // A step count of 0 makes the pedal continuous; the hidden parameters below get 1, an
        // on/off switch.
        info.stepCount = 0;
        info.flags = ParameterInfo::kCanAutomate;
    } else {
        title = id == static_cast<int32>(kPianoEdited) ? "Piano edited"
                                                       : OFF_MESSAGES[static_cast<std::size_t>(id) - PEDALS.size()].title;
        info.stepCount = 1;
        info.flags = ParameterInfo::kIsHidden;
    }
    const std::u16string units = utf16(title);
    put(units, info.title);
    put(units, info.shortTitle);
    info.defaultNormalizedValue = 0.0;
    info.unitId = 0;
    return true;
}

std::string pedal_text(double normalized) {
    // Adding 0 turns a negative zero into 0, so the text never reads "-0".
    return num::format_fixed(num::clamp(normalized, 0.0, 1.0) * 127.0 + 0.0, 0);
}

std::optional<double> pedal_value(std::u16string_view typed) {
    const std::string text = utf8(typed);
    const std::optional<double> number = num::parse_double(text::trim(text));
    // A typed "nan" would pass the clamp unchanged and reach the audio
    // thread as a pedal value; it is refused like any other non-number.
    if (!number || std::isnan(*number)) return std::nullopt;
    // A typed "64" gives about 0.504; "200" clamps to 1 and "-5" to 0.
    return num::clamp(*number / 127.0, 0.0, 1.0) + 0.0;
}

std::optional<ParamID> controller_parameter(int32 bus, std::int16_t controller) {
    // Only event bus 0 maps controllers.
    if (bus != 0) return std::nullopt;
    for (std::size_t i = 0; i < PEDALS.size(); ++i) {
        if (PEDALS[i].controller == controller) return static_cast<ParamID>(i);
    }
    for (std::size_t i = 0; i < OFF_MESSAGES.size(); ++i) {
        // Controller 120 gives parameter 3 and controller 123 gives parameter 4.
        if (OFF_MESSAGES[i].controller == controller) return static_cast<ParamID>(PEDALS.size() + i);
    }
    return std::nullopt;
}

}  // namespace corvalune::plugin
