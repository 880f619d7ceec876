#pragma once
// What an engine's parts cost and whether they still sound. Engines fill one
// record per block and one accumulated record; layered engines and the player
// add records of several engines together.
#include <cstdint>

#include "engine/stream/measuring.hpp"

namespace corvalune::stream {

struct Parts {
    std::uint64_t synth_ns = 0;      // event-and-segment loop less strings and note-ons
    std::uint64_t strings_ns = 0;    // string bank
    std::uint64_t body_ns = 0;       // feed processing and body convolution
    std::uint64_t mics_ns = 0;       // dry mix or microphone stage
    std::uint64_t eq_ns = 0;         // equaliser
    std::uint64_t room_ns = 0;       // room
    std::uint64_t note_on_ns = 0;    // applying note-ons
    std::uint64_t prefetch_ns = 0;   // prefetch workers' build time
    std::uint64_t lookup_ns = 0;     // looking up and waiting for prefetched notes
    std::uint64_t build_ns = 0;      // notes built on the rendering thread
    std::uint64_t resonance_ns = 0;  // string resonance set-up for notes
    std::uint64_t voices = 0;        // largest voice count at a block's end
    std::uint64_t oscillators = 0;   // largest oscillator count
    std::uint64_t resonators = 0;    // largest count of live string resonators
    std::uint64_t blocks = 0;        // blocks and pieces rendered
    std::uint64_t body_sounding = 0;
    std::uint64_t mics_sounding = 0;
    std::uint64_t room_busy = 0;
    std::uint64_t segments = 0;
    std::uint64_t note_ons = 0;
    std::uint64_t built_here = 0;    // notes built on the rendering thread, timed or not
    std::uint64_t timed = 0;         // 1 once a timed block was recorded

    // Field by field sums, except blocks, which takes the larger: maxima become
    // sums over engines and the flags counts of sounding engines.
    Parts& operator+=(const Parts& o) {
        synth_ns += o.synth_ns;
        strings_ns += o.strings_ns;
        body_ns += o.body_ns;
        mics_ns += o.mics_ns;
        eq_ns += o.eq_ns;
        room_ns += o.room_ns;
        note_on_ns += o.note_on_ns;
        prefetch_ns += o.prefetch_ns;
        lookup_ns += o.lookup_ns;
        build_ns += o.build_ns;
        resonance_ns += o.resonance_ns;
        voices += o.voices;
        oscillators += o.oscillators;
        resonators += o.resonators;
        blocks = blocks > o.blocks ? blocks : o.blocks;
        body_sounding += o.body_sounding;
        mics_sounding += o.mics_sounding;
        room_busy += o.room_busy;
        segments += o.segments;
        note_ons += o.note_ons;
        built_here += o.built_here;
        timed += o.timed;
        return *this;
    }

    friend bool operator==(const Parts&, const Parts&) = default;
};

static_assert(sizeof(Parts) == 22 * sizeof(std::uint64_t));

}  // namespace corvalune::stream
