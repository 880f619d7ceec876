/*
 * Drives each voice's strands block by block. render_strands walks a segment in chunks cut at the
 * voice's block boundaries, calls block_rotors at a block's start or when no rotors are stored,
 * and keeps strand_gain in step with the rotors. It renders the strand pass per chunk, then the
 * rest pass once. block_rotors measures each strand's energy, takes targets from the interaction
 * and, in drift mode, from drift, and turns them into rotors. The voice holds all state between
 * calls.
 */
#include "engine/stream/strand_block.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "engine/stream/voice_oscs.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/random.hpp"

namespace corvalune::stream::synth {
namespace {

using Row = std::array<double, kStrands>;

// The random walk of every strand's gain and pitch, advanced once per block:
// a fast part through two poles and a loudness-linked part through one that
// fades with the voice's energy.
void drift(Voice& v, const Row& energy, Row& gain, Row& cents) {
    double total = energy[0];
    for (std::size_t s = 1; s < kStrands; ++s) total += energy[s];
    // The first call fixes the reference energy, so r falls as the voice decays below it.
    if (v.energy_ref == 0.0) v.energy_ref = num::max(total, 1e-30);
    // Example: a total at 1/16 of the reference gives r = 0.5, and anything louder than the
    // reference clamps to 1.
    const double r = dm::pow(num::min(1.0, num::max(0.0, total / v.energy_ref)), 0.25);
    const double a = v.drift_smooth;
    const double b = v.drift_loud_smooth;
    // Seeding from the voice and storing the state back keeps the walk continuous and repeatable
    // across blocks.
    SplitMix64 rng(v.drift_seed);
    for (std::size_t s = 0; s < kStrands; ++s) {
        const double n1 = rng.gaussian();
        const double n2 = rng.gaussian();
        const double n3 = rng.gaussian();
        const double n4 = rng.gaussian();
        std::array<double, 6>& q = v.drift_state[s];
        // q[4] and q[5] feed q[0] and q[1], so the fast part passes two smoothers in series, while
        // q[2] and q[3] pass one.
        q[4] = n1 * (1.0 - a) + q[4] * a;
        q[5] = n2 * (1.0 - a) + q[5] * a;
        q[0] = q[4] * (1.0 - a) + q[0] * a;
        q[1] = q[5] * (1.0 - a) + q[1] * a;
        q[2] = n3 * (1.0 - b) + q[2] * b;
        q[3] = n4 * (1.0 - b) + q[3] * b;
        const double depth_gain = v.drift_depth[s][0];
        const double depth_pitch = v.drift_depth[s][1];
        // The 0.05 floor keeps the factor positive, so drift never silences a strand or flips its
        // sign.
        double g = num::max(0.05, v.drift_loud_gain * r * v.drift_loud_scale * q[2] +
                                      (depth_gain * v.drift_scale * q[0] + 1.0)) *
                   gain[s];
        if (std::isnan(g)) g = 0.05;
        gain[s] = g;
        cents[s] = (v.drift_loud_pitch * r * v.drift_loud_scale * q[3] + depth_pitch * v.drift_scale * q[1]) + cents[s];
    }
    v.drift_seed = rng.state();
}

}  // namespace

void block_rotors(Voice& v, std::size_t pos, std::size_t to_end, double rate) {
    // Each strand's energy as it would be at unit gain.
    Row energy{};
    for (const Osc& o : v.oscs)
        if (o.strand < kStrands) energy[o.strand] += norm(o.state);
    // Energy scales with the square of the gain, so this removes the current gain.
    for (std::size_t s = 0; s < kStrands; ++s) energy[s] = energy[s] / (v.strand_gain[s] * v.strand_gain[s]);

    Row gain;
    Row cents{};
    gain.fill(1.0);
    if (v.interaction) {
        // The interaction is asked at the block's end, in seconds of the voice's life.
        const double t = static_cast<double>(v.age + pos + to_end) / rate;
        v.interaction->at(t, energy, gain, cents);
    }
    if (v.strand_mode == kStrandDrift) drift(v, energy, gain, cents);

    const double block = static_cast<double>(to_end);
    for (std::size_t s = 0; s < kStrands; ++s) {
        if (!(gain[s] > 0.0) || !std::isfinite(gain[s])) gain[s] = v.strand_gain[s];
        if (!std::isfinite(cents[s])) cents[s] = 0.0;
        // Example: 1200 cents on a 100 Hz strand gives a 100 Hz shift, expressed as an angle per
        // sample.
        const double dw = ((dm::exp2(cents[s] / 1200.0) - 1.0) * (v.strand_freq[s] * (2.0 * std::numbers::pi))) / rate;
        // Example: a target twice the current gain over 512 frames gives rho = 2^(1/512). Because
        // block is to_end, a late start still lands on the target at the block's end.
        const double rho = dm::pow(gain[s] / v.strand_gain[s], 1.0 / block);
        v.strand_rotor[s] = {rho * dm::cos(dw), rho * dm::sin(dw)};
        v.strand_target[s] = gain[s];
    }
    v.rotors_valid = true;
}

void render_strands(Voice& v, double d, const Channels& ch, double rate, bool vector) {
    const std::size_t n = ch.size();
    for (std::size_t pos = 0; pos < n;) {
        const std::size_t phase = static_cast<std::size_t>((v.age + pos) % kStrandBlock);
        const std::size_t to_end = kStrandBlock - phase;
        const std::size_t len = std::min(n - pos, to_end);
        if (phase == 0 || !v.rotors_valid) block_rotors(v, pos, to_end, rate);
        for (std::size_t s = 0; s < kStrands; ++s) {
            // A chunk that closes the block sets the exact target, so rounding in the rotor
            // product cannot build up. A partial chunk advances the gain by the rotor's magnitude
            // raised to len.
            if (len == to_end) {
                v.strand_gain[s] = v.strand_target[s];
            } else {
                const Cx r = v.strand_rotor[s];
                v.strand_gain[s] = dm::pow(dm::hypot(r.re, r.im), static_cast<double>(len)) * v.strand_gain[s];
            }
        }
        render_pass(v, Pass::Strands, d, ch.sub(pos, len), vector);
        pos += len;
    }
    render_pass(v, Pass::Rest, d, ch, vector);
}

}  // namespace corvalune::stream::synth
