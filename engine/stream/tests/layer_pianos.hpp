#pragma once
// Three layers of real pianos for the layer mix's tests and benchmark: unison
// with a room; an octave up, 12 ms later and 6 dB softer, with another room,
// the two sharing one hall; an octave down, 3 dB softer, dry. All at Regular
// quality, each with its own seed.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/params/params.hpp"
#include "engine/stream/event.hpp"
#include "engine/stream/layers.hpp"
#include "engine/stream/midi.hpp"
#include "engine/stream/synth_engine.hpp"

namespace corvalune::stream::pianos {

// The events of the first `seconds` of a recorded performance of the music
// fixtures; empty when the file cannot be read.
inline std::vector<Event> opening(const char* name, double seconds) {
    std::ifstream f(std::filesystem::path(CORVALUNE_FIXTURES) / "music" / name, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    auto perf = midi::parse(bytes);
    std::vector<Event> out;
    if (!perf) return out;
    for (const Event& e : perf->events)
        if (e.time < seconds) out.push_back(e);
    return out;
}

// The time of the event that starts the `seconds` with the most note-ons.
inline double densest(const std::vector<Event>& events, double seconds) {
    double best_at = 0.0;
    std::size_t best = 0, j = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        while (j < events.size() && events[j].time < events[i].time + seconds) ++j;
        std::size_t ons = 0;
        for (std::size_t k = i; k < j; ++k) ons += events[k].kind.kind == Kind::NoteOn;
        if (ons > best) {
            best = ons;
            best_at = events[i].time;
        }
    }
    return best_at;
}

inline Params piano(double reverb, double character) {
    Params p = params::preset("default").value();
    if (!p.set("reverb_amount", reverb).ok() || !p.set("reverb_character", character).ok())
        throw std::logic_error("reverb knobs");
    return p;
}

// Switched to pieces before the layers are set when `pieces`.
inline std::unique_ptr<LayerMix> three(double rate, bool pieces) {
    auto mix = std::make_unique<LayerMix>(rate);
    if (pieces) mix->pieces();
    mix->share_mask = 0b011;
    mix->share_slot = 0;
    mix->set(0, std::make_unique<SynthEngine>(piano(0.2, 6), rate, QualityLevel::Regular, 1), {});
    mix->set(1, std::make_unique<SynthEngine>(piano(0.25, 4), rate, QualityLevel::Regular, 2),
             {.level = -6.0f, .delay = 12.0f, .octave = 1});
    mix->set(2, std::make_unique<SynthEngine>(piano(0.0, 0), rate, QualityLevel::Regular, 3),
             {.level = -3.0f, .octave = -1});
    return mix;
}

}  // namespace corvalune::stream::pianos
