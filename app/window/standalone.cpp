// The stand-alone mode's places in the main panel. The MIDI and output
// pickers, the song buttons and the status row's video and folder buttons
// come with the stand-alone controls; until then the controls row holds the
// Room picker alone, no status-row button shows, and the About details name
// no MIDI input and no OSC link.
#include "app/window/lite.hpp"

namespace corvalune::live {

void Lite::controls_row_standalone(const Design&, const std::function<std::optional<std::size_t>()>& room_picker) {
    if (const std::optional<std::size_t> chosen = room_picker()) choose_room(*chosen);
}

float Lite::status_button_standalone(const Design& d) {
    return d.x1 - 12.0f;
}

std::optional<std::string> Lite::midi_in_name() const {
    return std::nullopt;
}

std::optional<std::uint16_t> Lite::osc_listening() const {
    return std::nullopt;
}

}  // namespace corvalune::live
