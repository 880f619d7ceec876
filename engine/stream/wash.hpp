#pragma once
// The pedal wash: when the sustain pedal opens further while a voice sounds,
// the voice's partials drive the strings that the pedal just freed, and the
// rings they start enter the strings bank.
#include "engine/stream/bank.hpp"
#include "engine/stream/dampers.hpp"
#include "engine/stream/voice.hpp"
#include "engine/stream/weights.hpp"

namespace corvalune::stream::synth {

struct WashSettings {
    bool enabled = false;   // the rebuilt resonance model is on
    double amount = 0.0;    // "resonance"
    double corner = 500.0;  // Hz: the drives' share falls above it
    MicSettings mics;       // the rings' stereo weights
    double rate = 48000.0;
};

// Washes the strings with one voice at pedal openness o (the caller washes
// once the openness exceeds the voice's last wash by 0.1). g0 is the voice's
// level at the segment start. Without a bank, with the wash off or an amount
// of 0 it only notes the openness. Strings of keys that are down or latched,
// and keys above index 67, receive nothing; the rings scale with how far the
// pedal moved since the voice's last wash.
void wash_voice(Voice& v, float openness, float g0, Bank* bank, const Dampers& dampers, const WashSettings& s);

}  // namespace corvalune::stream::synth
