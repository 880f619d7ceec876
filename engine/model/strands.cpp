/*
 * Builds a seeded map of strands on the unit disc and, from it, the per-key behaviour of each
 * strand in a note. Layout places the strands in a few Gaussian clusters or scatters them, then
 * gives each a position for each frame. build() adds optional variation, onset lifts, grain and
 * per-key offsets, each drawn from its own salted SplitMix64 stream, so adding variation leaves
 * the layout draws unchanged. point(), links() and onsets() read that state for one key.
 * Interaction::at() turns the links and onsets into per-strand gains and drive at time t, and
 * voice_start() sets up the drift noise the kernel runs per block.
 */
#include "engine/model/strands.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "engine/model/note.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/fatal.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/random.hpp"

namespace corvalune::strands {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Each salt starts a separate stream for one aspect, so the draws of one aspect never shift those
// of another.
constexpr std::uint64_t kLayoutSalt = 0x9E3779B928EEA914ULL;
constexpr std::uint64_t kVariationSalt = 0x9E370783E5342BB1ULL;
constexpr std::uint64_t kOnsetSalt = 0x9E3779B9A1DD3604ULL;
constexpr std::uint64_t kGrainSalt = 0x9E3779B901CD77F0ULL;
constexpr std::uint64_t kVariationOnsetSalt = 0x9E3779B9315C3BB2ULL;
constexpr std::uint64_t kKeySalt = 0x9E3712DC061C3D47ULL;
constexpr std::uint64_t kKeyLiftSalt = 0x9E3737AF355D0240ULL;
constexpr std::uint64_t kDriftSalt = 0x9E3779B96D1F7A35ULL;

// The scale that brings unit noise smoothed by one pole b back to unit RMS:
// the pole passes (1-b)/(1+b) of the variance.
double one_pole_rms_scale(double b) { return 1.0 / std::sqrt((1.0 - b) / (1.0 + b)); }

// Key index arithmetic is 8-bit: a MIDI key below 21 wraps to an index no
// keyboard key (MIDI 21..127) can give.
void check_key(std::size_t key) {
    // Indices 0..106 pass; anything larger stops the program.
    if (key > 127 - 21) fatal("strand model asked for key index " + std::to_string(key) + ", below the keyboard");
}

double length(Point p) { return std::sqrt(p.x * p.x + p.y * p.y); }

// x is drawn before y; swapping them would change every later draw from the stream.
Point gaussian_pair(SplitMix64& s, double scale) {
    const double gx = s.gaussian();
    const double gy = s.gaussian();
    return {scale * gx, scale * gy};
}

}  // namespace

// Projects points outside the unit disc radially onto its rim, keeping direction: (3, 4) becomes
// (0.6, 0.8).
Point disc_clamp(Point p) {
    const double r = length(p);
    if (r > 1.0) return {p.x / r, p.y / r};
    return p;
}

// Every draw comes from one stream in a fixed order: group count, centres, strand placement, pull,
// group values, then frame wander. Reordering any step changes every layout that follows it.
Layout::Layout(std::uint64_t seed, double attractor) {
    SplitMix64 s((seed * kGolden) ^ kLayoutSalt);

    const double uc = s.uniform();
    // One group with probability 0.4, two with 0.3, three with 0.2, four with 0.1.
    const std::size_t count = uc < 0.4 ? 1 : uc < 0.7 ? 2 : uc < 0.9 ? 3 : 4;

    struct Centre {
        Point at;
        double spread;
    };
    std::vector<Centre> centres;
    for (std::size_t i = 0; i < count; ++i) {
        const double u1 = s.uniform();
        const double u2 = s.uniform();
        const double u3 = s.uniform();
        // The square root of a uniform draw spreads the centres evenly over the area of a disc of
        // radius 0.85. Each spread lies in 0.04..0.26.
        const double radius = 0.85 * std::sqrt(u1);
        const double angle = kTwoPi * u2;
        centres.push_back({{radius * dm::cos(angle), radius * dm::sin(angle)}, 0.04 + 0.22 * u3});
    }

    std::array<Point, kStrands> base{};
    const double n = static_cast<double>(count);
    for (std::size_t i = 0; i < kStrands; ++i) {
        const double q = s.uniform();
        // About one strand in five belongs to no group and lies uniformly anywhere in the disc.
        if (q >= 0.8) {
            const double u = s.uniform();
            const double u2 = s.uniform();
            const double radius = std::sqrt(u);
            const double angle = kTwoPi * u2;
            base[i] = {radius * dm::cos(angle), radius * dm::sin(angle)};
            group_of[i] = std::nullopt;
            continue;
        }
        // The first group weighs 3, every other group 1.
        const double h = s.uniform();
        std::size_t g = 0;
        // With n groups, h*(n+2) below 3 picks group 0. Otherwise each further unit picks the next
        // group. For n = 2, h = 0.8 gives 3.2, hence group 1; the min guards h*(n+2) landing on
        // n+2.
        if (h * (n + 2.0) >= 3.0) {
            g = std::min(count - 1, static_cast<std::size_t>(std::floor(h * (n + 2.0) - 2.0)));
        }
        const Point d = gaussian_pair(s, centres[g].spread);
        base[i] = disc_clamp({centres[g].at.x + d.x, centres[g].at.y + d.y});
        group_of[i] = g;
    }

    const double u = s.uniform();
    // The pull toward the first centre grows with attractor, which is clamped to 0..3. Attractor 0
    // gives no pull; attractor 1 with u = 0.5 gives 1 - 0.5 = 0.5. The pull also moves the free
    // strands.
    const double pull = 1.0 - dm::pow(0.8 - 0.6 * u, num::min(3.0, num::max(0.0, attractor)));
    const Point c0 = centres[0].at;
    for (Point& p : base) p = {p.x + pull * (c0.x - p.x), p.y + pull * (c0.y - p.y)};

    for (std::size_t i = 0; i < count; ++i) {
        const double u1 = s.uniform();
        const double u2 = s.uniform();
        const double u3 = s.uniform();
        // Group values: weight in 0.2..2.0, detune in -3..3, decay tilt in -1..1.
        groups.push_back({0.2 + 1.8 * u1, 3.0 * (2.0 * u2 - 1.0), 2.0 * u3 - 1.0});
    }

    // Each strand wanders on a smoothed velocity around its base position; the
    // frames do not accumulate the wander.
    std::array<Point, kStrands> v{};
    for (std::size_t f = 0; f < kFrames; ++f) {
        for (std::size_t i = 0; i < kStrands; ++i) {
            const Point g = gaussian_pair(s, 0.05);
            // v is a one-pole (0.7) smoothed Gaussian velocity, and each frame is base plus v, so
            // a strand stays near its base across frames.
            v[i] = {0.7 * v[i].x + g.x, 0.7 * v[i].y + g.y};
            frames[f][i] = disc_clamp({base[i].x + v[i].x, base[i].y + v[i].y});
        }
    }
}

// Defaults give no lift, an onset time of 0.1 s, a unit motion rate and one empty group.
Strands::Strands() {
    for (auto& m : key_motion) m = {0.0, 1.0};
    onset_time.fill(0.1);
    groups.push_back({});
}

Strands Strands::build(std::uint64_t layout_seed, std::uint64_t variation_seed, double variation,
                       std::uint64_t key_seed, double spread, double key_variation, double attractor,
                       double depth, double texture) {
    Strands st;
    // A zero key_seed turns coupling off. The depth and grain are then zeroed further below, so
    // links(), onsets() and voice_start() all fall back to their neutral results.
    st.strength = key_seed != 0 ? num::clamp(spread, 0.0, 16.0) : 0.0;
    // Variation applies only with a nonzero seed distinct from the layout seed and a positive
    // amount.
    const bool varied = variation_seed != 0 && variation_seed != layout_seed && variation > 0.0;
    const double a = variation;

    Layout layout(layout_seed, attractor);

    if (varied) {
        SplitMix64 v(variation_seed ^ kVariationSalt);
        std::array<Point, kStrands> offset{};
        // One offset per strand, shared by every frame, so the whole path of a strand shifts
        // together.
        for (Point& o : offset) o = gaussian_pair(v, 0.07 * a);
        for (Frame& frame : layout.frames) {
            for (std::size_t i = 0; i < kStrands; ++i) {
                frame[i] = disc_clamp({frame[i].x + offset[i].x, frame[i].y + offset[i].y});
            }
        }
        for (Group& g : layout.groups) {
            const double g1 = v.gaussian();
            const double g2 = v.gaussian();
            const double g3 = v.gaussian();
            // The relative weight change is clamped to -0.9..3 before the weight itself is clamped
            // to 0.1..3.
            g.weight = num::clamp(g.weight * (1.0 + num::clamp(0.2 * a * g1, -0.9, 3.0)), 0.1, 3.0);
            g.detune = num::clamp(g.detune + 0.8 * a * g2, -4.0, 4.0);
            g.decay_tilt = num::clamp(g.decay_tilt + 0.25 * a * g3, -1.0, 1.0);
        }
    }
    st.group_of = layout.group_of;
    st.frames = layout.frames;
    st.groups = layout.groups;

    {
        // Lifts lie in -1..1 and onset times in 0.08..0.4 s. Grouped strands share their group's
        // time, and their lift scatters by 0.25 around the group lift.
        SplitMix64 s((layout_seed * kGolden) ^ kOnsetSalt);
        std::vector<std::pair<double, double>> per_group;
        for (std::size_t k = 0; k < st.groups.size(); ++k) {
            const double u1 = s.uniform();
            const double u2 = s.uniform();
            per_group.emplace_back(2.0 * u1 - 1.0, 0.08 * dm::pow(5.0, u2));
        }
        for (std::size_t i = 0; i < kStrands; ++i) {
            if (!st.group_of[i]) {
                const double u1 = s.uniform();
                const double u2 = s.uniform();
                st.lift[i] = 2.0 * u1 - 1.0;
                st.onset_time[i] = 0.08 * dm::pow(5.0, u2);
            } else {
                const auto& [group_lift, group_time] = per_group[*st.group_of[i]];
                st.lift[i] = num::clamp(group_lift + 0.25 * s.gaussian(), -1.0, 1.0);
                st.onset_time[i] = group_time;
            }
        }
    }

    std::array<double, kStrands> base_grain{};
    {
        SplitMix64 s((layout_seed * kGolden) ^ kGrainSalt);
        std::vector<double> per_group;
        for (std::size_t k = 0; k < st.groups.size(); ++k) {
            const double u = s.uniform();
            // Squaring a uniform draw biases grain toward small values: the median is 0.25.
            per_group.push_back(u * u);
        }
        for (std::size_t i = 0; i < kStrands; ++i) {
            if (!st.group_of[i]) {
                const double u = s.uniform();
                base_grain[i] = u * u;
            } else {
                base_grain[i] = num::clamp(per_group[*st.group_of[i]] + 0.1 * s.gaussian(), 0.0, 1.0);
            }
        }
    }

    if (varied) {
        SplitMix64 s(variation_seed ^ kVariationOnsetSalt);
        for (std::size_t i = 0; i < kStrands; ++i) {
            const double g1 = s.gaussian();
            const double g2 = s.gaussian();
            const double g3 = s.gaussian();
            st.lift[i] = num::clamp(st.lift[i] + 0.15 * a * g1, -1.0, 1.0);
            // The onset time is scaled log-normally and kept within 0.05..0.6 s.
            st.onset_time[i] = num::clamp(st.onset_time[i] * dm::exp(0.2 * a * g2), 0.05, 0.6);
            base_grain[i] = num::clamp(base_grain[i] + 0.1 * a * g3, 0.0, 1.0);
        }
    }

    {
        // key_offsets and key_motion come from the key stream, key_lift from its own stream, so
        // the lifts do not depend on how many offsets are drawn.
        SplitMix64 k(key_seed ^ kKeySalt);
        for (auto& offsets : st.key_offsets) {
            for (Point& o : offsets) o = gaussian_pair(k, 0.07);
        }
        for (auto& [phase, rate] : st.key_motion) {
            phase = kTwoPi * k.uniform();
            // The rate factor stays within 0.7..1.3, since the Gaussian is clamped to ±2.5.
            rate = 1.0 + 0.12 * num::clamp(k.gaussian(), -2.5, 2.5);
        }
        SplitMix64 l(key_seed ^ kKeyLiftSalt);
        for (auto& lifts : st.key_lift) {
            for (double& v : lifts) v = 0.15 * l.gaussian();
        }
    }

    st.key_variation = num::clamp(key_variation, 0.0, 8.0);
    // texture scales the drawn grain pattern, so a texture of 0 silences the grain but keeps its
    // pattern.
    if (st.strength != 0.0) {
        st.depth = num::clamp(depth, 0.0, 16.0);
        const double t = num::clamp(texture, 0.0, 16.0);
        for (std::size_t i = 0; i < kStrands; ++i) st.grain[i] = base_grain[i] * t;
    } else {
        st.depth = 0.0;
        st.grain.fill(0.0);
    }
    return st;
}

Point Strands::point(std::size_t key, std::size_t strand) const {
    check_key(key);
    // Interpolates between the frames of the key's octave. Key 30 gives o = 2.5, halfway between
    // frames 2 and 3. From key 96 on, octave stays 7 and fraction reaches or passes 1, so the line
    // through frames 7 and 8 is extended. disc_clamp keeps the result in the disc.
    const double o = static_cast<double>(key) / 12.0;
    const double octave = num::min(std::floor(o), 7.0);
    const double fraction = o - octave;
    const auto f = static_cast<std::size_t>(octave);
    const Point lo = frames[f][strand];
    const Point hi = frames[f + 1][strand];
    // The per-key offset is scaled by key_variation, so a key_variation of 0 gives the same
    // interpolated map for every key in an octave.
    const Point off = key_offsets[std::min<std::size_t>(key, kKeys - 1)][strand];
    return disc_clamp({lo.x + fraction * (hi.x - lo.x) + key_variation * off.x,
                       lo.y + fraction * (hi.y - lo.y) + key_variation * off.y});
}

std::vector<Link> Strands::links(std::size_t key, double f0, double draw) const {
    check_key(key);
    std::vector<Link> out;
    if (strength == 0.0) return out;

    std::array<Point, kStrands> p{};
    for (std::size_t i = 0; i < kStrands; ++i) p[i] = point(key, i);
    const auto [phase, rate_factor] = key_motion[std::min<std::size_t>(key, kKeys - 1)];

    // Link rates scale with the fourth root of pitch relative to 261.6 Hz: 523.2 Hz gives about
    // 1.19, and the factor is clamped to 0.4..2.2.
    const double pitch = num::clamp(dm::pow(f0 / 261.6, 0.25), 0.4, 2.2);
    const double rate = num::max((rate_factor - 1.0) * key_variation + 1.0, 0.4) * pitch;
    // With key_variation at 0, both the key phase and the key's rate deviation vanish.
    const double key_phase = ((draw - 0.5) * (0.4 * std::numbers::pi) + phase) * key_variation;

    for (std::size_t i = 0; i < kStrands; ++i) {
        // Each strand links to at most its two nearest others, and only within a distance of 0.5.
        // stable_sort keeps the lower index first on ties, so results stay deterministic.
        std::array<std::pair<double, std::size_t>, kStrands - 1> near{};
        std::size_t m = 0;
        for (std::size_t j = 0; j < kStrands; ++j) {
            if (j == i) continue;
            near[m++] = {length({p[j].x - p[i].x, p[j].y - p[i].y}), j};
        }
        std::stable_sort(near.begin(), near.end(),
                         [](const auto& l, const auto& r) { return l.first < r.first; });
        for (std::size_t pick = 0; pick < 2; ++pick) {
            const auto [d, j] = near[pick];
            if (!(d <= 0.5)) continue;
            const std::size_t a = std::min(i, j);
            const std::size_t b = std::max(i, j);
            // A pair reached from both of its strands is stored once, with a < b.
            const bool known = std::any_of(out.begin(), out.end(),
                                           [&](const Link& l) { return l.a == a && l.b == b; });
            if (known) continue;
            // w falls from 1 at distance 0 to about 0.135 at 0.5. r runs from 0.4 at the centre to
            // 1.0 for two strands on the rim, so outer pairs couple more strongly.
            const double w = dm::exp(-4.0 * d);
            const double r = 0.3 * (length(p[a]) + length(p[b])) + 0.4;
            const double alpha_a = dm::atan2(p[a].y, p[a].x);
            const double alpha_b = dm::atan2(p[b].y, p[b].x);
            Link link;
            link.a = a;
            link.b = b;
            // The exchange is capped at 0.85 and the sway at 0.5; the drive has no cap.
            link.exchange = num::min(1.6 * strength * w * r, 0.85);
            link.exchange_rate = (0.9 * w + 0.12) * rate;
            link.exchange_phase = (alpha_a + alpha_b) / 2.0 + key_phase;
            link.drive = 3.0 * strength * w * r;
            link.sway = num::min(0.15 * strength * w * r, 0.5);
            link.drive_rate = (3.5 * w + 1.2) * rate;
            link.drive_phase = 2.0 * alpha_a + alpha_b + 1.7 * key_phase;
            out.push_back(link);
        }
    }
    return out;
}

Onsets Strands::onsets(std::size_t key, double f0) const {
    check_key(key);
    Onsets out{};
    // With no depth, every strand gets a zero lift and a 0.1 s onset time.
    if (depth == 0.0) {
        out.fill({0.0, 0.1});
        return out;
    }
    // Lower notes have slower onsets.
    const double pitch = num::clamp(dm::pow(261.6 / f0, 0.3), 0.4, 2.5);
    // Onset times scale by (261.6/f0)^0.3, clamped to 0.4..2.5: at 130.8 Hz they lengthen by about
    // 1.23.
    const auto& key_lifts = key_lift[std::min<std::size_t>(key, kKeys - 1)];
    for (std::size_t i = 0; i < kStrands; ++i) {
        double v = num::clamp(key_lifts[i] * key_variation + lift[i], -1.0, 1.0);
        // Negative lifts are shrunk slightly. The final clamp at -0.9 keeps the onset gain 1 +
        // lift at or above 0.1 at t = 0.
        if (v < 0.0) v *= 0.9;
        out[i] = {num::clamp(v * depth, -0.9, 2.0), onset_time[i] * pitch};
    }
    return out;
}

void Interaction::at(double t, std::span<const double, kStrands> energies, std::span<double, kStrands> gains,
                     std::span<double, kStrands> drive) const {
    std::array<double, kStrands> e{};
    std::array<double, kStrands> mul{};
    for (std::size_t i = 0; i < kStrands; ++i) {
        e[i] = energies[i];
        drive[i] = 0.0;
        mul[i] = 1.0;
    }
    // Link effects fade in: c is about 0.63 at 150 ms and near 1 after half a second.
    const double c = 1.0 - dm::exp(-t / 0.15);
    for (const Link& l : links) {
        const double ea = energies[l.a];
        const double eb = energies[l.b];
        // Every link reads the input energies rather than the running e, so the result does not
        // depend on link order. A link with a silent strand is skipped.
        if (!(ea > 0.0 && eb > 0.0)) continue;
        const double theta = l.exchange_rate * kTwoPi * t + l.exchange_phase;
        const double flow =
            (0.7 * dm::sin(theta) + 0.3 * dm::sin(1.618 * theta + l.exchange_phase)) * l.exchange * c;
        // What one strand gains the other loses, so each link keeps the pair's summed energy.
        const double moved = num::min(ea, eb) * flow;
        e[l.a] += moved;
        e[l.b] -= moved;
        // The quieter strand takes the larger share of drive and sway. With ea = 1 and eb = 3, wa
        // is about 0.87 and wb is 0.5.
        const double wa = std::sqrt(eb / (ea + eb));
        const double wb = std::sqrt(ea / (ea + eb));
        const double phi = l.drive_rate * kTwoPi * t + l.drive_phase;
        const double sin_phi = dm::sin(phi);
        drive[l.a] += wa * l.drive * c * sin_phi;
        drive[l.b] += wb * l.drive * c * dm::sin(phi + 1.3);
        mul[l.a] *= 1.0 + wa * l.sway * c * sin_phi;
        mul[l.b] *= 1.0 - wb * l.sway * c * sin_phi;
    }
    for (std::size_t i = 0; i < kStrands; ++i) {
        const auto [lift, time] = onset[i];
        // Starts from the onset envelope, which decays toward 1 with the strand's onset time. A
        // strand with zero input energy gets only this envelope.
        double g = 1.0 + lift * dm::exp(-t / time);
        if (energies[i] > 0.0) {
            // The exchange never takes a strand below 5 % of its own energy.
            g = g * std::sqrt(num::max(e[i], 0.05 * energies[i]) / energies[i]) * mul[i];
        }
        gains[i] = g;
    }
}

VoiceStart Strands::voice_start(const std::array<double, kStrands>& freq, bool interaction,
                                std::uint64_t note_seed, double sample_rate, double rattle) const {
    VoiceStart v;
    v.freq = freq;
    v.gain.fill(1.0);
    v.target.fill(1.0);
    v.energy_ref = 0.0;

    double grain_sum = 0.0;
    for (const double g : grain) grain_sum += g;
    const bool grainy = grain_sum > 0.0;
    const bool rattles = rattle > 0.0;
    // Mode 1 when grain or rattle is present. Otherwise mode 0 with interaction and 2 without.
    v.mode = grainy || rattles ? 1 : interaction ? 0 : 2;
    if (!grainy && !rattles) return v;
    // Without grain or rattle the early return leaves the drift fields untouched.
    v.drift_seed = splitmix_finalise(note_seed ^ kDriftSalt);

    // The kernel updates the drift once per 512-sample block.
    const double block_time = 512.0 / sample_rate;
    if (grainy) {
        // The fast part moves with a 60 ms time constant through two poles,
        // the loudness-linked part with 400 ms through one, whatever the
        // sample rate.
        const double alpha = dm::exp(-block_time / 0.06);
        const double beta = dm::exp(-block_time / 0.4);
        v.drift_smooth = alpha;
        v.drift_loud_smooth = beta;

        // Scales that bring the smoothed unit noises back to unit RMS, so that
        // the depths below are RMS depths: two equal poles in series pass
        // (1-a)^4 (1+a^2) / (1-a^2)^3 of the variance.
        const double one_a = 1.0 - alpha;
        const double two_pole = one_a * one_a * one_a * one_a * (1.0 + alpha * alpha) /
                                ((1.0 - alpha * alpha) * (1.0 - alpha * alpha) * (1.0 - alpha * alpha));
        v.drift_scale = 1.0 / std::sqrt(two_pole);
        v.drift_loud_scale = one_pole_rms_scale(beta);

        // A grain of 1 shakes its strand's level by 2 % RMS and its pitch by
        // 1.2 cents RMS; the loudness-linked part follows the mean grain and
        // fades with the note.
        for (std::size_t s = 0; s < kStrands; ++s) v.drift_depth[s] = {0.02 * grain[s], 1.2 * grain[s]};
        const double mean = grain_sum / static_cast<double>(kStrands);
        v.drift_loud_gain = 0.015 * mean;
        v.drift_loud_pitch = 0.8 * mean;
    }
    if (rattles) {
        // The rattle takes over the loudness-linked part: every strand jolts
        // by a fresh, barely smoothed draw each block (one pole at 40 Hz of
        // the block rate), 0.35 of its level and 8 cents RMS at full drive,
        // and the jolts die away with the note's energy.
        const double beta = dm::exp(-kTwoPi * 40.0 / (sample_rate / 512.0));
        v.drift_loud_smooth = beta;
        v.drift_loud_scale = one_pole_rms_scale(beta);
        v.drift_loud_gain = 0.35 * rattle;
        v.drift_loud_pitch = 8.0 * rattle;
    }
    return v;
}

std::array<double, kStrands> strand_freqs(std::span<const Partial> partials,
                                          std::span<const std::uint8_t> strand_of, double f0) {
    std::array<double, kStrands> out{};
    std::array<bool, kStrands> found{};
    // Each strand takes the frequency of the first partial assigned to it. Entries past the
    // shorter span, or with a strand index out of range, are ignored.
    const std::size_t n = std::min(partials.size(), strand_of.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t s = strand_of[i];
        if (s < kStrands && !found[s]) {
            out[s] = partials[i].freq;
            found[s] = true;
        }
    }
    for (std::size_t s = 0; s < kStrands; ++s) {
        // A strand with no partial falls back to the harmonic (s+1)·f0, so strand 2 gets 3·f0.
        if (!found[s]) out[s] = static_cast<double>(s + 1) * f0;
    }
    return out;
}

}  // namespace corvalune::strands
