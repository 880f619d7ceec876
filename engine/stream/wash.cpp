#include "engine/stream/wash.hpp"

#include <numbers>
#include <vector>

#include "engine/util/dmath.hpp"

namespace corvalune::stream::synth {

namespace {

constexpr std::size_t kLastDampedKey = 67;
constexpr std::uint32_t kGone = ~std::uint32_t{0};

// The drives of a voice's oscillators at level `level`, worked out in full.
std::vector<sympathetic::Drive> drives_of(const Voice& v, double level, double rate) {
    std::vector<sympathetic::DrivePartial> entries;
    entries.reserve(v.oscs.size());
    for (const Osc& o : v.oscs) {
        const double amp = dm::hypot(o.state.re, o.state.im) * level;
        const double phase = dm::atan2(o.state.im, o.state.re);
        entries.push_back({wash_freq(o, rate), amp, wash_decay(o, rate), phase});
    }
    return sympathetic::drives(entries);
}

// The same drives from the voice's wash reach, and the strings each reaches,
// into the lists: the states are read only for the oscillators that drive,
// and an oscillator's phase only where it wins its drive's component.
void drives_from_reach(const Voice& v, double level, WashLists& lists) {
    const WashReach& w = v.wash_reach;
    const std::size_t first = w.freq.size();
    lists.amp.resize(first);
    lists.at.assign(first, kGone);
    for (std::size_t j = 0; j < v.oscs.size(); ++j) lists.at[v.wash_ids[j]] = static_cast<std::uint32_t>(j);
    lists.drives.clear();
    lists.reached.clear();
    std::size_t lead = 0;
    for (std::size_t p = 0; p < w.order.size(); ++p) {
        const std::uint16_t id = w.order[p];
        const std::uint32_t j = lists.at[id];
        if (j == kGone) continue;
        const Osc& o = v.oscs[j];
        const double amp = dm::hypot(o.state.re, o.state.im) * level;
        if (!(amp > 0.0)) continue;
        const std::size_t back = p - lead;
        const bool joins = !lists.drives.empty() && back <= w.looked[p] && ((w.near[p] >> (back - 1)) & 1u) != 0;
        // The phase stands for the oscillator until its drive is complete.
        sympathetic::add_to_drives(lists.drives, {w.freq[id], amp, w.decay[id], static_cast<double>(j)}, joins);
        if (joins) continue;
        lead = p;
        const std::size_t drive = lists.drives.size() - 1;
        for (std::uint32_t r = w.from[p]; r < w.from[p + 1]; ++r)
            lists.reached.push_back({w.reached[r].entry, drive, w.reached[r].share});
    }
    const auto phase = [&](sympathetic::Component& c) {
        const Osc& o = v.oscs[static_cast<std::size_t>(c.phase)];
        c.phase = dm::atan2(o.state.im, o.state.re);
    };
    for (sympathetic::Drive& d : lists.drives) {
        phase(d.c0);
        // An empty second component keeps its zero phase.
        if (d.c1.amp > 0.0) phase(d.c1);
    }
}

}  // namespace

bool washes(const WashSettings& s) { return s.enabled && s.amount > 0.0; }

void wash_voice(Voice& v, float openness, float g0, Bank* bank, const Dampers& dampers, const WashSettings& s,
                WashLists& lists) {
    if (bank == nullptr || !washes(s)) {
        v.washed_at = openness;
        return;
    }
    const double level = v.release * g0;
    const double moved = static_cast<double>(openness - v.washed_at) * s.amount;
    for (std::size_t k = 0; k < kKeyCount; ++k) lists.gain[k] = k <= kLastDampedKey && !dampers.lifted(k) ? moved : 0.0;
    const sympathetic::StringTable& strings = bank->strings();
    if (v.wash_reach.whole && v.wash_ids.size() == v.oscs.size()) {
        drives_from_reach(v, level, lists);
        strings.ring_reached(lists.drives, lists.reached, lists.gain, lists.rings);
    } else {
        const std::vector<sympathetic::Drive> drives = drives_of(v, level, s.rate);
        strings.ring_reached(drives, strings.reach(drives, v.key, s.corner), lists.gain, lists.rings);
    }
    ring_strings(*bank, lists.rings, dampers, s.mics, s.rate);
    v.washed_at = openness;
}

}  // namespace corvalune::stream::synth
