/*
 * Keeps one engine's key and pedal state current from each event and works out the sustain pedal's
 * damper engagement; note events count up and down per key, and the sostenuto pedal latches the
 * keys held at the moment it goes down.
 */
#include "engine/stream/dampers.hpp"

#include <string>

#include "engine/util/dmath.hpp"
#include "engine/util/fatal.hpp"

namespace corvalune::stream {
namespace {

std::size_t key_index(std::uint8_t key) {
    // Keys 21..108 map to indices 0..87 of held and latched; key 60, for example, gives index 39.
    if (key < 21 || key > 108) fatal("note key " + std::to_string(key) + " lies outside the keyboard (21 to 108)");
    return static_cast<std::size_t>(key - 21);
}

}  // namespace

double pedal_engagement(std::uint8_t sustain) {
    const double p = sustain > 127 ? 127.0 : static_cast<double>(sustain);
    // p = 127 gives (1 - 1) / 999 = 0, p = 0 gives (1000 - 1) / 999 = 1, and p = 64 gives about
    // (30.8 - 1) / 999 ≈ 0.03.
    return (dm::pow(1000.0, 1.0 - p / 127.0) - 1.0) / 999.0;
}

float Dampers::openness() const { return 1.0f + static_cast<float>(-pedal()); }

void Dampers::apply(const EventKind& e) {
    switch (e.kind) {
        case Kind::NoteOn: ++held[key_index(e.key)]; break;
        case Kind::NoteOff: {
            std::uint32_t& h = held[key_index(e.key)];
            if (h > 0) --h;
            break;
        }
        case Kind::Sustain: sustain = e.value() > 127 ? 127 : e.value(); break;
        case Kind::Sostenuto:
            if (e.value() >= 64) {
                // Catch the keys down at the moment the pedal goes down; a
                // pedal already down latches nothing new.
                if (!sostenuto_down) {
                    for (std::size_t k = 0; k < kDamperKeys; ++k) latched[k] = held[k] > 0;
                }
                sostenuto_down = true;
            } else {
                latched.fill(false);
                sostenuto_down = false;
            }
            break;
        case Kind::Soft: soft_down = e.value() >= 64; break;
        case Kind::Level: break;
    }
}

}  // namespace corvalune::stream
