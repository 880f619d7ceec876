#pragma once
// What a voice's pedal wash depends on besides the voice's state at the
// moment of the wash: each oscillator's frequency and decay, fixed by its
// rotation; the oscillators slow enough to drive strings, in frequency order;
// which of them fall within 3 cents of one before (and so merge into its
// drive); and the strings within reach of each one that leads a drive. It is
// made with the voice, on a prefetch worker when the note was announced, so
// that the wash on the audio thread only reads the oscillators' states.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/model/sympathetic.hpp"
#include "engine/stream/osc.hpp"

namespace corvalune::stream::synth {

struct WashReach {
    // Per oscillator, in the voice's first order.
    std::vector<double> freq;   // Hz
    std::vector<double> decay;  // 1/s
    // The oscillators that can drive strings (decay at most 25 per second),
    // by frequency, equal frequencies in first order.
    std::vector<std::uint16_t> order;
    // Per place in order: bit d - 1 set when the oscillator d places before
    // is less than 3 cents below; every oscillator more than `looked` places
    // before is 3 cents or more below.
    std::vector<std::uint64_t> near;
    std::vector<std::uint8_t> looked;
    // Per place in order, the strings within reach of a drive at its
    // frequency: reached[from[p] .. from[p + 1]), their drive the place p.
    std::vector<std::uint32_t> from;
    std::vector<sympathetic::Reach> reached;
    // Made for a voice whose oscillators wash: false when a place has more
    // close neighbours than `near` holds, and the wash works without it.
    bool whole = false;
};

// The wash reach of oscillators at the sample rate, for the note of key
// index `key` on the strings of the table, with the drives' tone corner.
WashReach wash_reach(std::span<const Osc> oscs, std::size_t key, const sympathetic::StringTable& strings,
                     double corner, double rate);

// An oscillator's frequency and decay as the wash reads them from its
// rotation.
double wash_freq(const Osc& o, double rate);
double wash_decay(const Osc& o, double rate);

}  // namespace corvalune::stream::synth
