/*
 * Builds seeded random curves and evaluates the voice queries on them. A Curve draws five cosine
 * components from a SplitMix64 stream and scales them to unit RMS. VoiceLayer::from_seed XORs the
 * seed with a layer salt and draws its five curves in a fixed order from that one stream, so each
 * curve depends on every earlier curve's draws. Voice keeps one or two weighted layers and an
 * amount. Each query maps the frequency to octaves above A0, sums the weighted, scaled curve over
 * the layers, multiplies by the amount and clamps. Character::of uses a different salt and turns
 * six uniforms into knob settings scaled by strength_scale.
 */
#include "engine/model/voice.hpp"

#include <cmath>
#include <numbers>

#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::voice {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr std::uint64_t kLayerSalt = 0x9E370FB8B1149115ULL;
constexpr std::uint64_t kCharacterSalt = 0x9E37BD1BD3345C14ULL;

// Octaves above A0; everything below it sits at 0.
double octave_of(double f) { return dm::log2(num::max(f / 27.5, 1.0)); }

}  // namespace

// Each component draws rate, phase and magnitude in that order, 15 draws in all. The magnitudes m
// = u + 0.5 are normalised by sqrt(sum m²/2), so sum amp²/2 is 1. For example, all m = 1 gives a =
// sqrt(2.5) ≈ 1.581 and each amp ≈ 0.632.
Curve::Curve(SplitMix64& stream, double lo, double hi) {
    std::array<double, 5> m{};
    for (std::size_t i = 0; i < components.size(); ++i) {
        const double ua = stream.uniform();
        const double ub = stream.uniform();
        const double uc = stream.uniform();
        components[i].cycles = lo + (hi - lo) * ua;
        components[i].phase = kTwoPi * ub;
        m[i] = uc + 0.5;
    }
    double power = 0.0;
    for (const double mi : m) power += 0.5 * (mi * mi);
    const double a = std::sqrt(power);
    for (std::size_t i = 0; i < components.size(); ++i) components[i].amp = m[i] / a;
}

// The result is an unclamped sum, bounded only by the sum of the amplitudes. Callers apply their
// own clamps.
double Curve::at(double x) const {
    double sum = 0.0;
    for (const Component& c : components) sum += c.amp * dm::cos(kTwoPi * c.cycles * x + c.phase);
    return sum;
}

// The band of each curve and the order of the five calls fix what every seed produces; changing
// either changes every later curve. Seed 0 still draws real curves, and neutrality comes only from
// a zero amount.
VoiceLayer VoiceLayer::from_seed(std::uint64_t seed, double weight) {
    SplitMix64 stream(seed ^ kLayerSalt);
    VoiceLayer layer;
    layer.curves[0] = Curve(stream, 0.15, 1.1);
    layer.curves[1] = Curve(stream, 0.1, 0.6);
    layer.curves[2] = Curve(stream, 0.1, 0.6);
    layer.curves[3] = Curve(stream, 0.3, 1.5);
    layer.curves[4] = Curve(stream, 0.3, 1.5);
    layer.weight = weight;
    return layer;
}

// The seed-0 layer is present, but with amount 0 every query returns its neutral value.
Voice::Voice() : layers_{VoiceLayer::from_seed(0, 1.0)}, amount_(0.0) {}

Voice::Voice(std::uint64_t seed, double amount, std::uint64_t template_seed) {
    // A zero seed forces the amount to 0 whatever was asked, which keeps seed 0 neutral. Other
    // amounts are clamped to [0, 16].
    amount_ = seed != 0 ? num::clamp(amount, 0.0, 16.0) : 0.0;
    // A template equal to the seed falls through to a single layer. The template weight equals
    // sqrt(1 - 0.3²), the same rule that character uses for a variation of 0.3.
    if (template_seed != 0 && template_seed != seed) {
        // The template's curves dominate; the seed adds a variation. The
        // weights keep the blend at unit RMS (0.91 + 0.09 = 1).
        layers_.push_back(VoiceLayer::from_seed(template_seed, 0.9539392014169457));
        layers_.push_back(VoiceLayer::from_seed(seed, 0.3));
    } else {
        layers_.push_back(VoiceLayer::from_seed(seed, 1.0));
    }
}

Voice Voice::character(std::uint64_t seed, std::uint64_t variation_seed, double variation,
                       double amount) {
    // Starts from the default voice, so its seed-0 layer has to be cleared before the real layers
    // are added.
    Voice voice;
    voice.layers_.clear();
    voice.amount_ = seed != 0 ? num::clamp(amount, 0.0, 16.0) : 0.0;
    // The variation is clamped to [0, 1]. For example, 0.6 gives weights 0.8 and 0.6, whose
    // squares sum to 1, and 0 falls back to a single layer.
    const double v = num::clamp(variation, 0.0, 1.0);
    if (variation_seed != 0 && variation_seed != seed && v > 0.0) {
        voice.layers_.push_back(VoiceLayer::from_seed(seed, std::sqrt(1.0 - v * v)));
        voice.layers_.push_back(VoiceLayer::from_seed(variation_seed, v));
    } else {
        voice.layers_.push_back(VoiceLayer::from_seed(seed, 1.0));
    }
    return voice;
}

double Voice::ring(double f) const {
    const double x = octave_of(f);
    double sum = 0.0;
    for (const VoiceLayer& l : layers_) sum += l.weight * 0.5 * l.curves[1].at(x);
    // The exponent is clamped to ±6 octaves. For example, amount 2 and a layer sum of 0.5 give 2^1
    // = 2.
    return dm::exp2(num::clamp(amount_ * sum, -6.0, 6.0));
}

double Voice::bloom_db(double f) const {
    const double x = octave_of(f);
    double sum = 0.0;
    for (const VoiceLayer& l : layers_) sum += l.weight * 3.5 * l.curves[2].at(x);
    return num::clamp(amount_ * sum, -96.0, 96.0);
}

// kappa places key index 87 at 1 on the register axis. tilt = log2(n) requires n >= 1, since n = 0
// would give minus infinity. The parity term is +0.5 for odd partials and -0.5 for even ones. For
// example, n = 4 gives tilt 2 and parity -0.5.
double Voice::level_db(std::size_t k, std::size_t n, double f) const {
    const double x = octave_of(f);
    const double kappa = static_cast<double>(k) / 87.0;
    const double tilt = dm::log2(static_cast<double>(n));
    const double parity = n % 2 == 1 ? 0.5 : -0.5;
    double sum = 0.0;
    for (const VoiceLayer& l : layers_) {
        // log2(1) is exactly 0, so the fundamental never feels the register
        // brightness curve.
        const double shape = 4.0 * l.curves[0].at(x) + tilt * l.curves[3].at(kappa) +
                             2.5 * parity * l.curves[4].at(kappa);
        sum += l.weight * shape;
    }
    return num::clamp(amount_ * sum, -120.0, 120.0);
}

// NaN or non-positive input gives 0. It is the identity up to 0.25, then linear to 1 at 0.5 and to
// 2 at 1. For example, 0.375 maps to 0.625. Input above 1 keeps rising, so Character::of clamps c
// before calling.
double strength_scale(double c) {
    if (!(c > 0.0)) return 0.0;
    if (c <= 0.1) return c;
    if (c <= 0.25) return c;
    if (c <= 0.5) return 0.25 + (c - 0.25) * (1.0 - 0.25) / 0.25;
    return 1.0 + (c - 0.5) * (2.0 - 1.0) / 0.5;
}

// All six uniforms are drawn even at strength 0, so the draw order never depends on strength. The
// four magnitude fields are (0.6 + 0.8u) * s, capped at 2. For key_variation, x lies in [-1, 1)
// and its positive side is stretched three times. At c = 0 both key_variation and the attractor
// sit at 1.
Character Character::of(std::uint64_t seed, double strength) {
    const double c = num::clamp(strength / 100.0, 0.0, 1.0);
    const double s = strength_scale(c);
    SplitMix64 stream(seed ^ kCharacterSalt);
    std::array<double, 6> u{};
    for (double& ui : u) ui = stream.uniform();
    Character ch;
    ch.range = num::clamp((0.6 + 0.8 * u[0]) * s, 0.0, 2.0);
    ch.spread = num::clamp((0.6 + 0.8 * u[1]) * s, 0.0, 2.0);
    ch.depth = num::clamp((0.6 + 0.8 * u[2]) * s, 0.0, 2.0);
    ch.texture = num::clamp((0.6 + 0.8 * u[3]) * s, 0.0, 2.0);
    const double x = 2.0 * u[4] - 1.0;
    ch.key_variation = 1.0 + c * (x > 0.0 ? 3.0 * x : x);
    ch.attractor = 1.0 + c * (2.0 * u[5] - 1.0);
    return ch;
}

}  // namespace corvalune::voice
