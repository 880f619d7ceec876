/*
 * Precomputes what the pedal wash needs from a voice's oscillator rotations: frequencies, decays,
 * the slow oscillators sorted by frequency, a mask of close places below each place, and the
 * strings each place reaches as a drive leader. drives_from_reach walks `order` and uses `near`
 * and `looked` to decide joins.
 */
#include "engine/stream/wash_reach.hpp"

#include <algorithm>
#include <numbers>
#include <numeric>

#include "engine/util/dmath.hpp"

namespace corvalune::stream::synth {

namespace {

// Partials decaying faster than this drive no string.
constexpr double kFastestDrive = 25.0;
// Frequencies further apart than this ratio (about 3.5 cents) are surely 3
// cents or more apart.
constexpr double kSurelyApart = 1.002;
constexpr std::size_t kNearest = 64;

}  // namespace

// Angle per sample times rate over 2π: a step angle of 2π·440/48000 at rate 48000 gives 440 Hz.
double wash_freq(const Osc& o, const double rate) {
    return dm::atan2(o.step.im, o.step.re) * rate / (2.0 * std::numbers::pi);
}

// A step of magnitude exp(-10/48000) at rate 48000 gives 10 per second.
double wash_decay(const Osc& o, const double rate) { return -dm::log(dm::hypot(o.step.re, o.step.im)) * rate; }

WashReach wash_reach(std::span<const Osc> oscs, const std::size_t key, const sympathetic::StringTable& strings,
                     const double corner, const double rate) {
    WashReach w;
    // Indices are stored as uint16; past 65535 oscillators an empty reach, with whole false, sends
    // the wash down its full path.
    if (oscs.size() > 0xFFFF) return w;
    w.freq.reserve(oscs.size());
    w.decay.reserve(oscs.size());
    for (const Osc& o : oscs) {
        w.freq.push_back(wash_freq(o, rate));
        w.decay.push_back(wash_decay(o, rate));
    }
    for (std::size_t i = 0; i < oscs.size(); ++i)
        if (w.decay[i] <= kFastestDrive) w.order.push_back(static_cast<std::uint16_t>(i));
    std::stable_sort(w.order.begin(), w.order.end(),
                     [&](std::uint16_t a, std::uint16_t b) { return w.freq[a] < w.freq[b]; });

    w.whole = true;
    const std::size_t n = w.order.size();
    w.near.assign(n, 0);
    w.looked.assign(n, 0);
    for (std::size_t p = 0; p < n; ++p) {
        const double f = w.freq[w.order[p]];
        std::size_t d = 1;
        // Order is sorted, so the first neighbour more than kSurelyApart below ends the walk:
        // close neighbours at d = 1 and 2 and a far one at d = 3 leave looked = 2. A 65th close
        // neighbour cannot fit the 64-bit mask, so whole becomes false.
        for (; d <= p; ++d) {
            const double below = w.freq[w.order[p - d]];
            if (below * kSurelyApart < f) break;
            if (d > kNearest) {
                w.whole = false;
                break;
            }
            if (!sympathetic::apart(f, below)) w.near[p] |= std::uint64_t{1} << (d - 1);
        }
        w.looked[p] = static_cast<std::uint8_t>(std::min(d - 1, kNearest));
    }

    // One drive at every place's frequency, as if it led one.
    std::vector<sympathetic::Drive> leads(n);
    for (std::size_t p = 0; p < n; ++p) leads[p].freq = w.freq[w.order[p]];
    w.reached = strings.reach(leads, key, corner);
    w.from.assign(n + 1, 0);
    // Counts go one slot up, so the prefix sum turns them into start offsets; this needs reach to
    // list its entries grouped by drive in increasing order.
    for (const sympathetic::Reach& r : w.reached) ++w.from[r.drive + 1];
    std::partial_sum(w.from.begin(), w.from.end(), w.from.begin());
    return w;
}

}  // namespace corvalune::stream::synth
