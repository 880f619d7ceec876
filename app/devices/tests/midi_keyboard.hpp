#pragma once
// Where a test's MIDI keyboard goes: on the sequencer that the input lists
// first, the ALSA sequencer's where it starts here (its own ports make it the
// one listed), else JACK's.
#include <rtmidi/RtMidi.h>

#include <string>

#include "app/devices/tests/jack_server.hpp"

namespace corvalune::devices::testing {

inline RtMidi::Api keyboard_api() {
    try {
        RtMidiIn probe(RtMidi::LINUX_ALSA, "probe");
        return RtMidi::LINUX_ALSA;
    } catch (const RtMidiError&) {
        return RtMidi::UNIX_JACK;
    }
}

// Waits until the keyboard's `port` ("client:port") feeds the input that has
// opened it, so that a note sent next is heard. The ALSA sequencer's
// subscription holds once the input has opened the port; a JACK connection
// only from a later process cycle of the server.
inline bool feeds_the_input(RtMidi::Api api, const std::string& port) {
    return api != RtMidi::UNIX_JACK || JackServer::connected(port);
}

}  // namespace corvalune::devices::testing
