#include "engine/stream/wash.hpp"

#include <numbers>
#include <vector>

#include "engine/model/sympathetic.hpp"
#include "engine/util/dmath.hpp"

namespace corvalune::stream::synth {

namespace {
constexpr std::size_t kLastDampedKey = 67;
}

void wash_voice(Voice& v, float openness, float g0, Bank* bank, const Dampers& dampers, const WashSettings& s) {
    if (bank == nullptr || !s.enabled || !(s.amount > 0.0)) {
        v.washed_at = openness;
        return;
    }
    const double level = v.release * g0;
    std::vector<sympathetic::DrivePartial> entries;
    entries.reserve(v.oscs.size());
    for (const Osc& o : v.oscs) {
        const double freq = dm::atan2(o.step.im, o.step.re) * s.rate / (2.0 * std::numbers::pi);
        const double amp = dm::hypot(o.state.re, o.state.im) * level;
        const double decay = -dm::log(dm::hypot(o.step.re, o.step.im)) * s.rate;
        const double phase = dm::atan2(o.state.im, o.state.re);
        entries.push_back({freq, amp, decay, phase});
    }
    const std::vector<sympathetic::Drive> drives = sympathetic::drives(entries);
    const double moved = static_cast<double>(openness - v.washed_at) * s.amount;
    const auto gain = [&](std::size_t k) { return k <= kLastDampedKey && !dampers.lifted(k) ? moved : 0.0; };
    const std::vector<sympathetic::Ring> rings = bank->strings().ring(drives, v.key, s.corner, gain);
    ring_strings(*bank, rings, dampers, s.mics, s.rate);
    v.washed_at = openness;
}

}  // namespace corvalune::stream::synth
