/*
 * Builds an instrument model from a parameter set and answers per-key physics questions from its
 * knobs. The constructor resolves the parameters and then derives, in order, the seeded strands
 * and voice, per-string unison detunes with age drift, a seeded soundboard with its smoothed
 * response, optional per-key parameter sets and per-key gains. The gains come last because they
 * call hammer and rule_energy, which read the per-key sets. The member functions give the
 * stretched fundamental, inharmonicity, sustain and damper rates, hammer spectral shape and
 * per-partial excitation, with every knob read bounds-checked. A mutex-guarded map caches strike
 * lists, and a throw during an insertion makes every later cache call fatal.
 */
#include "engine/model/model.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include "engine/util/dmath.hpp"
#include "engine/util/fatal.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/random.hpp"

namespace corvalune {
namespace {

constexpr double kPi = std::numbers::pi;
// XORed into the tone seed before the age stream starts, so that stream does not begin from the
// bare seed.
constexpr std::uint64_t kAgeSalt = 0x9E37DF5972550242ULL;
// XORed into the instrument seed for the soundboard's mode draws.
constexpr std::uint64_t kBoardSalt = 0x9E3779B97A417638ULL;
// Points in the soundboard response; the 1199 divisor in build_soundboard is this count minus one.
constexpr std::size_t kResponsePoints = 1200;

// Row indices of the knobs the instrument reads, looked up once.
struct Knobs {
    // Each initialiser calls knob_index once, when the single Knobs object is built.
    std::size_t size = knob_index("size");
    std::size_t hardness = knob_index("hardness");
    std::size_t velocity_brightness = knob_index("velocity_brightness");
    std::size_t unison = knob_index("unison");
    std::size_t sustain = knob_index("sustain");
    std::size_t damper = knob_index("damper");
    std::size_t damper_scale = knob_index("damper_scale");
    std::size_t stretch = knob_index("stretch");
    std::size_t strike_position = knob_index("strike_position");
    std::size_t treble_taper = knob_index("treble_taper");
    std::size_t hf_ceiling = knob_index("hf_ceiling");
    std::size_t hf_sustain = knob_index("hf_sustain");
    std::size_t hf_register = knob_index("hf_register");
    std::size_t unison_register = knob_index("unison_register");
    std::size_t seed = knob_index("seed");
    std::size_t character = knob_index("character");
    std::size_t variation = knob_index("variation");
    std::size_t variation_seed = knob_index("variation_seed");
    std::size_t seed_knobs = knob_index("seed_knobs");
    std::size_t seed_spread = knob_index("seed_spread");
    std::size_t seed_range = knob_index("seed_range");
    std::size_t template_seed = knob_index("template");
    std::size_t attractor = knob_index("attractor");
    std::size_t seed_depth = knob_index("seed_depth");
    std::size_t seed_texture = knob_index("seed_texture");
    std::size_t key_variation = knob_index("key_variation");
    std::size_t bass_taper = knob_index("bass_taper");
    std::size_t top_dampers = knob_index("top_dampers");
    std::size_t even_keys = knob_index("even_keys");
    std::size_t age = knob_index("age");
    std::size_t tuning = knob_index("tuning");
    std::size_t una_corda = knob_index("una_corda");
};

// Built on the first call; C++ static initialisation runs it once even when first calls overlap.
const Knobs& knobs() {
    // Never destroyed: a detached worker (a room being built when a host
    // quits) may still read it while the process runs its exit handlers.
    static const Knobs& k = *new Knobs;
    return k;
}

// Every parameter read goes through here: an index past the end ends the process with a message
// instead of reading out of bounds.
double at(std::span<const double> values, std::size_t index) {
    if (index >= values.size()) {
        fatal("parameter index " + std::to_string(index) + " is out of range for a set of " +
              std::to_string(values.size()) + " values");
    }
    return values[index];
}

double at(const Params& p, std::size_t index) { return at(std::span<const double>(p.values), index); }

// Seed knobs hold doubles; this turns one into a 64-bit seed, and the constructor treats 0 as no
// seed.
std::uint64_t as_seed(double v) { return num::saturate<std::uint64_t>(v); }

// Linear interpolation through (x0, y0), (x1, y1).
double line(double x, double x0, double y0, double x1, double y1) { return y0 + (y1 - y0) * (x - x0) / (x1 - x0); }

// Ring time of the fundamental by key, seconds: geometric between the points.
double register_t60(double k) {
    // Interpolates log(t60) linearly, so the time changes by a fixed ratio per key: key 12 gets
    // the geometric mean of 27 and 40, about 32.9 s.
    auto geo = [k](double x0, double y0, double x1, double y1) {
        return dm::exp(line(k, x0, dm::log(y0), x1, dm::log(y1)));
    };
    if (k < 25.0) return geo(0, 27, 24, 40);
    if (k < 49.0) return geo(24, 40, 48, 20);
    if (k < 67.0) return geo(48, 20, 66, 11);
    if (k <= 87.0) return geo(66, 11, 87, 4);
    // Past key 87 the time stays at the last point's 4 s.
    return 4.0;
}

// How strongly high partials' loss follows the measured register.
double register_hf(double k) {
    // Each segment starts where the previous one ends (0.5 at key 45, 1.0 at key 72), so the curve
    // has no jumps.
    if (k < 46.0) return line(k, 0, 0.3, 45, 0.5);
    if (k < 73.0) return line(k, 45, 0.5, 72, 1.0);
    if (k <= 87.0) return line(k, 72, 1.0, 87, 1.0);
    return 1.0;
}

// Unison spread's register curve.
double unison_register(double k) {
    // The factor is 1 through key 24, then linear to 2.2 at key 48 and to 4.0 at key 87.
    if (k <= 24.0) return 1.0;
    if (k <= 48.0) return line(k, 24, 1.0, 48, 2.2);
    return line(k, 48, 2.2, 87, 4.0);
}

// Per-key age draws: drifts chooses whether the whole key shifts, string picks the one string that
// gets string_shift on top, and rough holds one offset per string for up to three strings.
struct AgeDrift {
    bool drifts = false;
    double shift = 0.0;
    std::size_t string = 0;
    double string_shift = 0.0;
    std::array<double, 3> rough{};
};

Soundboard build_soundboard(double size, std::uint64_t seed) {
    Soundboard board;
    // A size above 1 counts as 1; f_start is 50 Hz at size 1 and rises as size falls, for example
    // 70 Hz at size 0.5.
    const double z = num::min(size, 1.0);
    const double f_start = 50.0 + 40.0 * (1.0 - z);
    // Only a size of -147.75 or less puts f_start at 6000 Hz or above; the board then has no modes
    // and every log_mag equals its local mean, so the response is flat at 1.
    if (f_start < 6000.0) {
        SplitMix64 s(seed ^ kBoardSalt);
        double f = f_start;
        while (f < 6000.0) {
            // t places f on a log scale from f_start (0) to 6000 Hz (1), so a mode's ring time
            // falls by a factor of ten across that range.
            const double t = num::clamp(dm::log(f / f_start) / dm::log(6000.0 / f_start), 0.0, 1.0);
            const double u1 = s.uniform();
            const double u2 = s.uniform();
            const double u3 = s.uniform();
            // Fields in BoardMode order (freq, t60, level): the level falls as (f/150)^-0.15 times
            // a random factor 0.4 + u2.
            board.modes.push_back(
                {f, 0.55 * dm::pow(0.1, t) * (0.7 + 0.6 * u1), dm::pow(f / 150.0, -0.15) * (0.4 + u2)});
            // The step grows with frequency: at 100 Hz it is 18.4 Hz scaled by 0.5 + u3.
            f = f + (0.5 + u3) * (0.004 * f + 18.0);
        }
    }

    std::vector<double> x(kResponsePoints), log_mag(kResponsePoints);
    for (std::size_t i = 0; i < kResponsePoints; ++i) {
        // x is log2 of the frequency, evenly spaced over the points; f is 2^x.
        x[i] = 4.643856189774724 + 9.643856189774723 * static_cast<double>(i) / 1199.0;
        const double f = dm::exp2(x[i]);
        double re = 0.0, im = 0.0;
        for (const BoardMode& m : board.modes) {
            const double r = f / m.freq;
            // q is the mode's quality factor, pi f t60 over ln(1000), the 60 dB fall used
            // elsewhere for ring times.
            const double q = kPi * m.freq * m.t60 / 6.9078;
            const double one = 1.0 - r * r;
            const double d = one * one + (r / q) * (r / q);
            // Each mode adds its resonance at frequency ratio r to the complex sum; d is (1 -
            // r^2)^2 + (r/q)^2.
            re += m.level * r * (r / q) / d;
            im += m.level * r * one / d;
        }
        // The 1e-12 floor keeps the log finite when the modes cancel or the board has none.
        log_mag[i] = dm::log(num::max(std::sqrt(re * re + im * im), 1e-12));
    }
    // Divide by the geometric mean over 81 points (fewer at the ends): the
    // response keeps its peaks and dips around a level of about 1.
    board.response.resize(kResponsePoints);
    for (std::size_t i = 0; i < kResponsePoints; ++i) {
        // The window is i - 40 to i + 40, clipped to the array, so point 0 averages 41 points and
        // interior points average 81.
        const std::size_t lo = i >= 40 ? i - 40 : 0;
        const std::size_t hi = std::min<std::size_t>(i + 40, kResponsePoints - 1);
        double sum = 0.0;
        for (std::size_t j = lo; j <= hi; ++j) sum += log_mag[j];
        const double mean = sum / static_cast<double>(hi - lo + 1);
        // Each entry pairs log2 frequency with the magnitude over its local geometric mean.
        board.response[i] = {x[i], dm::exp(log_mag[i] - mean)};
    }
    return board;
}

}  // namespace

namespace model {

// Key indices 0 to 7 have one string, 8 to 27 two, 28 and up three.
std::size_t string_count(std::size_t k) { return k < 8 ? 1 : k < 28 ? 2 : 3; }

// A key index is the MIDI key minus 21, so 127 - 21 = 106 is the highest a real key gives.
void check_key(std::size_t k) {
    // MIDI keys run to 127, so no real key index exceeds 106.
    if (k > 127 - 21) {
        fatal("key index " + std::to_string(k) + " does not come from a keyboard key (MIDI key below 21?)");
    }
}

// Bisects [0, 1] for the time at which the coherence of n unison strings falls to threshold, with
// detune rates a and b and a weight c on the b - a pair; 16 halvings leave an interval of 1/65536,
// and its midpoint is returned. If coherence stays above threshold through 1, the result
// approaches 1.
double unison_share(double a, double b, std::size_t n, double c, double threshold) {
    // One string has no unison, and coherence never exceeds 1, so a threshold of 1 or more also
    // gives 0.
    if (n < 2 || threshold >= 1.0) return 0.0;
    auto coherence = [&](double t) {
        if (n == 2) return dm::cos(a * t);
        // At t = 0 every cosine is 1, so both forms of coherence start at 1.
        return (dm::cos(a * t) + dm::cos(b * t) + c * dm::cos((b - a) * t)) / (2.0 + c);
    };
    double lo = 0.0, hi = 1.0;
    for (int i = 0; i < 16; ++i) {
        const double m = (lo + hi) / 2.0;
        if (coherence(m) > threshold) {
            lo = m;
        } else {
            hi = m;
        }
    }
    return (lo + hi) / 2.0;
}

double character_share(const Params& set) {
    // A zero seed means no character, whatever the character knob says.
    if (as_seed(at(set, knobs().seed)) == 0) return 0.0;
    // The character knob is a percentage, clamped to 0..1 before strength_scale.
    return voice::strength_scale(num::clamp(at(set, knobs().character) / 100.0, 0.0, 1.0));
}

std::uint64_t character_seed(const Params& set) { return as_seed(at(set, knobs().seed)); }

double damper_strength(std::span<const double> values, std::size_t k) {
    check_key(k);
    const double top = at(values, knobs().top_dampers);
    // Keys 68 and up get no damping when top_dampers is below 0.5.
    if (k >= 68 && top < 0.5) return 0.0;
    const double d = at(values, knobs().damper);
    // With damper_scale on, the strength is squared: 0.5 becomes 0.25.
    return at(values, knobs().damper_scale) >= 0.5 ? d * d : d;
}

}  // namespace model

Model::Model(Params given, double rate, std::uint64_t instrument_seed)
    : params(given.resolved()), sample_rate(rate), seed(instrument_seed) {
    const Knobs& kn = knobs();
    const Params& r = params;

    // Seed settings: which seeds and strengths make the strands and the voice.
    const double sk = at(r, kn.seed_knobs);
    const std::uint64_t s = as_seed(at(r, kn.seed));
    const std::uint64_t vs = as_seed(at(r, kn.variation_seed));
    const double var = num::clamp(at(r, kn.variation) / 100.0, 0.0, 1.0);
    auto knob_character = [&] {
        voice::Character c;
        c.range = at(r, kn.seed_range);
        c.spread = at(r, kn.seed_spread);
        c.depth = at(r, kn.seed_depth);
        c.texture = at(r, kn.seed_texture);
        c.key_variation = at(r, kn.key_variation);
        c.attractor = at(r, kn.attractor);
        return c;
    };
    // Three cases: a seed with seed_knobs off or a variation seed; a seed alone with seed_knobs
    // on, where a template may join; and no seed, where only variation_seed and the variation
    // amount take effect.
    if (s != 0 && (sk < 0.5 || vs != 0)) {
        // With seed_knobs off the character comes from the seed and the character knob; with it
        // on, from the six seed knobs.
        const voice::Character c = sk < 0.5 ? voice::Character::of(s, at(r, kn.character)) : knob_character();
        strands = strands::Strands::build(s, vs, var / 0.3, s, c.spread, c.key_variation, c.attractor, c.depth,
                                          c.texture);
        voice = voice::Voice::character(s, vs, var, c.range);
    } else if (s != 0) {
        const std::uint64_t t = as_seed(at(r, kn.template_seed));
        // A template that is nonzero and differs from the seed is the first seed, with the seed
        // passed second at 1.0; otherwise the seed is used alone with 0 and 0.0.
        const bool partner = t != 0 && t != s;
        strands = strands::Strands::build(t != 0 ? t : s, partner ? s : 0, partner ? 1.0 : 0.0, s,
                                          at(r, kn.seed_spread), at(r, kn.key_variation), at(r, kn.attractor),
                                          at(r, kn.seed_depth), at(r, kn.seed_texture));
        voice = voice::Voice(s, at(r, kn.seed_range), t);
    } else {
        const voice::Character c = sk >= 0.5 ? knob_character() : voice::Character::of(vs, 50.0);
        // Variation 0 passes seed 0. var also pulls each knob toward neutral: at var 0, spread,
        // depth, texture and range are 0 and key_variation and attractor are 1.
        const std::uint64_t v = var > 0.0 ? vs : 0;
        strands = strands::Strands::build(v, 0, 0.0, v, var * c.spread, 1.0 + var * (c.key_variation - 1.0),
                                          1.0 + var * (c.attractor - 1.0), var * c.depth, var * c.texture);
        voice = voice::Voice::character(v, 0, 0.0, var * c.range);
    }

    // Age drift: which keys wander out of tune, drawn from the tone seed.
    const double age = at(r, kn.age);
    std::array<AgeDrift, kKeyCount> drift{};
    {
        // Seeded from the tone seed, with a fixed draw order per key (uniform, two gaussians,
        // uniform, three gaussians); changing the order changes every later key's drift.
        SplitMix64 st(s ^ kAgeSalt);
        for (std::size_t k = 0; k < kKeyCount; ++k) {
            const double n = static_cast<double>(model::string_count(k));
            AgeDrift& d = drift[k];
            // The chance that a key drifts is 0.08 at age 0 and 0.40 at age 1.
            d.drifts = 0.08 + 0.32 * age > st.uniform();
            d.shift = 5.0 * st.gaussian();
            d.string_shift = 9.0 * st.gaussian();
            d.string = num::saturate<std::uint64_t>(std::floor(st.uniform() * n));
            for (double& g : d.rough) g = st.gaussian();
        }
    }

    // Unison detunes: the strings sit evenly across the spread, with a seeded
    // scatter and the age drift on top.
    {
        const double w = at(r, kn.unison);
        const double ur = at(r, kn.unison_register);
        // even_keys at 1 cuts the random scatter to 15 % of its full size.
        const double e = 1.0 - 0.85 * at(r, kn.even_keys);
        // The scatter is seeded from the instrument seed, not the tone seed.
        SplitMix64 st(seed ^ kGolden);
        detunes.resize(kKeyCount);
        for (std::size_t k = 0; k < kKeyCount; ++k) {
            const std::size_t n = model::string_count(k);
            // With unison_register at 1 the register curve applies in full (spread 2.2 w at key
            // 48); at 0 every key gets w.
            const double spread = w * (1.0 + ur * (unison_register(static_cast<double>(k)) - 1.0));
            const AgeDrift& d = drift[k];
            for (std::size_t j = 0; j < n; ++j) {
                const double g = st.gaussian();
                const double base =
                    n == 1 ? 0.0 : spread * (static_cast<double>(j) / static_cast<double>(n - 1) - 0.5);
                double det = base + 0.25 * spread * e * g;
                if (age > 0.0) {
                    // rough has three entries, matching string_count's maximum of three strings.
                    det += 0.8 * age * d.rough[std::min<std::size_t>(j, 2)];
                    if (d.drifts) {
                        det += age * d.shift;
                        // The min makes sure the drawn string exists on keys with fewer strings.
                        if (j == std::min<std::size_t>(d.string, n - 1)) det += age * d.string_shift;
                    }
                }
                detunes[k].push_back(det);
            }
        }
    }

    soundboard = build_soundboard(at(r, kn.size), seed);

    // Per-key sets exist only when the resolved params carry curves; otherwise key_set falls back
    // to params.
    if (!r.curves.empty()) {
        key_params.reserve(kKeyCount);
        for (std::size_t k = 0; k < kKeyCount; ++k) {
            // Key index k is MIDI key k + 21, the number on_key takes.
            key_params.push_back(r.on_key(static_cast<std::uint8_t>(k + 21)));
        }
    }

    // Every key's rule energy at velocity 0.75 normalised to 1, the top keys
    // falling by up to 13 dB from G4 up.
    key_gains.resize(kKeyCount);
    for (std::size_t k = 0; k < kKeyCount; ++k) {
        // Each key is measured at velocity 0.75 without the soft pedal.
        const double energy = rule_energy(k, hammer(k, 0.75, false));
        // fall is 0 through key 58 and 1 at key 87, so the gain drops linearly in dB to -13 dB;
        // dividing by sqrt(energy) makes gain squared times energy equal 1 below key 58.
        const double fall = num::max((static_cast<double>(k) - 58.0) / 29.0, 0.0);
        key_gains[k] = dm::pow(10.0, -13.0 / 20.0 * fall) / std::sqrt(energy);
    }
}

// Any index past key_params, including every index when it is empty, gets the shared params.
const Params& Model::key_set(std::size_t k) const { return k < key_params.size() ? key_params[k] : params; }

double Model::fundamental(std::size_t k) const {
    model::check_key(k);
    const double t = at(params, knobs().tuning);
    const double s = at(params, knobs().stretch);
    const double kd = static_cast<double>(k);
    // Key index 48 is MIDI 69, tuned to t; stretch adds (|x|^2.26) times 35.7 cents above it and
    // -19.4 cents below, so key 96 gains 35.7 cents at stretch 1.
    const double x = (kd - 48.0) / 48.0;
    const double c = dm::pow(std::fabs(x), 2.26) * (x >= 0.0 ? 35.7 : -19.4);
    return t * dm::exp2((kd + 21.0 - 69.0) / 12.0) * dm::exp2(s * c / 1200.0);
}

double Model::inharmonicity_of(std::size_t k) const {
    model::check_key(k);
    const double kd = static_cast<double>(k);
    const double d = 1.0 - at(params, knobs().size);
    // a falls from 1 at key 20 to 0 at key 45; b rises from 0 at key 30 to 1 at key 50.
    const double a = num::clamp(1.0 - (kd - 20.0) / 25.0, 0.0, 1.0);
    const double b = num::clamp((kd - 30.0) / 20.0, 0.0, 1.0);
    const double factor =
        d >= 0.0 ? 1.0 + d * (1.4 * a - 0.25 * b) : dm::pow(1.0 + 1.4 * a - 0.25 * b, 1.6 * d);
    // log10 of the coefficient is -4.06 at key 24, rising 0.0166 per key downward and 0.037 per
    // key upward.
    const double e = k < 24 ? (24.0 - kd) * 0.0166 : (kd - 24.0) * 0.037;
    return dm::pow(10.0, e - 4.06) * factor;
}

SustainRates Model::sustain_rates(std::size_t k, double f) const {
    model::check_key(k);
    const Params& set = key_set(k);
    const Knobs& kn = knobs();
    const double kd = static_cast<double>(k);
    // The 0.01 floor keeps the divisions by s finite.
    const double s = num::max(at(set, kn.sustain), 0.01);
    const double z = at(set, kn.size);
    const double t60 =
        register_t60(kd) * s * (1.0 - 0.45 * (1.0 - z) * num::clamp(1.0 - kd / 60.0, 0.0, 1.0));
    const double c = 4.5e-7 * (1.0 + at(set, kn.hf_register) * (register_hf(kd) - 1.0)) / s;
    double loss = c * f * f / at(set, kn.hf_sustain);
    const double ceiling = at(set, kn.hf_ceiling);
    // A ceiling of 0 or less turns off the roll-off; at f equal to the ceiling the loss halves.
    if (ceiling > 0.0) loss = loss / (1.0 + (f / ceiling) * (f / ceiling));
    SustainRates out;
    // 6.9078 / t60 is the decay rate that gives a 60 dB fall in t60 seconds.
    out.rate = 6.9078 / t60 + loss;
    const double d = model::damper_strength(set.values, k);
    // A full damper is a 0.9 s ring at low frequencies, shorter higher up.
    out.damp_rate = d > 0.0 ? 6.9078 * (1.0 + f / 6000.0) * d / 0.9 : 0.0;
    return out;
}

HammerShape Model::hammer_of(std::size_t k, double v, bool soft, double hardness) const {
    model::check_key(k);
    const Knobs& kn = knobs();
    const double f0 = fundamental(k);
    const double vb = at(key_set(k), kn.velocity_brightness);
    const double uc = at(params, kn.una_corda);
    const double tt = at(params, kn.treble_taper);
    const double bt = at(params, kn.bass_taper);
    const double x = static_cast<double>(k) / 87.0;
    HammerShape h;
    // With vb at 1, each 0.25 of velocity above 0.75 doubles the felt cutoff; the soft pedal with
    // una_corda at 1 halves it.
    const double felt = (1.1 * hardness + 0.45) * (2.4 * f0 + 350.0) * dm::exp2(4.0 * vb * (v - 0.75)) *
                        (soft ? 1.0 - 0.5 * uc : 1.0);
    const double floor = 1.6 * f0 * dm::exp2(vb * (v - 0.75));
    // The floor keeps the cutoff at least 1.6 f0 at velocity 0.75.
    h.cutoff_hz = num::max(felt, floor);
    // The slope steepens at low velocity, toward the treble (an x^2 or x^3 term weighted by
    // treble_taper), below key 36 by bass_taper, and by una_corda under the soft pedal.
    h.slope = 2.0 + 1.2 * vb * (1.0 - v) + 1.5 * (1.0 - tt) * x * x + 2.6 * tt * x * x * x +
              2.0 * bt * num::max(1.0 - static_cast<double>(k) / 36.0, 0.0) + (soft ? uc : 0.0);
    h.key = k;
    return h;
}

HammerShape Model::hammer(std::size_t k, double v, bool soft) const {
    model::check_key(k);
    return hammer_of(k, v, soft, at(key_set(k), knobs().hardness));
}

double Model::excitation(std::size_t n, double f, const HammerShape& h) const {
    const double p = at(params, knobs().strike_position);
    const double nd = static_cast<double>(n);
    const double kx = static_cast<double>(h.key) / 87.0;
    // Partials near a node of the strike point are cut, floored at 0.02; the exponent goes from 1
    // at key 0 to 0.3 at key 87, which flattens the comb in the treble.
    const double comb = dm::pow(num::max(std::fabs(dm::sin(kPi * nd * p)), 0.02), 1.0 - 0.7 * (kx * kx));
    // The last factor removes partials below about 70 Hz.
    return dm::pow(nd, -0.5) * comb / (1.0 + dm::pow(f / h.cutoff_hz, h.slope)) /
           (1.0 + (70.0 / f) * (70.0 / f));
}

double Model::rule_energy(std::size_t k, const HammerShape& h) const {
    const double f0 = fundamental(k);
    const double b = inharmonicity_of(k);
    double sum = 0.0;
    // Stiff-string partials rise with n, so the loop stops at the first one above 16 kHz, or after
    // 200 partials.
    for (std::size_t n = 1; n <= 200; ++n) {
        const double nd = static_cast<double>(n);
        const double fn = nd * f0 * std::sqrt(1.0 + b * nd * nd);
        if (fn > 16000.0) break;
        const double e = excitation(n, fn, h);
        sum += e * e;
    }
    return sum;
}

std::size_t Model::StrikeHash::operator()(const StrikeKey& k) const noexcept {
    // Key and velocity are mixed first, then the partial count shifted left one bit with the soft
    // flag in bit 0.
    std::uint64_t h = splitmix_finalise(static_cast<std::uint64_t>(k.key) * kGolden ^ k.velocity);
    h = splitmix_finalise(h ^ (static_cast<std::uint64_t>(k.partials) << 1 | (k.soft ? 1u : 0u)));
    return static_cast<std::size_t>(h);
}

StrikeList Model::strike_lookup(const StrikeKey& key) const {
    const std::lock_guard lock(strike_lock_);
    // Once an insertion has failed, every lookup and insert ends the process instead of using the
    // map.
    if (strike_broken_) fatal("the strike cache was left unusable by a failure during an insertion");
    const auto it = strike_cache_.find(key);
    // A miss gives nullptr; a hit gives the cached list.
    return it == strike_cache_.end() ? nullptr : it->second;
}

void Model::strike_insert(const StrikeKey& key, StrikeList list) const {
    const std::lock_guard lock(strike_lock_);
    if (strike_broken_) fatal("the strike cache was left unusable by a failure during an insertion");
    try {
        // A key already present has its list replaced.
        strike_cache_.insert_or_assign(key, std::move(list));
    } catch (...) {
        // A throw mid-insertion leaves the map's state unknown, so it is marked broken before the
        // exception goes on.
        strike_broken_ = true;
        throw;
    }
}

std::size_t Model::strike_cache_size() const {
    // Locked as well, so the size is read while no insertion is running.
    const std::lock_guard lock(strike_lock_);
    return strike_cache_.size();
}

}  // namespace corvalune
