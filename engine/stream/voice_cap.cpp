#include "engine/stream/voice_cap.hpp"

#include <bitset>

namespace corvalune::stream::synth {

bool fading(const Voice& v) { return v.release_target == 0.0f || v.oscs.empty(); }

void make_room(std::vector<Voice>& voices, const Dampers& dampers, const std::size_t sounding,
               const std::size_t kept) {
    if (voices.size() < sounding) return;

    // From the newest back: a voice whose key sounds again in a newer voice
    // was released by that strike, whatever the key does now.
    std::bitset<kDamperKeys> newer;
    std::size_t at_full = 0;
    std::size_t oldest_released = voices.size();
    std::size_t oldest = voices.size();
    std::size_t oldest_fading = voices.size();
    for (std::size_t i = voices.size(); i-- > 0;) {
        const Voice& v = voices[i];
        const std::size_t key = v.key < kDamperKeys ? v.key : kDamperKeys - 1;
        if (fading(v)) {
            oldest_fading = i;
        } else {
            ++at_full;
            oldest = i;
            if (newer[key] || dampers.held[key] == 0) oldest_released = i;
        }
        newer.set(key);
    }

    if (at_full >= sounding) voices[oldest_released < voices.size() ? oldest_released : oldest].release_target = 0.0f;
    // Only a voice that was fading before this note-on is cut short.
    if (voices.size() >= kept && oldest_fading < voices.size())
        voices.erase(voices.begin() + static_cast<std::ptrdiff_t>(oldest_fading));
}

}  // namespace corvalune::stream::synth
