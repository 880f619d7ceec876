/*
 * Keeps strings that ring on after notes, and sympathetically excited strings, as records. Each
 * record holds a complex oscillator, a hold mode saying which damper or pedal governs it, and a
 * landing gain gliding towards a target. Records are indexed by the exact bits of frequency and
 * decay rate, so a partial that meets an existing string adds to it. Each render calls prepare,
 * which applies new damper travel and lists the records still landing. render_plain or the
 * vectorised render_lanes then advances and mixes every record and removes those below audibility
 * by moving the last record into their place.
 */
#include "engine/stream/bank.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/random.hpp"

namespace corvalune::stream {
namespace {

constexpr std::size_t kLanes = 8;
// Groups of eight gain curves: two made from each end of the landing
// records, and two for strays.
constexpr std::size_t kRowGroups = 6;
// Strings the bank has room for before its lists grow.
constexpr std::size_t kStringsReserved = 4096;
// The longest segment the engine renders: the gain curves are sized for it
// once.
constexpr std::size_t kMostFrames = 1024;
// Keys above this number count as having no damper: prepare and ring_strings never damp them.
constexpr std::size_t kLastDampedKey = 67;
// e^(−25/3 × 0.12) = e^−1.
constexpr double kSwellRate = 25.0 / 3.0;  // 1/s: the cancelling copy dies in 0.12 s
constexpr std::uint64_t kRingSalt = 0x9E3779B928A89D04ULL;

// A ring's weights when the engine draws them per string frequency.
Weights ring_weights(const MicSettings& mics, double f) {
    // A spread that is zero, negative or NaN gives default weights.
    if (!(mics.stereo_spread > 0.0)) return {};
    if (mics.even) {
        const Partial p{f, 1.0, 0.0, 0.0, 0.0};
        return mic_weights(mics, 0, std::span<const Partial>(&p, 1), true).front();
    }
    // Seeding from the frequency's bits and the mic seed makes a string of a given frequency draw
    // the same weights on every call.
    SplitMix64 rng(std::bit_cast<std::uint64_t>(f) ^ mics.seed ^ kRingSalt);
    const double dp = num::max(spread_shape(f) * mics.stereo_spread, mics.stereo_low * mics.stereo_spread);
    const double u = rng.uniform();
    const double phi = dp * std::numbers::pi * (2.0 * u - 1.0);
    const double g = rng.gaussian();
    // r is a level ratio drawn as a Gaussian number of dB with spread 4 × dp. a keeps a² + (r a)²
    // = 2, so r = 1 gives a = 1, and a larger r lowers a.
    const double r = dm::pow(10.0, 4.0 * dp * g / 20.0);
    const double a = std::sqrt(2.0 / (1.0 + r * r));
    return {static_cast<float>(a), static_cast<float>(r * a * dm::cos(phi)), static_cast<float>(r * a * dm::sin(phi))};
}

}  // namespace

RecordIndex::Key Bank::key_of(double freq, double rate) {
    // Using bits rather than values means only an exact repeat of frequency and rate finds the
    // same record.
    return {std::bit_cast<std::uint64_t>(freq), std::bit_cast<std::uint64_t>(rate)};
}

Bank::Bank(sympathetic::StringTable strings, std::vector<float> sens)
    : strings_(std::move(strings)), sens_(std::move(sens)), gains_(kRowGroups * kLanes * kMostFrames, 0.0f) {
    // Room for the strings of a long pedalled passage from the start, written
    // once so that its pages are there: a list that grows on the audio thread
    // copies every string into fresh memory, and fresh memory faults page by
    // page when first written.
    records_.resize(kStringsReserved);
    records_.clear();
    keys_.resize(kStringsReserved);
    keys_.clear();
    landing_.resize(kStringsReserved);
    landing_.clear();
    curve_.resize(kStringsReserved);
    curve_.clear();
    index_.reserve(kStringsReserved);
}

std::optional<std::size_t> Bank::find(double freq, double rate) const {
    return index_.find(key_of(freq, rate));
}

void Bank::add(const Partial& p, Hold hold, const Weights& w, float damped, double rate) {
    add(p, {dm::cos(p.phase), dm::sin(p.phase)}, nullptr, hold, w, damped, rate);
}

void Bank::add(const Partial& p, const Turn& phase, const Turn* turn, Hold hold, const Weights& w, float damped,
               double rate) {
    const RecordIndex::Key key = key_of(p.freq, p.rate);
    std::optional<std::size_t> at = index_.find(key);
    if (!at) {
        BankRecord r;
        // The oscillator is made for a zero-amplitude, zero-phase string and its state cleared, so
        // its energy comes only from the fold below. The first partial to create the record fixes
        // its hold.
        const Partial string{p.freq, 0.0, p.rate, p.damp_rate, 0.0};
        r.osc = turn ? make_osc(string, w, 0.0f, kNoStrand, rate, *turn) : make_osc(string, w, 0.0f, kNoStrand, rate);
        r.osc.state = {};
        r.hold = hold;
        // keys_ keeps the pair so that remove can rebuild the index key of a record it moves.
        keys_.emplace_back(p.freq, p.rate);
        records_.push_back(r);
        at = records_.size() - 1;
        index_.insert(key, *at);
    }
    BankRecord& r = records_[*at];
    // A partial that meets a ringing string adds to it coherently, the old
    // gain folded into the state.
    const double g = r.landing.gain;
    // A string at state (0.5, 0) with gain 0.8 that meets a partial of amp 0.2 and phase 0 becomes
    // (0.6, 0) at gain 1.
    r.osc.state = {p.amp * phase.c + g * r.osc.state.re, p.amp * phase.s + g * r.osc.state.im};
    // Gain and target return to 1 and damped takes the caller's level, so prepare lowers the
    // string only for damper travel beyond it.
    r.landing = Landing{{}, damped, 1.0f, 1.0f, kNoSlot};
}

void Bank::look_up_strings(const MicSettings& mics, const double rate) {
    looks_.clear();
    // One look per table string, in table order, so string_look can index it by the string's
    // position.
    looks_.reserve(strings_.entries().size());
    for (const sympathetic::TableString& e : strings_.entries())
        looks_.push_back({turn_of(e.freq, rate), ring_weights(mics, e.freq)});
    looks_mics_ = mics;
    looks_rate_ = rate;
}

const Bank::StringLook* Bank::string_look(const double freq, const MicSettings& mics, const double rate) const {
    // The cache serves only the mic settings and rate it was made for; otherwise callers compute
    // the weights themselves.
    if (looks_.empty() || !(looks_mics_ == mics) || looks_rate_ != rate) return nullptr;
    const std::vector<sympathetic::TableString>& e = strings_.entries();
    // lower_bound needs the entries in ascending frequency, and only an exact frequency match
    // counts.
    const auto it = std::lower_bound(e.begin(), e.end(), freq,
                                     [](const sympathetic::TableString& s, double f) { return s.freq < f; });
    if (it == e.end() || it->freq != freq) return nullptr;
    return &looks_[static_cast<std::size_t>(it - e.begin())];
}

void Bank::remove(std::size_t i) {
    // The index entry is erased while keys_[i] still names the record that is leaving.
    index_.erase(key_of(keys_[i].first, keys_[i].second));
    const std::size_t last = records_.size() - 1;
    if (i != last) {
        records_[i] = records_[last];
        keys_[i] = keys_[last];
        index_.move(key_of(keys_[i].first, keys_[i].second), i);
        // While rendering, a landing record's slot leads to where it is.
        const std::uint32_t slot = records_[i].landing.slot;
        // Keeping landing_ pointed at the moved record lets render_lanes find its curve after a
        // removal.
        if (slot != kNoSlot && slot < landing_.size()) landing_[slot] = static_cast<std::uint32_t>(i);
    }
    records_.pop_back();
    keys_.pop_back();
}

bool Bank::inaudible(const BankRecord& r) {
    const double g = r.landing.gain;
    // A power below 1e-10 is an amplitude under 1e-5, the level below which ring_strings ignores a
    // ring.
    return g * g * norm(r.osc.state) < 1e-10;
}

void Bank::snap(BankRecord& r) {
    Landing& l = r.landing;
    // Within 0.01 % of the target, the target is folded into the state and the glide ends at gain
    // 1. A target of 0 never passes this test.
    if (l.target * 0.0001f > std::fabs(l.gain - l.target)) {
        r.osc.state = scale(r.osc.state, l.target);
        l.gain = 1.0f;
        l.target = 1.0f;
    }
}

LanePowers lane_powers(std::size_t n, BankRecord& r) {
    LanePowers out;
    // Predicts the block-end state and gain, snap included, so render_lanes knows before rendering
    // whether the record will be removed.
    out.steps = step_powers(r.osc, r.landing.step_now, n);
    Cx v = mul(r.osc.state, out.steps.pown);
    double g = r.landing.gain;
    const Landing& l = r.landing;
    if (l.slot != kNoSlot && l.target * 0.0001f > std::fabs(l.gain - l.target)) {
        v = scale(v, l.target);
        g = 1.0;
    }
    out.audible = g * g * norm(v) >= 1e-10;
    return out;
}

void Bank::prepare(const BankPass& pass) {
    const Dampers& dampers = *pass.dampers;
    const double dp = dampers.pedal();
    const auto dpf = static_cast<float>(dp);
    landing_.clear();
    for (std::size_t i = 0; i < records_.size(); ++i) {
        BankRecord& r = records_[i];
        Landing& l = r.landing;
        Cx step = r.osc.step;
        switch (r.hold.mode) {
            case HoldMode::Free: break;
            // A pedal-held string steps by the current pedal value, whatever the keys do.
            case HoldMode::Pedal: step = step_for(r.osc, dp); break;
            case HoldMode::Key: {
                const std::size_t k = r.hold.key;
                // A damper acts only on keys up to kLastDampedKey that are not lifted; otherwise
                // the level counts as 0.
                const bool acts = k <= kLastDampedKey && !dampers.lifted(k);
                const float dk = acts ? dpf : 0.0f;
                // Each unit of new damper travel lowers the string once.
                if (dk > l.damped) {
                    float x = dk - l.damped;
                    if (k < sens_.size()) x = x * sens_[k];
                    // The rise is scaled by the key's sensitivity when sens_ has one. With damped
                    // 0.2, pedal 0.5, sensitivity 1 and drop 0.5, the target falls by 0.5^0.3 ≈
                    // 0.81. Lifting the damper never raises the target again.
                    l.target = dm::pow(pass.drop, x) * l.target;
                    l.damped = dk;
                }
                if (acts) step = step_for(r.osc, dp);
                break;
            }
        }
        l.step_now = step;
        l.slot = kNoSlot;
        if (l.gain != l.target) {
            // Slots are given in record order, so landing_ lists landing records by ascending
            // index, which render_lanes relies on.
            l.slot = static_cast<std::uint32_t>(landing_.size());
            landing_.push_back(static_cast<std::uint32_t>(i));
        }
    }
}

void Bank::render(const BankPass& pass, std::span<float> left, std::span<float> right) {
    prepare(pass);
    if (pass.vector) {
        render_lanes(pass, left, right);
    } else {
        render_plain(pass, left, right);
    }
}

void Bank::render_plain(const BankPass& pass, std::span<float> left, std::span<float> right) {
    const std::size_t n = left.size();
    // The scratch buffers only grow, so a block no longer than earlier ones allocates nothing.
    buffer_left_.resize(std::max(buffer_left_.size(), n));
    buffer_right_.resize(std::max(buffer_right_.size(), n));
    const std::span<float> bl(buffer_left_.data(), n);
    const std::span<float> br(buffer_right_.data(), n);
    for (std::size_t i = 0; i < records_.size();) {
        BankRecord& r = records_[i];
        Osc& o = r.osc;
        Landing& l = r.landing;
        const Cx m = l.step_now;
        const Steps steps = step_powers(o, m, n);
        if (l.gain == l.target) {
            o.state = pass.stereo ? add_osc_stereo(o.state, m, steps, o.left_gain, o.right_sin, o.right_cos, left, right)
                                  : add_osc(o.state, m, steps, left);
        } else {
            std::fill(bl.begin(), bl.end(), 0.0f);
            std::fill(br.begin(), br.end(), 0.0f);
            o.state = pass.stereo ? add_osc_stereo(o.state, m, steps, o.left_gain, o.right_sin, o.right_cos, bl, br)
                                  : add_osc(o.state, m, steps, bl);
            float g = l.gain;
            for (std::size_t k = 0; k < n; ++k) {
                // A one-pole glide per sample: with smooth 0.01, gain 1 and target 0.5, the first
                // sample is at 0.995.
                g = (l.target - g) * pass.smooth + g;
                left[k] += g * bl[k];
                if (pass.stereo) right[k] += br[k] * g;
            }
            l.gain = g;
            snap(r);
        }
        if (inaudible(r)) {
            // remove moves the last, not yet rendered record into i, so i stays and that record is
            // rendered next.
            remove(i);
            continue;
        }
        ++i;
    }
}

void Bank::render_lanes(const BankPass& pass, std::span<float> left, std::span<float> right) {
    const std::size_t n = left.size();
    // The gain curves of the records in landing, n gains each, are made
    // eight records at a time as the loop below comes to them, into a few
    // groups of rows that are used again: a pedal let go sets every string
    // landing at once, and curves for them all would take megabytes fresh
    // from the system on the audio thread. The loop takes records in order
    // and, when one leaves, the last one in its place, so the record it needs
    // is always the first or the last of those still without a curve.
    if (gains_.size() < kRowGroups * kLanes * n) gains_.resize(kRowGroups * kLanes * n);
    // curve_ maps a landing slot to its row in gains_, and holds kNoSlot until that row is made.
    curve_.assign(landing_.size(), kNoSlot);
    std::size_t low = 0;                // the slots below have their curves
    std::size_t high = landing_.size();  // and those from here on
    std::size_t lows = 0, highs = 0, strays = 0;
    const auto make = [&](std::span<const std::uint32_t> slots, std::size_t group) {
        // Unused lanes stay zero when fewer than eight slots are batched.
        float now[kLanes] = {};
        float target[kLanes] = {};
        for (std::size_t j = 0; j < slots.size(); ++j) {
            const Landing& l = records_[landing_[slots[j]]].landing;
            now[j] = l.gain;
            target[j] = l.target;
        }
        land_gains_avx2(now, target, pass.smooth,
                        std::span<float>(gains_).subspan(group * kLanes * n, slots.size() * n), n);
        for (std::size_t j = 0; j < slots.size(); ++j) {
            records_[landing_[slots[j]]].landing.gain = now[j];
            // Row r starts at r × n in gains_: group 3, lane 2 with n = 256 begins at 6656.
            curve_[slots[j]] = static_cast<std::uint32_t>(group * kLanes + j);
        }
    };
    const auto ready = [&](const BankRecord& r) {
        const std::uint32_t slot = r.landing.slot;
        if (slot == kNoSlot || curve_[slot] != kNoSlot) return;
        while (low < high && curve_[low] != kNoSlot) ++low;
        while (high > low && curve_[high - 1] != kNoSlot) --high;
        std::uint32_t slots[kLanes];
        std::size_t count = 0;
        if (slot == low) {
            for (; low < high && count < kLanes; ++low)
                if (curve_[low] == kNoSlot) slots[count++] = static_cast<std::uint32_t>(low);
            // Each end alternates between two groups because records i and i + 1 are readied back
            // to back before either row is read. With a single group per end, the second batch
            // would overwrite the first's curves.
            make(std::span(slots, count), lows++ % 2);
        } else if (slot + 1 == high) {
            for (; high > low && count < kLanes; --high)
                if (curve_[high - 1] == kNoSlot) slots[count++] = static_cast<std::uint32_t>(high - 1);
            make(std::span(slots, count), 2 + highs++ % 2);
        } else {
            // Not reached by the order above; a curve of its own keeps it right.
            slots[0] = slot;
            make(std::span(slots, 1), 4 + strays++ % 2);
        }
    };
    const auto row = [&](const BankRecord& r) -> std::span<const float> {
        if (r.landing.slot == kNoSlot) return {};
        return std::span<const float>(gains_).subspan(curve_[r.landing.slot] * n, n);
    };
    // n = 100 gives 96 vector samples and a 4-sample tail.
    const std::size_t whole = n / kLanes * kLanes;
    for (std::size_t i = 0; i < records_.size();) {
        ready(records_[i]);
        const LanePowers pi = lane_powers(n, records_[i]);
        // Neighbours are paired only when both are predicted to stay audible, so the pair path
        // skips the removal test.
        if (pi.audible && i + 1 < records_.size()) {
            ready(records_[i + 1]);
            const LanePowers pj = lane_powers(n, records_[i + 1]);
            if (pj.audible) {
                // Both survive the removal test: render them together.
                BankRecord& a = records_[i];
                BankRecord& b = records_[i + 1];
                const PairOsc pa{a.osc.state, a.landing.step_now, pi.steps, a.osc.left_gain, a.osc.right_sin,
                                 a.osc.right_cos, row(a)};
                const PairOsc pb{b.osc.state, b.landing.step_now, pj.steps, b.osc.left_gain, b.osc.right_sin,
                                 b.osc.right_cos, row(b)};
                const auto [za, zb] = add_osc_pair(pa, pb, pass.stereo, left, right);
                a.osc.state = za;
                b.osc.state = zb;
                if (a.landing.slot != kNoSlot) snap(a);
                if (b.landing.slot != kNoSlot) snap(b);
                i += 2;
                continue;
            }
        }
        BankRecord& r = records_[i];
        Osc& o = r.osc;
        const Cx m = r.landing.step_now;
        if (r.landing.slot == kNoSlot) {
            o.state = pass.stereo ? add_osc_stereo(o.state, m, pi.steps, o.left_gain, o.right_sin, o.right_cos, left, right)
                                  : add_osc(o.state, m, pi.steps, left);
        } else {
            const std::span<const float> g = row(r);
            OscLanes lanes = start_lanes(o.state, m);
            const auto c8 = static_cast<float>(pi.steps.pow8.re);
            const auto d8 = static_cast<float>(pi.steps.pow8.im);
            if (whole > 0) {
                osc_lanes_land_avx2(lanes, c8, d8, pass.stereo, o.left_gain, o.right_sin, o.right_cos, g.first(whole),
                                    left.first(whole), right.first(whole));
            }
            for (std::size_t k = 0; whole + k < n; ++k) {
                pair_tail_sample(whole + k, lanes.re[k], lanes.im[k], o.left_gain, o.right_sin, o.right_cos, g.data(),
                                 pass.stereo, left.data(), right.data());
            }
            // The lane routines step a copy of the state, so o.state is advanced by n steps here.
            o.state = mul(o.state, pi.steps.pown);
            snap(r);
        }
        if (inaudible(r)) {
            remove(i);
            continue;
        }
        ++i;
    }
}

void ring_strings(Bank& bank, std::span<const sympathetic::Ring> rings, const Dampers& dampers,
                  const MicSettings& mics, double rate) {
    const auto pedal = static_cast<float>(dampers.pedal());
    for (const sympathetic::Ring& ring : rings) {
        // Rings whose components sum below 1e-5, or to NaN, are not added.
        if (!(ring.c0.amp + ring.c1.amp >= 1e-5)) continue;
        const Bank::StringLook* look = bank.string_look(ring.freq, mics, rate);
        // The turn is taken only from the cache; without one, add works from the phase alone.
        const Weights w = look ? look->weights : ring_weights(mics, ring.freq);
        const Turn* turn = look ? &look->turn : nullptr;
        Hold hold = Hold::free();
        float damped = 0.0f;
        if (ring.damp_rate > 0.0) {
            hold = Hold::key_string(ring.key);
            // A ring that starts with its damper down records the current level as already
            // applied, so prepare lowers it only for later travel.
            if (ring.key <= kLastDampedKey && !dampers.lifted(ring.key)) damped = pedal;
        }
        for (const sympathetic::Component& c : {ring.c0, ring.c1}) {
            if (!(c.amp > 0.0)) continue;
            const Turn phase{dm::cos(c.phase), dm::sin(c.phase)};
            bank.add({ring.freq, c.amp, c.rate, ring.damp_rate, c.phase}, phase, turn, hold, w, damped, rate);
            // The negative copy at kSwellRate cancels the component at the start, and the string
            // swells as the copy dies. The two rates differ, so they become separate records. With
            // amp 0.01 and rate 0.5, the sum at 0.12 s is 0.01 × (e^−0.06 − e^−1) ≈ 0.0057.
            bank.add({ring.freq, -c.amp, kSwellRate, ring.damp_rate, c.phase}, phase, turn, hold, w, damped, rate);
        }
    }
}

}  // namespace corvalune::stream
