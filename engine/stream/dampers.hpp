#pragma once
// The key and pedal state of one engine: which keys are down, which keys the
// sostenuto pedal holds, where the sustain pedal stands and whether the soft
// pedal is down. Every event passes through it first; the synthesis kernel
// reads from it how strongly each string is damped.
#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/stream/event.hpp"

namespace corvalune::stream {

inline constexpr std::size_t kDamperKeys = 88;

// How far the sustain pedal's dampers rest on the strings at pedal value p:
// (1000^(1 - p/127) - 1) / 999, 1 with the pedal up, 0 fully down, steep near
// the top of the travel. Values above 127 count as 127.
double pedal_engagement(std::uint8_t sustain);

struct Dampers {
    std::array<bool, kDamperKeys> latched{};         // held off by the sostenuto pedal
    std::array<std::uint32_t, kDamperKeys> held{};  // note-ons minus note-offs, never below 0
    bool soft_down = false;
    bool sostenuto_down = false;
    std::uint8_t sustain = 0;  // at most 127

    // Updates the state from one event. A note key outside 21..108 stops the
    // program: callers keep keys on the keyboard.
    void apply(const EventKind& e);

    // The key's damper is held off its strings: the key is down or latched.
    bool lifted(std::size_t k) const { return held[k] > 0 || latched[k]; }

    // (1000^(1 - p/127) - 1) / 999 for the current sustain value.
    double pedal() const { return pedal_engagement(sustain); }

    // The pedal's openness 1 - engagement, in f32 as the wash compares it.
    float openness() const;

    // The damper engagement of key k: 0 while lifted, else the pedal's.
    double engagement(std::size_t k) const { return lifted(k) ? 0.0 : pedal(); }
};

}  // namespace corvalune::stream
