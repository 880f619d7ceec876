#pragma once
// Where a test's MIDI keyboard goes: on the sequencer that the input lists
// first, the ALSA sequencer's where it starts here (its own ports make it the
// one listed), else JACK's.
#include <rtmidi/RtMidi.h>

namespace corvalune::devices::testing {

inline RtMidi::Api keyboard_api() {
    try {
        RtMidiIn probe(RtMidi::LINUX_ALSA, "probe");
        return RtMidi::LINUX_ALSA;
    } catch (const RtMidiError&) {
        return RtMidi::UNIX_JACK;
    }
}

}  // namespace corvalune::devices::testing
