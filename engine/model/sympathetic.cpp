/*
 * Holds every piano string partial that can ring sympathetically and turns a note's partials into
 * ringing strings. StringTable keeps its entries sorted by frequency, and window() binary-searches
 * that order, so excite(), reach() and the early break in wash() all depend on the sort made in
 * the constructors. drives() folds a note's partials into drives one partial at a time through
 * apart() and add_to_drives(). reach() then finds the strings near each drive and their shares,
 * and ring_reached() scales those by each key's gain. pedal_segments() splits a note's window into
 * damped and free stretches by sustain pedal state.
 */
#include "engine/model/sympathetic.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "engine/model/model.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/random.hpp"
#include "engine/util/stable_sort.hpp"

namespace corvalune::sympathetic {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kFourCents = 1.0023131618421728;     // 2^(4/1200)
constexpr double kQuarterOctave = 1.189207115002721;  // 2^(1/4)
// ln(1000) / 0.9 s: a rate that falls 60 dB in 0.9 s.
constexpr double kMinDampRate = 7.675333333333333;    // a 0.9 s ring
constexpr double kSwellRate = 8.333333333333334;      // dies in 0.12 s
constexpr std::uint64_t kWashSalt = 0x9E3779B94514E604ULL;
constexpr std::size_t kMaxPairs = 80;
constexpr std::size_t kMaxRings = 96;

// Absolute, so the order of the arguments does not matter: cents(440, 441) and cents(441, 440) are
// both about 3.93.
double cents(double a, double b) { return std::fabs(1200.0 * dm::log2(a / b)); }

bool upper(std::size_t key) { return key >= kFirstUpper; }

// Keeps the strongest pairs of a list longer than 160 entries; pairs of equal
// strength keep their order of making.
void cut(std::vector<Partial>& list) {
    // excite() pushes partials in pairs, and both partials of a pair have the same magnitude.
    // Ranking whole pairs keeps each swell's cancelling partner with its string.
    if (list.size() <= 2 * kMaxPairs) return;
    std::vector<std::pair<Partial, Partial>> pairs;
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) pairs.emplace_back(list[i], list[i + 1]);
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return std::fabs(a.first.amp) > std::fabs(b.first.amp);
    });
    pairs.resize(kMaxPairs);
    list.clear();
    for (const auto& [a, b] : pairs) {
        list.push_back(a);
        list.push_back(b);
    }
}

// Partials with amplitude 0 or below are dropped. The stable sort keeps equal frequencies in input
// order, which merge() and wash() rely on.
std::vector<std::pair<double, double>> sorted_positive(std::span<const std::pair<double, double>> partials) {
    std::vector<std::pair<double, double>> kept;
    for (const auto& p : partials) {
        if (p.second > 0.0) kept.push_back(p);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return kept;
}

}  // namespace

StringTable::StringTable(const Model& model) {
    for (std::size_t k = 0; k < kKeyCount; ++k) {
        const double f0 = model.fundamental(k);
        const double b = model.inharmonicity_of(k);
        // Stiff-string partials, f = n f0 sqrt(1 + B n^2). The loop stops for the key at its first
        // partial above 8 kHz, so later partials are never checked.
        for (std::size_t n = 1; n <= 24; ++n) {
            const double nd = static_cast<double>(n);
            const double f = nd * f0 * std::sqrt(1.0 + b * nd * nd);
            if (f > 8000.0) break;
            const SustainRates r = model.sustain_rates(k, f);
            // The damp rate is floored so that every damped string rings for at least 0.9 s.
            entries_.push_back({f, k, r.rate, num::max(r.damp_rate, kMinDampRate)});
        }
    }
    // window() and the searches that use it need this frequency order. Because the sort is stable,
    // strings at equal frequencies keep key order.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const TableString& a, const TableString& b) { return a.freq < b.freq; });
}

StringTable::StringTable(std::vector<TableString> entries) : entries_(std::move(entries)) {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const TableString& a, const TableString& b) { return a.freq < b.freq; });
}

// Returns a half-open index range [first, last). The second search starts at first, so an empty or
// reversed window gives first == last.
std::pair<std::size_t, std::size_t> StringTable::window(double lo, double hi, bool inclusive) const {
    auto freq_less = [](const TableString& s, double f) { return s.freq < f; };
    auto less_freq = [](double f, const TableString& s) { return f < s.freq; };
    if (inclusive) {
        const auto first = std::lower_bound(entries_.begin(), entries_.end(), lo, freq_less);
        const auto last = std::upper_bound(first, entries_.end(), hi, less_freq);
        return {static_cast<std::size_t>(first - entries_.begin()), static_cast<std::size_t>(last - entries_.begin())};
    }
    const auto first = std::upper_bound(entries_.begin(), entries_.end(), lo, less_freq);
    const auto last = std::lower_bound(first, entries_.end(), hi, freq_less);
    return {static_cast<std::size_t>(first - entries_.begin()), static_cast<std::size_t>(last - entries_.begin())};
}

std::vector<std::pair<double, double>> merge(std::span<const std::pair<double, double>> partials) {
    std::vector<std::pair<double, double>> out;
    for (const auto& [f, a] : sorted_positive(partials)) {
        // The check is against the kept frequency, not the previous partial. From 440 Hz, 440.6
        // (2.4 cents) merges into it, but 441.2 (4.7 cents from 440) starts a new entry.
        if (!out.empty() && cents(f, out.back().first) < 3.0) {
            if (a > out.back().second) out.back().second = a;
        } else {
            out.emplace_back(f, a);
        }
    }
    return out;
}

Split StringTable::excite(std::size_t key, std::span<const std::pair<double, double>> partials, double lower_gain,
                          double upper_gain) const {
    model::check_key(key);
    Split out;
    for (const auto& [f, a] : merge(partials)) {
        // Inclusive window of ±4 cents around the merged partial.
        const auto [first, last] = window(f / kFourCents, f * kFourCents, true);
        for (std::size_t i = first; i < last; ++i) {
            const TableString& s = entries_[i];
            if (s.key == key) continue;
            const bool up = upper(s.key);
            // The weight falls linearly from 1 at the partial's pitch to 0 at 4 cents. A string 2
            // cents off gets 0.5 x 0.12 x its side's gain.
            double w = 1.0 - 0.25 * cents(s.freq, f);
            w = w * 0.12 * (up ? upper_gain : lower_gain);
            // Also skips a zero or negative gain and a NaN weight.
            if (!(w > 0.0)) continue;
            // A phase derived from the string's frequency, so the same string always starts at the
            // same phase.
            const double x = s.freq * 0.6180339;
            const double phase = kTwoPi * (x - std::floor(x));
            const double d = up ? 0.0 : s.damp_rate;
            std::vector<Partial>& list = up ? out.second : out.first;
            // The second partial cancels the first at the start and dies in
            // 0.12 s, so the string swells in.
            list.push_back({s.freq, w * a, s.rate, d, phase});
            // Same frequency, damp rate and phase but negated, so the pair sums to zero at t = 0.
            // The string grows in as this partial fades with time constant 0.12 s.
            list.push_back({s.freq, -w * a, kSwellRate, d, phase});
        }
    }
    cut(out.first);
    cut(out.second);
    return out;
}

Split StringTable::wash(std::size_t key, std::span<const std::pair<double, double>> partials, double lower_gain,
                        double upper_gain, std::uint64_t seed) const {
    model::check_key(key);
    Split out;
    const auto d = sorted_positive(partials);
    // With no positive partial, or neither gain above zero, the result is an empty split.
    if (d.empty() || (lower_gain <= 0.0 && upper_gain <= 0.0)) return out;
    SplitMix64 stream(seed ^ kWashSalt);
    for (const TableString& s : entries_) {
        // Entries are in frequency order, so every later entry is above 3 kHz too.
        if (s.freq > 3000.0) break;
        if (s.key == key) continue;
        const bool up = upper(s.key);
        const double g = up ? upper_gain : lower_gain;
        if (!(g > 0.0)) continue;
        const double lo = s.freq / kQuarterOctave;
        const double hi = s.freq * kQuarterOctave;
        const auto first = std::lower_bound(d.begin(), d.end(), lo,
                                            [](const auto& p, double f) { return p.first < f; });
        double m = 0.0;
        for (auto it = first; it != d.end() && it->first <= hi; ++it) {
            // The weight is 1 at the string's pitch and reaches 0 a quarter octave away. A partial
            // an eighth octave off counts at half its amplitude; the strongest weighted partial
            // wins.
            m = num::max(m, (1.0 - 4.0 * std::fabs(dm::log2(it->first / s.freq))) * it->second);
        }
        if (!(m > 0.0)) continue;
        // A draw is taken only for strings that pass, so the phases depend on which strings pass,
        // in table order.
        const double u = stream.uniform();
        (up ? out.second : out.first).push_back({s.freq, g * m, s.rate, s.damp_rate, kTwoPi * u});
    }
    return out;
}

std::vector<Drive> drives(std::span<const DrivePartial> partials) {
    std::vector<DrivePartial> kept;
    for (const DrivePartial& p : partials) {
        // Partials decaying faster than 25 /s, or with no positive amplitude, make no drive.
        if (p.amp > 0.0 && p.rate <= 25.0) kept.push_back(p);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.freq < b.freq; });
    std::vector<Drive> out;
    // A partial joins the last drive when it is under 3 cents from that drive's frequency, which
    // is the frequency of the drive's first partial.
    for (const DrivePartial& p : kept) add_to_drives(out, p, !out.empty() && !apart(p.freq, out.back().freq));
    return out;
}

bool apart(const double freq, const double drive_freq) { return cents(freq, drive_freq) >= 3.0; }

void add_to_drives(std::vector<Drive>& out, const DrivePartial& p, const bool joins) {
    // joins needs a drive already in out; drives() passes it only when out is not empty.
    if (!joins) {
        out.push_back({p.freq, {p.amp, p.rate, p.phase}, {}});
        return;
    }
    Drive& last = out.back();
    // Rates equal to within a millionth of the partial's rate count as one component, and the
    // louder one keeps its amplitude and phase.
    const double tolerance = p.rate * 1e-6;
    if (std::fabs(last.c0.rate - p.rate) <= tolerance) {
        if (p.amp > last.c0.amp) {
            last.c0.amp = p.amp;
            last.c0.phase = p.phase;
        }
    } else if (std::fabs(last.c1.rate - p.rate) <= tolerance) {
        if (p.amp > last.c1.amp) {
            last.c1.amp = p.amp;
            last.c1.phase = p.phase;
        }
    } else if (p.amp > last.c1.amp) {
        last.c1 = {p.amp, p.rate, p.phase};
    }
    if (last.c1.amp > last.c0.amp) std::swap(last.c0, last.c1);
}

std::vector<Ring> StringTable::ring(std::span<const Drive> drives, std::size_t key, double tone_hz,
                                    const std::function<double(std::size_t)>& gain) const {
    std::array<double, kKeyCount> gains{};
    // gain is called once for each key, whether or not any string of that key is reached.
    for (std::size_t k = 0; k < kKeyCount; ++k) gains[k] = gain(k);
    std::vector<Ring> out;
    ring_reached(drives, reach(drives, key, tone_hz), gains, out);
    return out;
}

std::vector<Reach> StringTable::reach(std::span<const Drive> drives, std::size_t key, double tone_hz) const {
    model::check_key(key);
    std::vector<Reach> out;
    for (std::size_t di = 0; di < drives.size(); ++di) {
        const Drive& d = drives[di];
        // The ends of the window would get weight 0, so leaving them out changes no share.
        const auto [first, last] = window(d.freq - 1.5, d.freq + 1.5, false);
        double sw = 0.0, sw2 = 0.0;
        for (std::size_t i = first; i < last; ++i) {
            if (entries_[i].key == key) continue;
            const double w = 1.0 - std::fabs(entries_[i].freq - d.freq) / 1.5;
            sw += w;
            sw2 += w * w;
        }
        // Skips drives that reach no string of another key.
        if (!(sw2 > 0.0)) continue;
        const double ratio = d.freq / tone_hz;
        const double square = ratio * ratio;
        // A fourth-order roll-off above tone_hz: 1/sqrt(2) at tone_hz, and 1/sqrt(17), about 0.24,
        // at twice it.
        const double tone = 1.0 / std::sqrt(1.0 + square * square);
        // Dividing by sqrt(sw2) gives the shares a squared sum of (min(sw, 1) x tone)^2. One
        // string at w = 1 gets share tone; two at w = 0.5 each get about 0.71 tone.
        const double norm = (num::min(sw, 1.0) * tone) / std::sqrt(sw2);
        // Same order as the first pass, so the shares match the order ring() makes its rings in.
        for (std::size_t i = first; i < last; ++i) {
            if (entries_[i].key == key) continue;
            const double w = 1.0 - std::fabs(entries_[i].freq - d.freq) / 1.5;
            out.push_back({i, di, w * norm});
        }
    }
    return out;
}

void StringTable::ring_reached(std::span<const Drive> drives, std::span<const Reach> reached,
                               std::span<const double> gain, std::vector<Ring>& out) const {
    constexpr double kHalfPi = std::numbers::pi / 2.0;
    out.clear();
    for (const Reach& r : reached) {
        const TableString& s = entries_[r.entry];
        const Drive& d = drives[r.drive];
        // gain is indexed by the string's key index, so it must cover every key.
        const double g = r.share * gain[s.key];
        if (!(g > 0.0)) continue;
        Ring ring;
        ring.c0 = {d.c0.amp * g, d.c0.rate, d.c0.phase - kHalfPi};
        ring.c1 = {d.c1.amp * g, d.c1.rate, d.c1.phase - kHalfPi};
        ring.freq = s.freq;
        // Upper strings ring with no extra damping.
        ring.damp_rate = upper(s.key) ? 0.0 : s.damp_rate;
        ring.key = s.key;
        out.push_back(ring);
    }
    if (out.size() > kMaxRings) {
        // The strongest first, equals in their order of making; in place, as
        // the audio thread rings strings too.
        stable_sort_in_place(std::span(out), [](const Ring& r) { return -(r.c0.amp + r.c1.amp); });
        out.resize(kMaxRings);
    }
}

std::vector<Segment> pedal_segments(std::span<const std::pair<double, bool>> changes, double start, double length) {
    bool state = false;
    std::size_t i = 0;
    // The pedal state at start comes from the last change at or before it. Changes must be in time
    // order.
    for (; i < changes.size() && changes[i].first <= start; ++i) state = changes[i].second;
    std::vector<Segment> out;
    double prev = 0.0;
    for (; i < changes.size(); ++i) {
        const auto [time, down] = changes[i];
        if (!(time > start)) continue;
        const double r = time - start;
        // A change at or after the window's end ends the scan.
        if (r >= length) break;
        // A change that repeats the current state makes no new segment.
        if (down == state) continue;
        out.push_back({prev, r, !state});
        prev = r;
        state = down;
    }
    // The segments cover [0, length) without gaps, and damped means the pedal is up. For changes
    // (1.0 s down), (2.5 s up) with start 2.0 and length 3, the result is {0, 0.5, free} then
    // {0.5, 3, damped}.
    out.push_back({prev, length, !state});
    return out;
}

}  // namespace corvalune::sympathetic
