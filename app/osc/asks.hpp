#pragma once
// What the composer link makes of one incoming message: the action it asks
// for. Reading a message into an Ask is a pure function of the message and
// its sender; acting on it is the listener's business.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/osc/message.hpp"
#include "app/osc/socket.hpp"

namespace corvalune::osc {

// A song video asked for ("/cv/make_video") or cancelled ("/cv/cancel_video",
// then args is empty), for the player window.
struct VideoAsk {
    std::vector<Arg> args;
    Peer from;
    bool cancel = false;
};

// A render to file asked for ("/cv/render"), for the player window.
struct RenderAsk {
    std::string midi_path;
    std::string output_path;
    std::int32_t number = 0;
    // Present only when asked for within 8000..192000 Hz.
    std::optional<double> rate;
    Peer from;
};

// A preset question ("/cv/preset" with a name, "/cv/presets" without one:
// the list), for the player window.
struct PresetAsk {
    std::optional<std::string> name;
    std::uint8_t slot = 0;  // 0..16
    Peer from;

    // Sends the message back to the asker from a socket of its own.
    void answer(std::string_view address, std::span<const Arg> args) const { osc::answer(from, address, args); }
};

// What the player has to say to a preset question: it has one piano. The
// window gives each PresetAsk this answer.
void answer_preset(const PresetAsk& ask);

// A MIDI message on a channel (0-based): status without its channel nibble.
struct MidiAsk {
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::uint8_t channel = 0;
    friend bool operator==(const MidiAsk&, const MidiAsk&) = default;
};
struct AllNotesOffAsk {};
struct PingAsk {};
// The vivid colour of a picture; the first argument is its path.
struct PictureAsk {
    std::vector<Arg> args;
    Peer from;
};
struct LevelAsk {
    std::uint8_t channel = 0;  // 0-based
    float db = 0;              // -60..12
};

using Ask = std::variant<std::monostate, MidiAsk, AllNotesOffAsk, PingAsk, VideoAsk, PictureAsk, RenderAsk, LevelAsk,
                         PresetAsk>;

// The action one message asks for; std::monostate for an unknown address or
// arguments that do not meet its conditions.
Ask read_ask(const Message& message, const Peer& from);

}  // namespace corvalune::osc
