#pragma once
// The pedal wash: when the sustain pedal opens further while a voice sounds,
// the voice's partials drive the strings that the pedal just freed, and the
// rings they start enter the strings bank.
#include <array>
#include <cstdint>
#include <vector>

#include "engine/model/model.hpp"
#include "engine/model/sympathetic.hpp"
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

// Working lists of the washes, kept from one to the next so that a wash on
// the audio thread takes nothing from the heap once they have grown.
struct WashLists {
    std::vector<double> amp;          // by oscillator, in the voice's first order
    std::vector<std::uint32_t> at;    // by oscillator: its place in the voice now, or none
    std::vector<sympathetic::Drive> drives;
    std::vector<sympathetic::Reach> reached;
    std::vector<sympathetic::Ring> rings;
    std::array<double, kKeyCount> gain{};
};

// Whether voices washed with these settings wash at all (else a wash only
// notes the openness).
bool washes(const WashSettings& s);

// Washes the strings with one voice at pedal openness o (the caller washes
// once the openness exceeds the voice's last wash by 0.1). g0 is the voice's
// level at the segment start. Without a bank, with the wash off or an amount
// of 0 it only notes the openness. Strings of keys that are down or latched,
// and keys above index 67, receive nothing; the rings scale with how far the
// pedal moved since the voice's last wash. A voice made with its wash reach
// (WashReach) is washed from it and the lists; the same rings either way.
void wash_voice(Voice& v, float openness, float g0, Bank* bank, const Dampers& dampers, const WashSettings& s,
                WashLists& lists);

}  // namespace corvalune::stream::synth
