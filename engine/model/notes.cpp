/*
 * Builds one NoteSpec from a key, velocity, soft-pedal state, detail level and seed, reading the
 * instrument model and a set of measured tables. A Context is filled by set_up, then passed in a
 * fixed order through rule_partials, measure_partials, floor_decays, even_purity, colour_voice,
 * match_tone, string_partials, phantom_partials, transient_partials, ping_partials and
 * correct_onset_energy, and finally emptied into a NoteSpec by assemble. Rule partials (frequency,
 * amplitude, phase) and the optional per-partial measured entries are shaped first;
 * string_partials then turns them into decaying sinusoids per unison string. Every random draw
 * comes from SplitMix64 streams seeded from the note seed, the model seed, the key and fixed
 * salts, so a build depends only on its arguments. The only shared mutable state touched is the
 * model's strike cache.
 */
#include "engine/model/notes.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>
#include <utility>

#include "engine/model/hammer.hpp"
#include "engine/model/strands.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune {

NoteSpec Model::note(std::uint8_t key, std::uint8_t velocity, bool soft, const NoteDetail& detail,
                     std::uint64_t seed) const {
    // Every note uses the one process-wide table set, so two notes with equal arguments on the
    // same model read identical tables.
    return notes::build(*this, notes::Tables::process(), key, velocity, soft, detail, seed);
}

namespace notes {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Dividing this by a time T gives the amplitude decay rate that falls 60 dB (a factor of 1000) in
// T seconds; e.g. a 27 s ring gives 6.9078 / 27 = 0.2558 per second.
constexpr double kLn1000 = 6.9078;  // ln 1000 as the decay law rounds it

// Per-purpose salts XORed into seeds so the phase, string, transient and ping streams stay
// independent of each other even when built from the same seed bits.
constexpr std::uint64_t kPhaseSalt = 0x9E3779B923ED0207ULL;
constexpr std::uint64_t kStringSalt = 0x9E3779B9C1ED22F8ULL;
constexpr std::uint64_t kTransientSalt = 0x9E3779B9050F6252ULL;
constexpr std::uint64_t kPingSalt = 0x9E3779B9EE5C7C14ULL;

// A breakpoint of the key-dependent curves below; x is a key index or a MIDI key depending on the
// table.
struct Point2 {
    double x;
    double y;
};

// Piecewise-linear over the points; held flat beyond both ends.
template <std::size_t N>
double curve(double x, const std::array<Point2, N>& p) {
    // The negated comparison also returns the first value for a NaN input. The points must rise
    // strictly in x, or the division below can divide by zero.
    if (!(x > p[0].x)) return p[0].y;
    for (std::size_t i = 1; i < N; ++i) {
        // An x equal to an interior breakpoint falls through to the next segment, which starts at
        // that point, so the result is still that point's y. Example for kH at x = 58.5: between
        // (45, 0.5) and (72, 1.0), 0.5 + 0.5 x 13.5 / 27 = 0.75.
        if (x < p[i].x) {
            const Point2 a = p[i - 1];
            const Point2 b = p[i];
            return a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x);
        }
    }
    return p[N - 1].y;
}

// As curve, but interpolating the logarithms of the values.
template <std::size_t N>
double geometric_curve(double x, const std::array<Point2, N>& p) {
    // All y values must be positive, since their logarithms are taken.
    if (!(x > p[0].x)) return p[0].y;
    for (std::size_t i = 1; i < N; ++i) {
        if (x < p[i].x) {
            const Point2 a = p[i - 1];
            const Point2 b = p[i];
            // Example for kT60 at key 12: halfway between 27 and 40 in the log domain gives
            // sqrt(27 x 40) = 32.86 s, not the linear 33.5 s.
            const double la = dm::log(a.y);
            return dm::exp(la + (dm::log(b.y) - la) * (x - a.x) / (b.x - a.x));
        }
    }
    return p[N - 1].y;
}

// Reads a knob from the key's own set (curved when curves are in use); the few places that call
// knob on model.params instead read the resolved set and so ignore any per-key curve.
double kv(const Context& ctx, std::string_view name) { return knob(*ctx.set, name); }

// 1 string below index 8, 2 up to index 27, then 3.
std::size_t base_strings(std::size_t k) { return model::string_count(k); }

// Full velocity (127) gives 1, i.e. 0 dB. With a dynamic_range of 40 and velocity 64, v = 0.504,
// v^0.8 = 0.578, so the gain is 10^(40 x -0.422 / 20), about 0.143.
double dyn_factor(const Model& model, std::uint8_t velocity) {
    const double v = static_cast<double>(velocity) / 127.0;
    return dm::pow(10.0, knob(model.params, "dynamic_range") * (dm::pow(v, 0.8) - 1.0) / 20.0);
}

// High-frequency loss b3 f^2, softened above a ceiling (none when ceiling <= 0).
double hf_loss(double b3, double f, double ceiling) {
    // The loss grows as f^2; above a positive ceiling it is divided by 1 + (f/ceiling)^2, so it
    // levels off toward b3 x ceiling^2. At f equal to the ceiling it is halved.
    const double l = b3 * f * f;
    if (ceiling <= 0.0) return l;
    const double r = f / ceiling;
    return l / (1.0 + r * r);
}

// Extra decay while the damper rests on the string: a 0.9 s ring for a full
// damper at low frequencies, shorter higher up.
double damper_rate(double f, double d) {
    // d = 1 at low frequencies gives kLn1000 / 0.9 = 7.68 per second, a 60 dB fall in 0.9 s; at
    // 6000 Hz the factor (f / 6000 + 1) doubles this to a 0.45 s ring. The 1e-9 floor only matters
    // for tiny positive d.
    return d > 0.0 ? (f / 6000.0 + 1.0) * kLn1000 * num::max(d, 1e-9) / 0.9 : 0.0;
}

// The energy of a decaying partial over its first second.
double first_second(double amp, double rate) {
    // This is the integral over t in 0..1 s of (amp e^(-rate t))^2, i.e. amp^2 (1 - e^(-2 rate)) /
    // (2 rate); the floor keeps a zero rate from dividing by zero. It sorts its argument in place.
    return (1.0 - dm::exp(-2.0 * rate)) * amp * amp / (2.0 * num::max(rate, 1e-9));
}

// Median of the upper kind: element count/2 of the sorted values.
double upper_median(std::vector<double>& v) {
    // Sorts the caller's vector; for four values the element at index 2, the upper of the two
    // middle ones, is returned.
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

// Built once on first use; C++ guarantees that the initialisation of a function-local static runs
// exactly once even with concurrent callers, so notes built on several threads share this one set.
const Tables& Tables::process() {
    // Each field receives the address of a static table member; whether a table is actually
    // present is decided later through get().
    static const Tables t = [] {
        Tables s;
        s.c5 = &Voicing::c5;
        s.c5_top = &Voicing::c5_top;
        s.every_key = &Voicing::every_key;
        s.c5_clean = &Voicing::c5_clean;
        s.c5_evened = &Voicing::c5_evened;
        s.c5_top_clean = &Voicing::c5_top_clean;
        s.c5_top_evened = &Voicing::c5_top_evened;
        s.c5_clean_evened = &Voicing::c5_clean_evened;
        s.c5_top_clean_evened = &Voicing::c5_top_clean_evened;
        s.strike = &Regulation::strike;
        s.strike_evened = &Regulation::strike_evened;
        s.built_in = &Regulation::built_in;
        s.top_level = &Regulation::top_level;
        s.tone_c5 = &ToneMatch::c5;
        s.tone_even = &ToneMatch::even;
        s.ping = &Ping::c5;
        s.ring = &RingTable::grands;
        s.ring_tone = &RingTone::table;
        s.residual = &Residual::c5;
        return s;
    }();
    return t;
}

// f_n = n f0 sqrt(1 + B n^2). Example: n = 10, B = 1e-4 gives 10 f0 sqrt(1.01) = 10.05 f0. With B
// >= 0 the frequencies rise with n, which lets callers stop at the first partial above fmax.
double partial_freq(std::size_t n, double f0, double inharmonicity) {
    const double nd = static_cast<double>(n);
    return nd * f0 * std::sqrt(1.0 + inharmonicity * nd * nd);
}

// ---------------------------------------------------------------------------
// Set-up, decay law and level

Context set_up(const Model& model, const Tables& tables, std::uint8_t midi, std::uint8_t velocity, bool soft,
               const NoteDetail& detail, std::uint64_t seed) {
    // Fills every note-wide value that the later steps read; it draws nothing from the note
    // stream, which is only seeded at the end.
    Context ctx;
    ctx.midi = midi;
    ctx.soft = soft;
    ctx.detail = detail;
    ctx.seed = seed;

    // Velocity curve (the model's values).
    const double c = knob(model.params, "velocity_curve");
    // With curve c = 0 the velocity is used unchanged. With c = 1 and velocity 64: (64/127)^0.5 =
    // 0.710, times 127 is 90.2, rounded to 90. The clamp keeps the result in 1..127 so it still
    // fits a uint8 and is never zero.
    std::uint8_t v = velocity;
    if (c != 0.0) {
        const double curved = std::round(127.0 * dm::pow(static_cast<double>(velocity) / 127.0, dm::exp2(-c)));
        v = static_cast<std::uint8_t>(num::clamp(curved, 1.0, 127.0));
    }
    ctx.velocity = v;
    ctx.vel = static_cast<double>(v) / 127.0;

    // The 8-bit subtraction wraps a MIDI key below 21 to an index of 235 or more, which check_key
    // stops on before any table is indexed by k.
    const auto ki = static_cast<std::uint8_t>(midi - 21);
    ctx.k = ki;
    model::check_key(ctx.k);
    const std::size_t k = ctx.k;
    const double kd = static_cast<double>(k);
    // Every later kv call reads through this pointer, so it must be set before any knob of the
    // key's set is read.
    ctx.set = &model.key_set(k);

    ctx.f0 = model.fundamental(k);
    ctx.inharmonicity = model.inharmonicity_of(k);
    ctx.hammer = model.hammer(k, ctx.vel, soft);
    // The highest partial frequency modelled: 0.45 of the sample rate, but never above 20 kHz; at
    // 48 kHz that is 20 kHz, at 32 kHz it is 14.4 kHz.
    ctx.fmax = num::min(0.45 * model.sample_rate, 20000.0);

    // Sustain factor.
    const double tm = kv(ctx, "tone_match");
    // The ring table raises the sustain factor by up to 1/0.45 (about 2.22) as ring_model goes
    // from 0 to 1; the sustain knob then multiplies it, floored at 0.01 so no later division by r
    // reaches zero.
    double r = 1.0;
    if (tm >= 0.5 && get(tables.ring) != nullptr) {
        r = dm::pow(1.0 / 0.45, num::clamp(kv(ctx, "ring_model"), 0.0, 1.0));
    }
    r = r * num::max(kv(ctx, "sustain"), 0.01);
    ctx.sustain = r;

    // Fundamental decay and high-frequency loss.
    static constexpr std::array<Point2, 5> kT60{{{0, 27}, {24, 40}, {48, 20}, {66, 11}, {87, 4}}};
    // Size shortens the bass T60: at key 0 with size 0 the factor is 1 - 0.45 = 0.55, so the 27 s
    // table value becomes 14.85 s; the shortening fades out linearly by key 60 and is absent with
    // size 1.
    const double s = kv(ctx, "size");
    ctx.sigma0 = kLn1000 / ((1.0 - 0.45 * (1.0 - s) * num::clamp(1.0 - kd / 60.0, 0.0, 1.0)) *
                            geometric_curve(kd, kT60) * r);
    static constexpr std::array<Point2, 4> kH{{{0, 0.3}, {45, 0.5}, {72, 1.0}, {87, 1.0}}};
    // kH scales the 4.5e-7 loss coefficient from 0.3 in the bass to 1.0 from key 72 up, by the
    // hf_register amount. A larger sustain factor or hf_sustain knob lowers the loss.
    ctx.b3 = (1.0 + kv(ctx, "hf_register") * (curve(kd, kH) - 1.0)) * 4.5e-7 / r / kv(ctx, "hf_sustain");
    const double ceiling = kv(ctx, "hf_ceiling");
    ctx.ceiling = ceiling;
    // With a positive ceiling the per-key ceiling holds the knob value up to key 51 and falls
    // linearly to min(ceiling, 1500) Hz by key 63; e.g. a 5000 Hz ceiling becomes 1500 Hz from key
    // 63 up.
    if (ceiling > 0.0) {
        const double low = num::min(ceiling, 1500.0);
        const std::array<Point2, 4> ck{{{0, ceiling}, {51, ceiling}, {63, low}, {87, low}}};
        ctx.key_ceiling = curve(kd, ck);
    }

    // Prompt ratio and mix.
    static constexpr std::array<Point2, 6> kE{{{0, 0.16}, {10, 0.16}, {30, 0.43}, {50, 1.0}, {72, 0.53}, {87, 0.53}}};
    static constexpr std::array<Point2, 6> kF{{{0, 1.0}, {10, 1.0}, {30, 0.9}, {50, 0.55}, {72, 0.45}, {87, 0.45}}};
    const double ee = curve(kd, kE);
    // decay_register moves the prompt-ratio weight from the kE curve toward the kF curve; it reads
    // the resolved set rather than the key's set.
    const double e = ee + knob(model.params, "decay_register") * (curve(kd, kF) - ee);
    if (ceiling > 0.0) {
        // With a ceiling, a rises over keys 24..33 and b over keys 51..63; ev = (1 - b) a is 1
        // across the middle keys 33..51 and 0 at both ends, while hv is the treble weight.
        const double a = num::clamp((kd - 24.0) / 9.0, 0.0, 1.0);
        const double b = num::clamp((kd - 51.0) / 12.0, 0.0, 1.0);
        ctx.ev = (1.0 - b) * a;
        ctx.hv = b;
    }
    // A prompt_ratio knob of 1 gives a prompt of exactly 1 whatever the weights, so every other
    // term only scales how far the knob moves it.
    ctx.prompt = 1.0 + (1.0 + 0.8 * ctx.ev) * (1.0 + 0.6 * ctx.hv) * e * (kv(ctx, "prompt_ratio") - 1.0);
    // The mix weights the two ways the prompt rate is composed in the decay formulas; it is 0.5 in
    // the middle and treble weight regions and 0 elsewhere.
    ctx.mix = 0.5 * ctx.ev + 0.5 * ctx.hv;

    // Aftersound level.
    static constexpr std::array<Point2, 6> kOffCeil{
        {{0, 12.4}, {10, 12.4}, {30, -2.3}, {50, 0}, {72, -13}, {87, -13}}};
    static constexpr std::array<Point2, 6> kOffOpen{
        {{0, 12.4}, {10, 12.4}, {30, -2.3}, {50, 0}, {72, 3.1}, {87, 3.1}}};
    // The two offset curves agree up to key 72; above it a ceiling lowers the aftersound by 13 dB,
    // while without one it is raised by 3.1 dB.
    const double offset = ceiling > 0.0 ? curve(kd, kOffCeil) : curve(kd, kOffOpen);
    ctx.after_level = dm::pow(10.0, (kv(ctx, "aftersound") + offset) / 20.0);

    // The damper strength is taken from the key's own set values, curved or not.
    ctx.damper = model::damper_strength(ctx.set->values, k);

    // Level.
    const double vmidi = static_cast<double>(v);
    // t_factor gathers the table-based level in dB terms: the tone table's level scaled by
    // tone_match, then, for tone_match of 0.5 or more, the built-in regulation when
    // regulation_model is below 0.5.
    double t_factor = 1.0;
    if (tm > 0.0) {
        if (const ToneMatch* table = get(tables.tone_c5)) {
            ctx.tone_table = true;
            t_factor = dm::pow(10.0, table->level_at(midi, vmidi) * tm / 20.0);
        }
    }
    // The treble fall-off is kept separately in u; a missing table contributes 0 dB rather than
    // failing.
    double u = 0.0;
    if (tm >= 0.5) {
        double g = 0.0;
        if (kv(ctx, "regulation_model") < 0.5) {
            const Regulation* reg = get(tables.built_in);
            g = kv(ctx, "regulation") * (reg != nullptr ? reg->db_at(midi, vmidi) : 0.0);
        }
        t_factor = t_factor * dm::pow(10.0, g / 20.0);
        const Regulation* top = get(tables.top_level);
        u = kv(ctx, "treble_fall") * (top != nullptr ? top->db_at(midi, vmidi) : 0.0);
    }
    // table_level excludes dynamics and key gains, so the noise burst in assemble can reuse it.
    ctx.table_level = dm::pow(10.0, u / 20.0) * t_factor;
    // The full level multiplies the table level, the velocity dynamic factor and the key's linear
    // gain; every rule partial amplitude is later scaled by it.
    ctx.level = ctx.table_level * dyn_factor(model, v) * model.key_gains[k];
    // With una_corda 1 the soft pedal lowers the level by 40 percent.
    if (soft) ctx.level = ctx.level * (1.0 - 0.4 * kv(ctx, "una_corda"));

    // A note counts as measured only with tone_match of 0.5 or more and the main C5 voicing table
    // present; only measured notes get bell, a strike strength, and measured unison shares.
    ctx.measured = tm >= 0.5 && get(tables.c5) != nullptr;
    // The string count is the smaller of the key's real unison strings and the detail's limit; a
    // bass key with one string stays at one even at Final quality.
    ctx.strings = std::min(detail.strings, base_strings(k));
    ctx.bell = ctx.measured ? kv(ctx, "bell") : 0.0;
    ctx.bellcap = num::min(ctx.bell, 1.0);

    // Strike strength: only a measured note has one, so only a measured note
    // loads the strike tables.
    if (ctx.measured) {
        // With prompt_model 1.5 or above a fixed 3 dB strike is used; otherwise the plain and
        // evened strike tables are blended linearly by even_keys.
        double s0 = 3.0;
        if (kv(ctx, "prompt_model") < 1.5) {
            const Regulation* ra = get(tables.strike);
            const Regulation* rb = get(tables.strike_evened);
            const double a = ra != nullptr ? ra->db_at(midi, vmidi) : 0.0;
            const double b = rb != nullptr ? rb->db_at(midi, vmidi) : 0.0;
            s0 = a + (b - a) * kv(ctx, "even_keys");
        }
        ctx.strike_db = s0 * kv(ctx, "strike");
    }

    // Beating.
    const double bt = kv(ctx, "beating");
    // Bell weakens the beating knob: a bell of 1 or more removes its share, leaving only the
    // treble motion term.
    const double w = 1.0 - ctx.bellcap;
    const double treble = num::clamp((static_cast<double>(midi) - 72.0) * kv(ctx, "treble_motion") / 24.0, 0.0, 1.0);
    // The treble term fills the part the beating knob leaves; it is 0 up to MIDI 72 and rises at a
    // rate set by treble_motion, clamped to 1. Example: beating 0.5, no bell, treble 1 gives 0.5 +
    // 0.5 x 1 = 1.
    ctx.beat = bt * w + num::max(1.0 - bt * w, 0.0) * treble;
    // share1 is the first string's amplitude share when the other strings each get beat x share1;
    // the squares then sum to 1. Example: 3 strings, beat 1: 1/sqrt(3) = 0.577; beat 0 puts all
    // the level on string 0.
    ctx.share1 = 1.0 / std::sqrt((static_cast<double>(ctx.strings) - 1.0) * ctx.beat * ctx.beat + 1.0);

    ctx.irregularity = kv(ctx, "irregularity");
    // Phase scatter is full up to key 48 and falls linearly to a quarter of the knob at key 87.
    ctx.scatter = kv(ctx, "phase_scatter") * (1.0 - 0.75 * num::clamp((kd - 48.0) / 39.0, 0.0, 1.0));

    // Seeds.
    const std::uint64_t key_bits = (static_cast<std::uint64_t>(k) + 1) << 24;
    // The key index plus one is shifted into the high bits so key 0 still changes the seed. With
    // key_phases on, the phase seed depends on key and model seed only, so a key's phases repeat
    // from note to note; otherwise the note's own seed is used.
    const bool key_phases = kv(ctx, "key_phases") >= 0.5;
    const std::uint64_t p = key_phases ? key_bits ^ model.seed : seed;
    ctx.seed_a = p ^ kPhaseSalt;
    std::uint64_t d = 0;
    // The character share and the seed-knob offset only apply with key_phases; otherwise d stays 0
    // and seed_b depends only on key and model seed.
    if (key_phases) {
        ctx.share_c = model::character_share(*ctx.set);
        d = num::saturate<std::uint64_t>(kv(ctx, "seed")) * kGolden;
    }
    ctx.seed_b = d ^ key_bits ^ model.seed ^ kPhaseSalt;
    // The note stream is the only one seeded from the note seed alone; string_partials and
    // phantom_partials take their per-partial jitter from it in order, so adding or skipping draws
    // changes every later value.
    ctx.note_stream = SplitMix64(seed ^ kGolden);
    return ctx;
}

// ---------------------------------------------------------------------------
// Hammer spectrum and rule partials

std::vector<std::pair<double, double>> compute_strike(const Model& model, const Context& ctx) {
    // Returns (amplitude, phase) per partial number from 1; the list may be shorter than the rule
    // partials when the hammer simulation returns fewer values.
    std::vector<std::pair<double, double>> out;
    hammer::StrikeInput in;
    // The hammer simulation is given the same partial frequencies the rule uses, stopped at the
    // first one above fmax.
    for (std::size_t n = 1; n <= ctx.detail.partials; ++n) {
        const double f = partial_freq(n, ctx.f0, ctx.inharmonicity);
        if (f > ctx.fmax) break;
        in.mode_freqs.push_back(f);
    }
    const std::size_t count = in.mode_freqs.size();
    // A note whose fundamental is already above fmax gets an empty strike, which rule_partials
    // treats as no strike data.
    if (count == 0) return out;

    // The decay rates handed to the simulation blend the two prompt compositions by ctx.mix, the
    // same two used for rp in two_stage_rates.
    for (const double f : in.mode_freqs) {
        const double l = hf_loss(ctx.b3, f, ctx.ceiling);
        in.mode_rates.push_back(ctx.mix * (l + ctx.sigma0 * ctx.prompt) +
                                (1.0 - ctx.mix) * ctx.prompt * (ctx.sigma0 + l));
    }
    // Only keys with index above 7, the ones with more than one string, can lose a struck string
    // under the soft pedal.
    const double una = kv(ctx, "una_corda");
    std::size_t struck = base_strings(ctx.k);
    if (ctx.soft && una > 0.0 && ctx.k > 7) struck -= 1;
    // Hardness 0.5 gives a stiffness scale of 1; 1.0 gives 10 and 0 gives 0.1. The soft pedal then
    // lowers it by up to 60 percent with una_corda 1.
    double stiffness = dm::pow(10.0, (kv(ctx, "hardness") - 0.5) * 2.0);
    if (ctx.soft) stiffness = stiffness * (1.0 - 0.6 * una);

    in.fundamental = ctx.f0;
    in.key = ctx.k;
    in.strike_point = kv(ctx, "strike_position");
    in.strings_struck = struck;
    // Hammer velocity grows exponentially with the 0..1 velocity: 0.4 at the bottom and 0.4 x 12 =
    // 4.8 at full velocity.
    in.velocity = 0.4 * dm::pow(12.0, ctx.vel);
    in.stiffness_scale = stiffness;
    in.exponent_offset = kv(ctx, "velocity_brightness") - 0.6;
    in.mass_scale = 1.0;
    // The simulation result depends on the model's sample rate, one reason the cache is per model.
    const hammer::StrikeResult res = hammer::strike(in, model.sample_rate);

    // The tilt exponent p bends the spectrum by (f/f0)^p: bass partials are raised (p = 0.8 at key
    // 0), key 50 is left flat, and the top treble is cut steeply (p = -3.8 at key 87); a ceiling
    // flattens the treble end by up to 0.6.
    static constexpr std::array<Point2, 6> kTilt{
        {{0, 0.8}, {30, 0.383}, {36, 0.21}, {50, 0}, {60, -0.676}, {87, -3.8}}};
    const double kd = static_cast<double>(ctx.k);
    double p = curve(kd, kTilt);
    if (ctx.ceiling > 0.0) p = p + 0.6 * num::clamp((kd - 50.0) / 37.0, 0.0, 1.0);

    const std::size_t j = std::min(count, res.amplitudes.size());
    std::vector<double> an(j);
    double eh = 0.0;
    for (std::size_t i = 0; i < j; ++i) {
        const double f = in.mode_freqs[i];
        // The 1/(1 + (70/f)^2) factor halves partials at 70 Hz and leaves higher ones nearly
        // untouched.
        const double low = 70.0 / f;
        an[i] = res.amplitudes[i] * dm::pow(f / ctx.f0, p) / (1.0 + low * low);
        eh += an[i] * an[i];
    }
    // er is the rule excitation's energy over all count partials; the simulated amplitudes are
    // scaled so their energy matches it, keeping the rule's loudness but the simulation's spectral
    // shape.
    double er = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double e = model.excitation(i + 1, in.mode_freqs[i], ctx.hammer);
        er += e * e;
    }
    // A silent simulation gives a zero scale and so all-zero strike amplitudes rather than a
    // division by zero.
    const double scale = eh > 0.0 ? std::sqrt(er / eh) : 0.0;
    const std::size_t m = std::min(j, res.phases.size());
    out.reserve(m);
    for (std::size_t i = 0; i < m; ++i) out.emplace_back(an[i] * scale, res.phases[i]);
    return out;
}

void fetch_strike(const Model& model, Context& ctx) {
    // The cache key holds the key index, the curved velocity, the soft pedal and the partial
    // bound; everything else compute_strike reads comes from the key's fixed set and the model, so
    // equal keys give equal strikes.
    const StrikeKey key{ctx.k, ctx.velocity, ctx.soft, ctx.detail.partials};
    // The lambda is called only on a miss, and the lock is not held while it runs.
    ctx.strike = model.strike_cached(key, [&] { return compute_strike(model, ctx); });
}

void rule_partials(const Model& model, Context& ctx) {
    // hammer_model blends the simulated strike into the rule: 0 keeps the rule, 1 uses the strike
    // alone; a non-positive value skips the cache and simulation entirely.
    const double hm = kv(ctx, "hammer_model");
    if (hm > 0.0) fetch_strike(model, ctx);

    // With build_model on, the hammer weight enters as its square root, floored at 0.1 before the
    // root; otherwise the weight is 1, which also disables the weight shaping in
    // correct_size_and_strike_point.
    ctx.weight = kv(ctx, "build_model") >= 0.5 ? std::sqrt(num::max(kv(ctx, "hammer_weight"), 0.1)) : 1.0;
    // Contact time in seconds: at MIDI 21 and full velocity 0.75 x 0.004 = 3 ms, and it halves
    // every 32 semitones up.
    ctx.contact = (1.25 - 0.5 * ctx.vel) * 0.004 * dm::exp2(-(static_cast<double>(ctx.midi) - 21.0) / 32.0);

    // Without a fetched strike the pointer is empty and every rule partial keeps its excitation
    // amplitude and a zero phase.
    const std::size_t strike_len = ctx.strike ? ctx.strike->size() : 0;
    ctx.rule.clear();
    // The rule list holds one entry per partial number from 1 up to the detail bound, stopping at
    // the first above fmax; measure_partials and string_partials index by this order.
    for (std::size_t n = 1; n <= ctx.detail.partials; ++n) {
        const double f = partial_freq(n, ctx.f0, ctx.inharmonicity);
        if (f > ctx.fmax) break;
        const double e = model.excitation(n, f, ctx.hammer);
        RulePartial r{f, e, 0.0};
        if (n <= strike_len) {
            const auto [a, phase] = (*ctx.strike)[n - 1];
            // A geometric blend: hm = 0.5 gives sqrt(a e). The 1e-30 floors keep the logarithms
            // finite for zero amplitudes.
            r.amp = dm::exp(hm * dm::log(num::max(a, 1e-30)) + (1.0 - hm) * dm::log(num::max(e, 1e-30)));
            // The strike's phase is scaled by the same weight, so at hm = 0 no simulated phase is
            // used.
            r.phase = hm * phase;
        }
        ctx.rule.push_back(r);
    }
}

// ---------------------------------------------------------------------------
// Measured partial data

namespace {

// The four voicing tables of one lookup kind: the main table, its treble-fall form, and the evened
// form of each.
struct Family {
    const Voicing* main = nullptr;
    const Voicing* top = nullptr;
    const Voicing* evened = nullptr;
    const Voicing* top_evened = nullptr;
};

// Looks one partial up in one table the way the chosen mode says.
struct Lookup {
    // Borrows the Context for the note's MIDI key and effective velocity; a Lookup must not
    // outlive it.
    const Context& ctx;
    const NoteData* every = nullptr;  // the every-key note, when it is used
    const Voicing* every_table = nullptr;
    bool nearest = false;

    // The one note of the every-key table.
    std::optional<Measured> every_key(std::size_t n, double f) const {
        const double v = static_cast<double>(ctx.velocity);
        // Both the level and the decay must exist for the every-key entry to count; a missing one
        // makes the partial absent.
        const auto level = Voicing::amp(every->amp_db, every_table->velocities, v, n);
        const auto decay = Voicing::decay_at(*every, every_table->velocities, v, f);
        if (!level || !decay) return std::nullopt;
        return Measured{*level, decay->sigma_after, decay->prompt_ratio, decay->after_db};
    }

    std::optional<Measured> operator()(const Voicing* t, std::size_t n, double f) const {
        const double v = static_cast<double>(ctx.velocity);
        // Without nearest, the table is asked for the note's own key, and how it treats a key it
        // lacks is left to Voicing::partial.
        if (!nearest) return t->partial(ctx.midi, v, n, f);
        // The measured key nearest to the note, the lower one on a tie.
        std::uint8_t e = t->notes.front().first;
        int best = -1;
        for (const auto& [key, note] : t->notes) {
            const int dist = std::abs(static_cast<int>(key) - static_cast<int>(ctx.midi));
            if (best < 0 || dist < best || (dist == best && key < e)) {
                best = dist;
                e = key;
            }
        }
        // r is the frequency ratio between the note and the measured key; e.g. MIDI 62 read from
        // key 60 gives r = 2^(2/12) = 1.122.
        const double r = dm::exp2((static_cast<double>(ctx.midi) - static_cast<double>(e)) / 12.0);
        // The partial is looked up at the frequency it would have on the measured key, and its
        // decay is scaled by r, so decay rises in proportion with frequency.
        std::optional<Measured> m = t->partial(e, v, n, f / r);
        if (m) m->sigma_after = m->sigma_after * r;
        return m;
    }
};

// a with sigma_after and prompt_ratio moved geometrically and after_db
// linearly toward b by w; the level stays a's.
Measured toward(const Measured& a, const Measured& b, double w) {
    // The level field is kept as a's; callers that need it blended do so themselves, as
    // measure_partials does for the treble fall.
    Measured x = a;
    // Rates and ratios move geometrically: w = 0.5 gives the geometric mean of the two sigmas.
    x.sigma_after = a.sigma_after * dm::pow(b.sigma_after / a.sigma_after, w);
    x.prompt_ratio = a.prompt_ratio * dm::pow(b.prompt_ratio / a.prompt_ratio, w);
    x.after_db = a.after_db + w * (b.after_db - a.after_db);
    return x;
}

// One value from a plain table and its evened form, blended by ek.
std::optional<Measured> blended(const Lookup& look, const Voicing* plain, const Voicing* evened, double ek,
                                std::size_t n, double f) {
    // Weights at or below 0, or a missing evened table, read only the plain table; weights of 1 or
    // more read only the evened one.
    if (evened == nullptr || ek <= 0.0) return look(plain, n, f);
    if (ek >= 1.0) return look(evened, n, f);
    const std::optional<Measured> a = look(plain, n, f);
    const std::optional<Measured> b = look(evened, n, f);
    if (a && b) return toward(*a, *b, ek);
    // When the evened entry is missing, the plain entry is used as it stands.
    return a;
}

}  // namespace

// Fills measured_list with one optional entry per rule partial, or leaves it empty; every later
// measured step returns early on an empty list, so empty means the note has no measured data.
void measure_partials(const Tables& tables, Context& ctx) {
    ctx.measured_list.clear();
    ctx.every_key_used = false;
    const double bk = kv(ctx, "between_keys");
    // tone_match of 0 or less leaves the list empty.
    if (!(kv(ctx, "tone_match") > 0.0)) return;

    Lookup look{ctx};
    bool clean = false;
    // between_keys picks the lookup: 2.5 or more the every-key table, 1.5 to 2.5 the clean tables
    // read at the nearest measured key, 0.5 to 1.5 the clean tables at the note's key, below 0.5
    // the plain C5 tables.
    if (bk >= 2.5) {
        if (const Voicing* every = get(tables.every_key)) {
            const auto& notes = every->notes;
            // A binary search by key, which needs the every-key notes sorted by key; a key not
            // present leaves every_key_used false, and the note falls back to the plain C5 tables.
            const auto it = std::lower_bound(notes.begin(), notes.end(), ctx.midi,
                                             [](const auto& p, std::uint8_t key) { return p.first < key; });
            if (it != notes.end() && it->first == ctx.midi) {
                look.every = &it->second;
                look.every_table = every;
                ctx.every_key_used = true;
            }
        }
    } else if (bk >= 1.5) {
        clean = true;
        look.nearest = true;
    } else if (bk >= 0.5) {
        clean = true;
    }

    Family fam;
    if (!ctx.every_key_used) {
        if (clean) {
            fam.main = get(tables.c5_clean);
        } else {
            fam.main = get(tables.c5);
        }
        // Without the main table there is no measured data at all, and the list stays empty.
        if (fam.main == nullptr) return;
    }
    const double ek = num::clamp(kv(ctx, "even_keys"), 0.0, 1.0);
    const double tf = kv(ctx, "treble_fall");
    if (!ctx.every_key_used) {
        // The evened and treble-fall tables follow the clean choice; the treble tables are only
        // read when treble_fall is positive.
        fam.evened = get(clean ? tables.c5_clean_evened : tables.c5_evened);
        if (tf > 0.0) {
            fam.top = get(clean ? tables.c5_top_clean : tables.c5_top);
            if (fam.top != nullptr) {
                fam.top_evened = get(clean ? tables.c5_top_clean_evened : tables.c5_top_evened);
            }
        }
    }

    bool any = false;
    ctx.measured_list.reserve(ctx.rule.size());
    for (std::size_t i = 0; i < ctx.rule.size(); ++i) {
        const std::size_t n = i + 1;
        const double f = ctx.rule[i].freq;
        // With the every-key note, no evened or top blend is applied to the first value.
        const std::optional<Measured> x =
            ctx.every_key_used ? look.every_key(n, f) : blended(look, fam.main, fam.evened, ek, n, f);
        std::optional<Measured> entry = x;
        if (fam.top != nullptr) {
            const std::optional<Measured> y = blended(look, fam.top, fam.top_evened, ek, n, f);
            // When both entries exist, the rates, ratios and aftersound move toward the treble
            // values by treble_fall and the level moves linearly in dB; when only one exists, a
            // weight of 0.5 or more takes the treble entry, otherwise the plain one.
            if (x && y) {
                Measured z = toward(*x, *y, tf);
                z.amp_db = x->amp_db + tf * (y->amp_db - x->amp_db);
                entry = z;
            } else {
                entry = tf >= 0.5 ? y : x;
            }
        }
        any = any || entry.has_value();
        ctx.measured_list.push_back(entry);
    }
    // A list with no present entry is dropped, so later steps treat the note as unmeasured.
    if (!any) {
        ctx.measured_list.clear();
        return;
    }
    // These run in this order: the late-ring rates first, then the ring-tone aftersound offsets,
    // then the size and strike-point shaping.
    correct_late_ring(tables, ctx);
    correct_ring_tone(tables, ctx);
    correct_size_and_strike_point(ctx);
}

void correct_late_ring(const Tables& tables, Context& ctx) {
    // ring_model is clamped to 0..1; it is both the exponent toward the ring table's decay and the
    // weight of its aftersound offset.
    const double rm = num::clamp(kv(ctx, "ring_model"), 0.0, 1.0);
    if (!(rm > 0.0) || ctx.measured_list.empty()) return;
    const RingTable* ring = get(tables.ring);
    if (ring == nullptr) return;
    const double v = static_cast<double>(ctx.velocity);
    const double after = ring->after_db(ctx.midi, v);
    // q starts at 1 and is only replaced where the ring table has a decay for the partial, so a
    // partial the table lacks reuses the previous partial's ratio.
    double q = 1.0;
    for (std::size_t i = 0; i < ctx.measured_list.size(); ++i) {
        std::optional<Measured>& e = ctx.measured_list[i];
        if (!e) continue;
        const std::optional<double> s = ring->sigma(ctx.midi, v, i + 1);
        if (s && e->sigma_after > 0.0) q = dm::pow(*s / e->sigma_after, rm);
        // The prompt rate p = ratio x sigma is held fixed while the aftersound rate moves; capping
        // the new sigma at p keeps the prompt ratio at 1 or more.
        const double p = e->prompt_ratio * e->sigma_after;
        // Example: sigma 0.2, ratio 3 (p = 0.6), q = 4 gives min(0.6, 0.8) = 0.6, so the ratio
        // becomes 1.
        const double sig = num::min(p, e->sigma_after * q);
        e->sigma_after = sig;
        e->prompt_ratio = p / sig;
        e->after_db = e->after_db + after * rm;
    }
}

void correct_ring_tone(const Tables& tables, Context& ctx) {
    // ring_tone is clamped to 0..1 and scales the table's per-partial aftersound offset in dB; the
    // table is read by zero-based partial index.
    const double rt = num::clamp(kv(ctx, "ring_tone"), 0.0, 1.0);
    if (!(rt > 0.0) || ctx.measured_list.empty()) return;
    const RingTone* tone = get(tables.ring_tone);
    if (tone == nullptr) return;
    for (std::size_t i = 0; i < ctx.measured_list.size(); ++i) {
        std::optional<Measured>& e = ctx.measured_list[i];
        if (e) e->after_db = e->after_db + rt * tone->at(ctx.midi, i);
    }
}

void correct_size_and_strike_point(Context& ctx) {
    // Only applies with build_model on.
    if (kv(ctx, "build_model") < 0.5 || ctx.measured_list.empty()) return;
    const double s = kv(ctx, "size");
    const double sp = kv(ctx, "strike_position");
    const double midi = static_cast<double>(ctx.midi);
    static constexpr std::array<Point2, 7> kBs{
        {{21, 1.0}, {46, 1.0}, {54, 0.6}, {60, 0.4}, {72, 0.3}, {84, 0.27}, {108, 0.3}}};
    static constexpr std::array<Point2, 6> kHs{{{21, -4.5}, {30, -7.0}, {40, -8.5}, {45, -5.0}, {49, 0}, {108, 0}}};
    static constexpr std::array<Point2, 5> kDepth{{{21, 0.85}, {36, 0.75}, {48, 0.5}, {54, 0.4}, {108, 0.3}}};
    // bs is 1 up to MIDI 46 and falls to 0.27 near MIDI 84; hs is a fundamental offset in dB that
    // is zero from MIDI 49 up.
    const double bs = curve(midi, kBs);
    const double hs = curve(midi, kHs);
    double div = 1.0;
    double offset = 0.0;
    // With size 1 both div and the offset vanish. Smaller sizes make div = bs^(1 - s) at most 1,
    // so sigma_after grows: size 0 at MIDI 60 gives div 0.4 and a 2.5 times faster aftersound
    // decay. Larger sizes do the opposite with a 0.6 weight.
    if (s <= 1.0) {
        div = dm::pow(bs, 1.0 - s);
        offset = (1.0 - s) * hs;
    } else {
        div = dm::pow(bs, -0.6 * (s - 1.0));
        offset = -hs * (s - 1.0);
    }
    // depth is the strike-position comb's strength in dB per decade of the sine ratio, from 17 dB
    // in the deep bass to 6 dB in the treble.
    const double depth = 20.0 * curve(midi, kDepth);
    const double hw = ctx.weight;

    const std::size_t count = ctx.measured_list.size();
    std::vector<double> shift(count, 0.0);
    double e0 = 0.0;
    double e1 = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::optional<Measured>& e = ctx.measured_list[i];
        if (!e) continue;
        const double nd = static_cast<double>(i + 1);
        double j = 0.0;
        // The comb compares |sin(n pi sp)| at the knob's strike point to the same at 0.12, each
        // floored at 0.1, so one factor spans at most a decade; the result is clamped to +/-14 dB.
        // A strike point of exactly 0.12 changes nothing.
        if (sp != 0.12) {
            j = num::clamp(depth * dm::log10(num::max(std::fabs(dm::sin(nd * kPi * sp)), 0.1) /
                                              num::max(std::fabs(dm::sin(0.12 * nd * kPi)), 0.1)),
                           -14.0, 14.0);
        }
        double w = 0.0;
        // The weight term compares a first-order roll-off at the contact time with one at hw times
        // it: hw above 1 cuts partials whose x = 2 f contact nears or exceeds 1, and the cut is
        // clamped to +/-12 dB.
        if (hw != 1.0) {
            const double x = 2.0 * partial_freq(i + 1, ctx.f0, ctx.inharmonicity) * ctx.contact;
            w = num::clamp(20.0 * dm::log10((x * x + 1.0) / ((hw * x) * (hw * x) + 1.0)), -12.0, 12.0);
        }
        shift[i] = j + w;
        // e0 and e1 sum the power of the present entries before and after the shifts.
        e0 += dm::pow(10.0, e->amp_db / 10.0);
        e1 += dm::pow(10.0, (e->amp_db + j + w) / 10.0);
    }
    // g in dB restores the original total power, so the shaping changes the spectrum's shape but
    // not its sum.
    const double g = 10.0 * dm::log10(e0 / num::max(e1, 1e-30));
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<Measured>& e = ctx.measured_list[i];
        if (!e) continue;
        e->sigma_after = e->sigma_after / div;
        e->amp_db = e->amp_db + shift[i] + g;
        // The fundamental's size offset is added after the power correction, so it does change the
        // note's power.
        if (i == 0) e->amp_db = e->amp_db + offset;
    }
}

// ---------------------------------------------------------------------------
// Decay floors, purity, voice and tone matching

void floor_decays(Context& ctx) {
    // Raises measured decays that are implausibly slow, in three passes: against a third of the
    // rule rate, against half the neighbours' median, and, with prompt_model, by holding each
    // prompt rate within a factor of two of its neighbours'.
    auto& list = ctx.measured_list;
    if (list.empty()) return;
    // With prompt_model on, raising sigma_after also lowers the ratio so the prompt rate stays
    // put; e.g. sigma 0.1, ratio 5 (prompt 0.5) raised to 0.2 gives ratio 2.5. The ratio never
    // drops below 1.
    const bool prompt_model = kv(ctx, "prompt_model") >= 0.5;

    // Never below a third of the rule rate.
    const std::size_t bound = std::min(ctx.rule.size(), list.size());
    // bound guards against a list longer than the rule, though measure_partials builds them equal.
    for (std::size_t i = 0; i < bound; ++i) {
        std::optional<Measured>& e = list[i];
        if (!e) continue;
        const double f = ctx.rule[i].freq;
        // The floor is a third of the rule's aftersound rate, which uses the per-key ceiling and
        // the sustain factor.
        const double u = (hf_loss(ctx.b3, f, ctx.key_ceiling) + ctx.sigma0) * ctx.sustain / 3.0;
        if (e->sigma_after < u) {
            if (prompt_model) e->prompt_ratio = num::max(e->sigma_after * e->prompt_ratio / u, 1.0);
            e->sigma_after = u;
        }
    }

    // Median of the present neighbours within three places, self excluded.
    std::vector<double> near;
    // The median is taken from copy, filled before each pass, so raising one entry does not feed
    // into its neighbours' medians within the same pass.
    auto neighbour_median = [&](const std::vector<double>& copy, std::size_t i) -> std::optional<double> {
        near.clear();
        const std::size_t lo = i >= 3 ? i - 3 : 0;
        // The window runs up to three places each side and is cut at both ends of the list.
        const std::size_t hi = std::min(i + 3, list.size() - 1);
        for (std::size_t j = lo; j <= hi; ++j) {
            if (j != i && list[j]) near.push_back(copy[j]);
        }
        // Fewer than two present neighbours give no median, and the entry is left as it is.
        if (near.size() < 2) return std::nullopt;
        return upper_median(near);
    };

    // Not far below the neighbours.
    std::vector<double> copy(list.size(), 0.0);
    // copy keeps the pass's input; absent entries stay at 0 here and are never read because the
    // presence check in neighbour_median skips them.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i]) copy[i] = list[i]->sigma_after;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::optional<Measured>& e = list[i];
        if (!e) continue;
        const std::optional<double> m = neighbour_median(copy, i);
        if (!m) continue;
        // An entry less than half its neighbours' median is raised to that half.
        const double h = *m / 2.0;
        if (e->sigma_after < h) {
            if (prompt_model) e->prompt_ratio = num::max(e->sigma_after * e->prompt_ratio / h, 1.0);
            e->sigma_after = h;
        }
    }

    // Each prompt rate within a factor of two of its neighbours'.
    if (!prompt_model) return;
    // copy is refilled with prompt rates (sigma x ratio) for the third pass.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i]) copy[i] = list[i]->sigma_after * list[i]->prompt_ratio;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::optional<Measured>& e = list[i];
        if (!e) continue;
        const std::optional<double> m = neighbour_median(copy, i);
        if (!m) continue;
        // The prompt rate is clamped to [m/2, 2m] and turned back into a ratio, which is kept at 1
        // or more.
        const double rate = num::clamp(copy[i], *m / 2.0, 2.0 * *m);
        e->prompt_ratio = num::max(rate / e->sigma_after, 1.0);
    }
}

namespace {

// The four fields of a measured entry as the purity passes see them: levels as
// they are, rates and ratios as logarithms.
double field_get(const Measured& m, int field) {
    // Field 0 is the level in dB, 1 and 2 the natural logs of sigma_after and prompt_ratio floored
    // at 1e-9, and any other number the aftersound dB; field_set inverts the same mapping.
    switch (field) {
        case 0: return m.amp_db;
        case 1: return dm::log(num::max(m.sigma_after, 1e-9));
        case 2: return dm::log(num::max(m.prompt_ratio, 1e-9));
        default: return m.after_db;
    }
}

void field_set(Measured& m, int field, double y) {
    switch (field) {
        case 0: m.amp_db = y; break;
        case 1: m.sigma_after = dm::exp(y); break;
        case 2: m.prompt_ratio = dm::exp(y); break;
        default: m.after_db = y; break;
    }
}

// The 1-2-3-2-1 smoothing window over five neighbouring partials, centre weighted most.
constexpr std::array<double, 5> kPurityWeights{1.0, 2.0, 3.0, 2.0, 1.0};

// Per field, fits a straight line to the entries against log2 of each partial's frequency ratio,
// then moves each entry by pe toward the line plus its locally smoothed residual, so isolated
// spikes shrink while the overall slope stays.
void purity_slope(Context& ctx, double pe) {
    auto& list = ctx.measured_list;
    // All reads come from this copy, so values changed in one field or at one partial never feed
    // into another's fit or smoothing.
    const std::vector<std::optional<Measured>> copy = list;
    const std::size_t count = list.size();
    std::vector<double> x(count, 0.0);
    // top ends as the loudest present level; entries more than 40 dB below it are left out of the
    // fit and left unchanged.
    double top = -HUGE_VAL;
    bool any = false;
    for (std::size_t i = 0; i < count; ++i) {
        // The x axis is log2 of f/f0, floored at 0 for frequencies below the fundamental.
        x[i] = dm::log2(num::max(ctx.rule[i].freq / ctx.f0, 1.0));
        if (copy[i]) {
            top = any ? num::max(top, copy[i]->amp_db) : copy[i]->amp_db;
            any = true;
        }
    }
    std::vector<bool> counts(count, false);
    for (std::size_t i = 0; i < count; ++i) counts[i] = copy[i] && copy[i]->amp_db >= top - 40.0;

    std::vector<double> resid(count, 0.0);
    // The first entry, the fundamental, never enters the fit and is never changed by this pass.
    for (int field = 0; field < 4; ++field) {
        double sx = 0.0, sy = 0.0;
        std::size_t c = 0;
        for (std::size_t i = 1; i < count; ++i) {
            if (!counts[i]) continue;
            sx += x[i];
            sy += field_get(*copy[i], field);
            ++c;
        }
        // denom avoids dividing by zero with no counted entries; the slope is only used with more
        // than two of them and a non-degenerate spread, otherwise the fit is the flat mean.
        const double denom = static_cast<double>(std::max<std::size_t>(c, 1));
        const double xm = sx / denom;
        const double ym = sy / denom;
        double sxy = 0.0, sxx = 0.0;
        for (std::size_t i = 1; i < count; ++i) {
            if (!counts[i]) continue;
            const double dx = x[i] - xm;
            sxy += dx * (field_get(*copy[i], field) - ym);
            sxx += dx * dx;
        }
        const double slope = c > 2 && sxx > 1e-9 ? sxy / sxx : 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            // Residuals are zero for the fundamental and for uncounted entries; the smoothing
            // below only sums counted ones.
            resid[i] = (i >= 1 && counts[i]) ? field_get(*copy[i], field) - (ym + slope * (x[i] - xm)) : 0.0;
        }
        for (std::size_t i = 1; i < count; ++i) {
            if (!counts[i]) continue;
            double sw = 0.0, sr = 0.0;
            for (int d = -2; d <= 2; ++d) {
                const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + d;
                if (j < 0 || j >= static_cast<std::ptrdiff_t>(count) || !counts[static_cast<std::size_t>(j)]) continue;
                const double w = kPurityWeights[static_cast<std::size_t>(d + 2)];
                sw += w;
                sr += w * resid[static_cast<std::size_t>(j)];
            }
            // sw is at least 3, because the entry itself is counted and has weight 3.
            const double smoothed = sr / sw;
            const double y = field_get(*copy[i], field);
            // pe = 1 replaces the value by the line plus the smoothed residual; pe = 0.5 moves
            // halfway there.
            field_set(*list[i], field, y + pe * (smoothed - resid[i]));
        }
    }
}

// Moves each present entry by pe toward the weighted mean of itself and its present neighbours
// within two places, for all four fields at once, reading from a copy.
void purity_neighbours(Context& ctx, double pe) {
    auto& list = ctx.measured_list;
    const std::vector<std::optional<Measured>> copy = list;
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(list.size());
    // g is 0 with 12 or fewer rule partials and 1 with 24 or more; it weights neighbours beyond
    // the reach of the first two partials.
    const double g = num::clamp((static_cast<double>(ctx.rule.size()) - 12.0) / 12.0, 0.0, 1.0);
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        std::optional<Measured>& e = list[static_cast<std::size_t>(i)];
        if (!e) continue;
        // For partial 0 every neighbour is beyond reach, and for partial 1 those two places away
        // are, so with few partials the lowest entries are not pulled toward the ones above them.
        const std::ptrdiff_t reach = std::min<std::ptrdiff_t>(i, 2);
        double sw = 0.0;
        std::array<double, 4> sum{};
        for (std::ptrdiff_t d = -2; d <= 2; ++d) {
            const std::ptrdiff_t j = i + d;
            if (j < 0 || j >= count) continue;
            const std::optional<Measured>& o = copy[static_cast<std::size_t>(j)];
            if (!o) continue;
            double w = kPurityWeights[static_cast<std::size_t>(d + 2)];
            if (std::abs(d) > reach) w = w * g;
            // The centre entry always has weight 3, so sw is never zero below.
            if (!(w > 0.0)) continue;
            sw += w;
            for (int field = 0; field < 4; ++field) sum[static_cast<std::size_t>(field)] += w * field_get(*o, field);
        }
        for (int field = 0; field < 4; ++field) {
            const double mean = sum[static_cast<std::size_t>(field)] / sw;
            const double y = field_get(*copy[static_cast<std::size_t>(i)], field);
            field_set(*e, field, y + pe * (mean - y));
        }
    }
}

}  // namespace

void even_purity(Context& ctx) {
    if (ctx.measured_list.empty()) return;
    const double purity = kv(ctx, "purity");
    // Bell raises the effective purity: a bell of 1 or more sets pe to 1 whatever the purity knob.
    const double pe = purity + ctx.bellcap * (1.0 - purity);
    if (!(pe > 0.0)) return;
    // purity_model 0.5 or more selects the line fit; otherwise the neighbour average is used.
    if (kv(ctx, "purity_model") >= 0.5) {
        purity_slope(ctx, pe);
    } else {
        purity_neighbours(ctx, pe);
    }
}

void colour_voice(const Model& model, Context& ctx) {
    // A voice amount of exactly 0 leaves the measured list untouched.
    if (model.voice.amount() == 0.0 || ctx.measured_list.empty()) return;
    for (std::size_t i = 0; i < ctx.measured_list.size(); ++i) {
        std::optional<Measured>& e = ctx.measured_list[i];
        if (!e) continue;
        const double f = ctx.rule[i].freq;
        e->amp_db = e->amp_db + model.voice.level_db(ctx.k, i + 1, f);
        // The voice's ring factor divides the aftersound rate, so a factor above 1 lengthens the
        // ring.
        e->sigma_after = e->sigma_after / model.voice.ring(f);
        e->after_db = e->after_db + model.voice.bloom_db(f);
    }
}

// Sets the rule amplitudes toward the measured levels by tone_match and keeps the rule's total
// energy; without measured data it only applies the tone table's level curve, again
// energy-neutral.
void match_tone(const Model& model, const Tables& tables, Context& ctx) {
    const double tm = kv(ctx, "tone_match");
    const double h = kv(ctx, "hardness");
    const double hmod = kv(ctx, "hardness_model");
    const double v = static_cast<double>(ctx.velocity);
    auto& rule = ctx.rule;
    auto energy = [&rule] {
        double e = 0.0;
        for (const RulePartial& r : rule) e += r.amp * r.amp;
        return e;
    };

    if (!ctx.measured_list.empty()) {
        double e0 = energy();
        // The hardness correction applies only with hardness_model on and a hardness other than
        // 0.55; the target energy is then rescaled by the model's rule-energy ratios between the
        // current and 0.55 hardness, at this velocity and at 0.75.
        const bool flag = hmod >= 0.5 && h != 0.55;
        if (flag) {
            auto rule_e = [&](double vv, double x) {
                return model.rule_energy(ctx.k, model.hammer_of(ctx.k, vv, ctx.soft, x));
            };
            e0 = e0 * rule_e(ctx.vel, 0.55) * rule_e(0.75, h) /
                 num::max(rule_e(ctx.vel, h) * rule_e(0.75, 0.55), 1e-300);
        }
        const ToneMatch* even = nullptr;
        std::vector<double> c;
        const double et = kv(ctx, "even_tone");
        // The evened tone curve is read only without the every-key note and with a positive
        // even_tone.
        if (!ctx.every_key_used && et > 0.0) {
            even = get(tables.tone_even);
            if (even != nullptr) c = even->curve(ctx.midi, v);
        }
        // Without hardness_model the measured levels are tilted by (f/f0)^q with q = 2 (hardness -
        // 0.5): hardness 1 adds one power of the ratio, 0.5 leaves them flat.
        const double q = hmod >= 0.5 ? 0.10000000000000009 : (h - 0.5) * 2.0;
        const std::size_t bound = std::min(ctx.measured_list.size(), rule.size());
        for (std::size_t i = 0; i < bound; ++i) {
            const double ratio = rule[i].freq / ctx.f0;
            const std::optional<Measured>& m = ctx.measured_list[i];
            // A partial with no measured entry gets a target of 1e-9, so with tone_match near 1 it
            // is pushed almost to silence.
            double e = m ? dm::pow(10.0, m->amp_db / 20.0) * dm::pow(num::max(ratio, 1.0), q) : 1e-9;
            if (even != nullptr) e = e * dm::pow(10.0, even->at(c, ratio) * et / 20.0);
            // A geometric blend between the measured target and the rule amplitude; partials past
            // the measured list keep their rule amplitude.
            rule[i].amp = dm::exp(tm * dm::log(e) + (1.0 - tm) * dm::log(num::max(rule[i].amp, 1e-30)));
        }
        const double e1 = energy();
        // Rescales all rule partials so their energy returns to e0; an all-zero rule is left as it
        // is.
        if (e1 > 0.0) {
            const double s = std::sqrt(e0 / e1);
            for (RulePartial& r : rule) r.amp = r.amp * s;
        }
        if (flag) {
            const double e2 = energy();
            for (RulePartial& r : rule) {
                // The hardness tilt (f/f0)^(2(h - 0.55)), weighted by tone_match, is applied after
                // the energy match.
                r.amp = r.amp * dm::pow(dm::pow(num::max(r.freq / ctx.f0, 1.0), (h - 0.55) * 2.0), tm);
            }
            const double e3 = energy();
            if (e3 > 0.0) {
                // Amplitudes are scaled by the fourth root of the energy ratio, so the new energy
                // is the geometric mean of before and after the tilt: e2 = 1, e3 = 4 gives a scale
                // of 0.707 and an energy of 2.
                const double s = dm::pow(e2 / e3, 0.25);
                for (RulePartial& r : rule) r.amp = r.amp * s;
            }
        }
        return;
    }

    // This branch needs a tone table found in set_up and a positive tone_match.
    if (!ctx.tone_table || !(tm > 0.0)) return;
    const ToneMatch* table = get(tables.tone_c5);
    if (table == nullptr) return;
    const std::vector<double> c = table->curve(ctx.midi, v);
    const double e0 = energy();
    for (RulePartial& r : rule) r.amp = r.amp * dm::pow(10.0, table->at(c, r.freq / ctx.f0) * tm / 20.0);
    const double e1 = energy();
    if (e1 > 0.0) {
        const double s = std::sqrt(e0 / e1);
        for (RulePartial& r : rule) r.amp = r.amp * s;
    }
}

// ---------------------------------------------------------------------------
// String partials

std::array<double, 3> unison_angles(std::size_t strings, double c) {
    // angle[0] is always 0; a single string gets all zeros.
    std::array<double, 3> angle{};
    if (strings == 2) {
        // Two strings are set a quarter turn apart.
        angle[1] = kPi / 2.0;
    } else if (strings == 3) {
        struct Row {
            double x, a, b;
        };
        // Starting values of the two angles for three strings, indexed by coherence; they are
        // interpolated for the clamped coherence and then refined.
        static constexpr std::array<Row, 7> kRows{{{0.05, -160.0, 9.0},
                                                   {0.1, -151.4, 13.1},
                                                   {0.25, -137.3, 16.5},
                                                   {0.36, -131.1, 16.2},
                                                   {0.5, -125.9, 14.2},
                                                   {0.7, -121.8, 9.3},
                                                   {1.0, -120.0, 0.0}}};
        // Coherence is clamped to 0.05..1; at 1 the search settles on the last segment with t = 1.
        const double x = num::clamp(c, 0.05, 1.0);
        std::size_t i = 0;
        while (i + 2 < kRows.size() && x >= kRows[i + 1].x) ++i;
        const Row lo = kRows[i];
        const Row hi = kRows[i + 1];
        const double t = (x - lo.x) / (hi.x - lo.x);
        double a = (lo.a + t * (hi.a - lo.a)) * 0.017453292519943295;
        double b = (lo.b + t * (hi.b - lo.b)) * 0.017453292519943295;
        // Newton steps toward a balanced unison: the three strings' phasors
        // (and the cross term) sum to zero.
        for (int step = 0; step < 6; ++step) {
            // f1 and f2 are the residuals being driven to zero; j11..j22 are their partial
            // derivatives with respect to a and b.
            const double f1 = dm::cos(a) + dm::cos(b) + x * dm::cos(b - a);
            const double f2 = dm::sin(a) + 2.0 * dm::sin(b) + x * dm::sin(b - a);
            const double j11 = -dm::sin(a) + x * dm::sin(b - a);
            const double j12 = -dm::sin(b) - x * dm::sin(b - a);
            const double j21 = dm::cos(a) - x * dm::cos(b - a);
            const double j22 = 2.0 * dm::cos(b) + x * dm::cos(b - a);
            const double det = j11 * j22 - j12 * j21;
            // The negated test also stops on a NaN determinant; a near-singular step is skipped
            // and the current angles kept.
            if (!(std::fabs(det) >= 1e-9)) break;
            // Cramer's rule for the 2 x 2 Newton step; at most six steps are taken.
            a = a - (f1 * j22 - f2 * j12) / det;
            b = b - (j11 * f2 - j21 * f1) / det;
        }
        angle[1] = a;
        angle[2] = b;
    }
    return angle;
}

namespace {

// What every string partial of a note shares, read once per note.
struct StringSettings {
    // Per-note values read once before the string loop, so the knob lookups are not repeated for
    // each partial and string.
    double gain = 1.0;         // G, the prompt partial's gain
    double unison_keep = 1.0;  // US
    double spread = 0.0;       // w0, the minimum beat in Hz
    double coherence = 1.0;    // c
    std::array<double, 3> angle{};
    double even_keys = 0.0;
    double hs_exp = 0.0;  // 0.5 log2("hf_sustain")
    double prompt_knob = 0.0;
    double aftersound = 0.0;
    double polarization = 0.0;
    double tone_match = 0.0;
    double prompt_model = 0.0;
    double strike_factor = 1.0;  // 2^(S/4)
    double strike_cap = 0.0;     // Q
    // Set when a strike strength or bell changes the decays; the note's first-second energy is
    // then pulled back toward a reference without them.
    bool reference = false;      // strike or bell: keep the first second's energy
};

// Reads the string-loop values from the key's set.
StringSettings string_settings(const Context& ctx) {
    StringSettings s;
    const double kd = static_cast<double>(ctx.k);
    s.gain = dm::pow(10.0, kv(ctx, "strike_level") / 20.0);
    // unison_strike 1 removes the unison angle offset from the phase entirely, 0 keeps it whole.
    s.unison_keep = 1.0 - num::clamp(kv(ctx, "unison_strike"), 0.0, 1.0);
    static constexpr std::array<Point2, 6> kSpread{{{0, 0.35}, {15, 0.35}, {27, 0.5}, {39, 0.8}, {51, 1.2}, {87, 1.2}}};
    // The minimum beat in Hz rises from 0.35 in the bass to 1.2 from key 51 up, scaled by
    // beat_model, clamped to 0..1, and by unison over 1.5.
    s.spread = num::clamp(kv(ctx, "beat_model"), 0.0, 1.0) * curve(kd, kSpread) * kv(ctx, "unison") / 1.5;
    // Only measured notes use the note's beat as coherence; others use 1.
    s.coherence = ctx.measured ? ctx.beat : 1.0;
    s.angle = unison_angles(ctx.strings, s.coherence);
    s.even_keys = kv(ctx, "even_keys");
    s.hs_exp = 0.5 * dm::log2(kv(ctx, "hf_sustain"));
    s.prompt_knob = kv(ctx, "prompt_ratio");
    s.aftersound = kv(ctx, "aftersound");
    s.polarization = kv(ctx, "polarization");
    s.tone_match = kv(ctx, "tone_match");
    s.prompt_model = kv(ctx, "prompt_model");
    // strike_db 8 gives a factor of 2^2 = 4 on the measured prompt ratio.
    s.strike_factor = dm::exp2(ctx.strike_db / 4.0);
    // The prompt rate cap: a factor of 1 or less gives kLn1000 / 0.12 = 57.6 per second (60 dB in
    // 0.12 s); factors of 1.5 or more reach the 0.08 s floor, 86.3 per second.
    s.strike_cap = kLn1000 / num::max(0.12 / num::max(s.strike_factor, 1.0), 0.08);
    s.reference = ctx.strike_db != 0.0 || ctx.bell > 0.0;
    return s;
}

// The strand terms of partial index j: angle, twin offset (Hz), detune
// (cents) and decay tilt.
struct StrandTerms {
    double angle = 0.0;
    double weight = 0.0;
    double detune = 0.0;
    double tilt = 1.0;
};

// Returns the neutral terms (zero angle, weight and detune, tilt 1) past the strand range or with
// strand strength 0.
StrandTerms strand_terms(const strands::Strands& st, std::size_t k, std::size_t j) {
    StrandTerms t;
    if (j >= strands::kStrands || st.strength == 0.0) return t;
    const strands::Point pt = st.point(k, j);
    // The strand's angle is its point's polar angle scaled by the strand strength.
    t.angle = st.strength * dm::atan2(pt.y, pt.x);
    // Partials whose strand has no group get an angle only.
    if (const auto g = st.group_of[j]) {
        const strands::Group& grp = st.groups[*g];
        t.weight = grp.weight * st.strength;
        t.detune = grp.detune * st.strength;
        // The decay tilt factor is 2 raised to a clamped exponent, so it stays within 0.25..4.
        t.tilt = dm::exp2(num::clamp(1.5 * grp.decay_tilt * st.strength, -2.0, 2.0));
    }
    return t;
}

// The soundboard's relative gain at f, read off its response on the log2 axis.
double board_gain(const std::vector<std::pair<double, double>>& board, double f) {
    // Frequencies below 25 Hz read the lowest point; the response is taken as evenly spaced on the
    // log2 axis between its first and last points.
    const double x = dm::log2(num::max(f, 25.0));
    const double x_first = board.front().first;
    const double x_last = board.back().first;
    // p is the fractional point index; callers must pass at least two points, or the span divides
    // by zero.
    const double p = (x - x_first) / (x_last - x_first) * static_cast<double>(board.size() - 1);
    // The index is clamped so i + 1 is always a valid point; beyond the ends t is clamped, holding
    // the end values.
    const std::size_t i = std::min(static_cast<std::size_t>(num::max(std::floor(p), 0.0)), board.size() - 2);
    const double t = num::clamp(p - static_cast<double>(i), 0.0, 1.0);
    // The gain is clamped to 0.15..5 whatever the response holds.
    return num::clamp((1.0 - t) * board[i].second + t * board[i + 1].second, 0.15, 5.0);
}

// The two-stage decay of one string partial, and the same without strike and
// bell for the energy reference.
struct TwoStage {
    double prompt = 0.0;  // q
    double after = 0.0;   // ar
    double level = 0.0;   // al
    double prompt0 = 0.0;
    double after0 = 0.0;
    double level0 = 0.0;
    double divide = 1.0;  // the amplitude is divided by this
};

// Without a measured entry the prompt rate is rp, the aftersound rate is the rule rate with the
// per-key ceiling, the level is the note's aftersound level, and the divide is 1.
TwoStage two_stage_rates(const Context& ctx, const StringSettings& s, const Measured* m, double f, double tilt,
                         double prompt_ratio) {
    const double lc = hf_loss(ctx.b3, f, ctx.ceiling);
    const double lk = hf_loss(ctx.b3, f, ctx.key_ceiling);
    const double fk = (lc + ctx.sigma0) * tilt;
    const double e5 = (lk + ctx.sigma0) * tilt;
    // A prompt_ratio of 1 reduces rp to fk, the ceiling-based rule rate; larger ratios add to it
    // in the two ways weighted by ctx.mix.
    const double rp = ((prompt_ratio - 1.0) * ctx.sigma0 * tilt + fk) * ctx.mix + prompt_ratio * fk * (1.0 - ctx.mix);
    TwoStage r{rp, e5, ctx.after_level, rp, e5, ctx.after_level, 1.0};
    if (m == nullptr) return r;

    const double tm = s.tone_match;
    // Geometric blend by tone_match between the measured-based value x and the rule value y, each
    // floored at 1e-9.
    auto blend = [tm](double x, double y) {
        return dm::exp(tm * dm::log(num::max(x, 1e-9)) + (1.0 - tm) * dm::log(num::max(y, 1e-9)));
    };
    const double pm = s.prompt_model;
    const double bell = ctx.bell;
    const double sm = m->sigma_after;
    const double ratio = num::max(f / ctx.f0, 1.0);
    const double hsf = dm::pow(ratio, s.hs_exp);
    // bf = (2 / ratio)^bell: bell speeds up the second partial's and higher partials' rates less,
    // and the fundamental's more, via the division below.
    const double bf = dm::pow(2.0 / ratio, bell);
    const double rsus = pm >= 1.5 ? 1.0 : ctx.sustain;
    // The measured aftersound rate, with the hf_sustain power of the ratio, the sustain factor and
    // bell dividing it, is never taken below sigma0 / (1.5 x 2^bell).
    const double sa = num::max(sm / (hsf * ctx.sustain * bf), ctx.sigma0 / (dm::exp2(bell) * 1.5)) * tilt;
    // The measured prompt ratio is scaled by the prompt_ratio knob relative to 9.8.
    const double prm = m->prompt_ratio * s.prompt_knob / 9.8;
    const double bp = pm >= 0.5 ? sm / (hsf * rsus) * tilt : num::max(bf, 1.0) * sa;
    // The prompt rate is the strike-scaled ratio, clamped to 1..120, times the base rate, capped
    // at the strike cap and never below the aftersound rate.
    const double qm = num::max(num::min(num::clamp(s.strike_factor * prm, 1.0, 120.0) * bp, s.strike_cap), sa);
    const double adb = s.aftersound + m->after_db;
    r.prompt = blend(qm, rp);
    r.after = blend(sa, e5);
    // The aftersound level in dB is raised by 20, lowered by any strike above 6 dB, and capped at
    // 0 dB; e.g. adb = -30 with no strike gives -10 dB, 0.316.
    r.level = blend(dm::pow(10.0, num::min(adb + 20.0 - num::max(ctx.strike_db - 6.0, 0.0), 0.0) / 20.0),
                    ctx.after_level);
    // Dividing the amplitude by sqrt(level^2 + 1) makes the prompt and aftersound partials'
    // squared start amplitudes sum to the original amplitude squared.
    r.divide = std::sqrt(r.level * r.level + 1.0);
    if (s.reference) {
        // The reference values repeat the measured path without bell and with a differently capped
        // prompt ratio, giving the decays a plain strike would have.
        const double sb = num::max(sm / (hsf * ctx.sustain), ctx.sigma0 / 1.5) * tilt;
        const double pb = num::max(sb, num::min(23.026, num::clamp(prm, 1.0, 40.0) * (pm >= 0.5 ? bp : sb)));
        r.prompt0 = blend(pb, rp);
        r.after0 = blend(sb, e5);
        r.level0 = blend(dm::pow(10.0, num::min(adb + 20.0, 0.0) / 20.0), ctx.after_level);
    } else {
        // Without strike or bell the reference equals the note, so the energy correction in
        // string_partials has nothing to change.
        r.prompt0 = r.prompt;
        r.after0 = r.after;
        r.level0 = r.level;
    }
    return r;
}

// The single rate of a string partial when the note has no two-stage decay.
double blended_rate(const Context& ctx, double f, double tilt, double prompt_ratio) {
    const double fk = (hf_loss(ctx.b3, f, ctx.ceiling) + ctx.sigma0) * tilt;
    // One rate stands in for both stages by using the square root of the prompt ratio; a ratio of
    // 4 is treated as 2.
    const double sp = std::sqrt(prompt_ratio);
    return ((sp - 1.0) * ctx.sigma0 * tilt + fk) * ctx.mix + sp * fk * (1.0 - ctx.mix);
}

// (sin(x/2) / (x/2))^2; inputs at or below 1e-9, including negative ones, give 1.
double sinc2(double x) {
    if (x <= 1e-9) return 1.0;
    const double h = dm::sin(x / 2.0) / (x / 2.0);
    return h * h;
}

}  // namespace

// Emits the string partials in string order and, within a string, in rule order; ctx.first records
// string 0's partials for phantom_partials.
void string_partials(const Model& model, Context& ctx) {
    const std::size_t n_strings = ctx.strings;
    // ctx.first is indexed by partial number, so it has partials + 1 entries with index 0 unused;
    // it is reset before the early return so phantoms see zero amplitudes then.
    ctx.first.assign(ctx.detail.partials + 1, FirstString{});
    if (ctx.detail.strings == 0 || n_strings == 0) return;

    const std::size_t k = ctx.k;
    const StringSettings set = string_settings(ctx);
    const auto& board = model.soundboard.response;

    // Unmeasured notes share the level evenly, 1/sqrt(n) each; measured ones use share1 and beat,
    // whose squares also sum to 1.
    std::vector<double> shares(n_strings, 1.0 / std::sqrt(static_cast<double>(n_strings)));
    if (ctx.measured) {
        shares[0] = ctx.share1;
        for (std::size_t s = 1; s < n_strings; ++s) shares[s] = ctx.beat * ctx.share1;
    }

    // The phase lanes and string 0's pairs for the later strings to reuse.
    std::vector<std::optional<std::pair<double, double>>> pairs(ctx.rule.size());
    // The two phase lanes advance only when a scatter draw is taken, not per partial.
    SplitMix64 lane_a(ctx.seed_a);
    SplitMix64 lane_b(ctx.seed_b);
    // The unison share is the same for every partial at or above 600 Hz.
    std::optional<double> high_share;

    double note_energy = 0.0;
    double ref_energy = 0.0;
    // The energy correction at the end rescales only partials pushed from here on.
    const std::size_t first_pushed = ctx.partials.size();
    // Detunes in cents per string of this key; string 0's detune d0 is the reference for the
    // minimum beat.
    const auto& det = model.detunes[k];
    const double d0 = det[0];

    for (std::size_t s = 0; s < n_strings; ++s) {
        const double dcs = det[s];
        const double ts = dm::exp2(dcs / 1200.0);
        // This stream depends on the string, key and model seed only, so its draws repeat for
        // every note on the key.
        SplitMix64 stream((static_cast<std::uint64_t>(s) << 20) ^ ((static_cast<std::uint64_t>(k) + 1) << 32) ^
                          model.seed ^ kStringSalt);
        // Only strings after the first are held a minimum beat away from string 0.
        const bool min_beat = set.spread > 0.0 && s > 0;
        // The side a later string is pushed to follows the sign of its detune relative to string
        // 0.
        const double sign_s = std::copysign(1.0, dcs - d0);
        // With even_keys on, strings after the first reuse string 0's scatter draws so all strings
        // share one scatter pattern.
        const bool reuse = set.even_keys >= 0.5 && s > 0;
        const double share = shares[s];
        // cap undoes the share for ctx.first, limited to 1.8; e.g. a share of 0.577 gives 1.73.
        const double cap = num::min(1.0 / share, 1.8);

        for (std::size_t j = 0; j < ctx.rule.size(); ++j) {
            const std::size_t n = j + 1;
            const RulePartial& rule = ctx.rule[j];
            // Both draws are taken even for a partial that is skipped, so the
            // later partials' draws do not shift.
            const double u1 = stream.uniform();
            const double u2 = stream.uniform();
            // Partials whose scaled amplitude falls below 1e-7 are skipped without any phase or
            // note-stream draws.
            double amp = rule.amp * ctx.level * share;
            if (amp < 1e-7) continue;

            const StrandTerms strand = strand_terms(model.strands, k, j);

            // Frequency, kept at least a small beat away from the first string.
            double f = ts * rule.freq * dm::exp2(strand.detune / 1200.0);
            // w lies between 0.5 and 1.5 times the minimum spread; a frequency closer than that to
            // string 0's is moved to exactly w away.
            if (min_beat) {
                const double f1 = rule.freq * dm::exp2((strand.detune + d0) / 1200.0);
                const double w = (u1 + 0.5) * set.spread;
                if (std::fabs(f - f1) < w) {
                    // With equal detunes the side is drawn from u2.
                    const double sign = dcs != d0 ? sign_s : (u2 < 0.5 ? -1.0 : 1.0);
                    f = f1 + w * sign;
                }
            }

            // The soundboard's irregularity, on partials without measured data.
            const Measured* measured =
                j < ctx.measured_list.size() && ctx.measured_list[j] ? &*ctx.measured_list[j] : nullptr;
            double prompt_ratio = ctx.prompt;
            // Only partials without a measured entry and only with at least two response points;
            // the board gain both scales the amplitude and stretches the prompt ratio's excess
            // over 1.
            if (ctx.irregularity > 0.0 && measured == nullptr && board.size() >= 2) {
                const double g = board_gain(board, f);
                amp = amp * dm::pow(g, 0.7 * ctx.irregularity);
                prompt_ratio = dm::pow(g, 1.6 * ctx.irregularity) * (ctx.prompt - 1.0) + 1.0;
            }

            const TwoStage r = two_stage_rates(ctx, set, measured, f, strand.tilt, prompt_ratio);
            // Divides before the phase and before ctx.first, so the first-string record and both
            // stages start from the split amplitude.
            amp = amp / r.divide;
            const double delta = damper_rate(f, ctx.damper);

            // Phase: seeded jitter, the strand angle, scatter and the unison offsets.
            double psi = 0.2 * ctx.note_stream.uniform() + rule.phase + strand.angle;
            if (ctx.scatter > 0.0) {
                // The scatter grows with frequency up to a full 2 pi times phase_scatter at 600 Hz
                // and above.
                const double sc = num::min(f / 600.0, 1.0) * kTwoPi * ctx.scatter;
                std::pair<double, double> d;
                if (reuse && pairs[j]) {
                    d = *pairs[j];
                } else {
                    d = {lane_a.uniform(), lane_b.uniform()};
                    // String 0 stores its draws only with even_keys on, the same condition under
                    // which later strings read them.
                    if (set.even_keys >= 0.5 && s == 0) pairs[j] = d;
                }
                // share_c blends the two lanes: 0 uses the note- or key-seeded lane, 1 the
                // seed-knob lane.
                psi += sc * (d.first + ctx.share_c * (d.second - d.first));
                if (set.even_keys >= 0.5 && s > 0) {
                    auto share_at = [&](double x) {
                        return model::unison_share(set.angle[1], set.angle[2], n_strings, set.coherence, sinc2(x));
                    };
                    double u;
                    // Above 600 Hz the scatter sc is constant, so the share is computed once and
                    // memoised.
                    if (f >= 600.0) {
                        if (!high_share) high_share = share_at(sc);
                        u = *high_share;
                    } else {
                        u = share_at(sc);
                    }
                    // The unison angle for this string, scaled by the coherence share and
                    // unison_keep, is added to the phase.
                    psi += u * set.unison_keep * set.angle[s];
                }
            }

            // Only string 0 fills the first-string record; partial numbers past the detail bound
            // are not recorded.
            if (s == 0 && n < ctx.first.size()) ctx.first[n] = {f, cap * amp, r.prompt};

            // Partial numbers up to kStrands map to strand byte n - 1; higher ones belong to no
            // strand.
            const std::uint8_t byte = n <= strands::kStrands ? static_cast<std::uint8_t>(n - 1) : kNoStrand;
            // Without two stages, one partial per string partial carries a blended rate; the
            // strike_level gain is not applied.
            if (!ctx.detail.two_stage) {
                ctx.partials.push_back({f, amp, blended_rate(ctx, f, strand.tilt, prompt_ratio), delta, psi});
                ctx.strand_of.push_back(byte);
            } else {
                // The prompt partial carries the strike_level gain.
                ctx.partials.push_back({f, set.gain * amp, r.prompt, delta, psi});
                ctx.strand_of.push_back(byte);
                const double y1 = ctx.note_stream.uniform();
                const double y2 = ctx.note_stream.uniform();
                // z detunes the aftersound by a small fraction of its frequency, scaled by
                // polarization and removed by full bell; both draws are taken from the note stream
                // only in this branch.
                const double z = set.polarization / 0.69 * (y1 - 0.5) * 0.0004 * (1.0 - ctx.bellcap);
                // The strand group's weight is added in hertz: the aftersound
                // beats slowly against its prompt partial.
                ctx.partials.push_back({strand.weight + f * (1.0 + z), r.level * amp, r.after, delta, psi + y2});
                ctx.strand_of.push_back(byte);
            }

            // First-second energies of both stages, summed over all strings and partials, computed
            // from the divided amplitude without the strike_level gain.
            note_energy += first_second(amp, r.prompt) + first_second(r.level * amp, r.after);
            // amp0 is the reference's prompt amplitude: undo the note's divide and apply the
            // reference's own.
            const double amp0 = amp * std::sqrt((r.level * r.level + 1.0) / (r.level0 * r.level0 + 1.0));
            ref_energy += first_second(amp0, r.prompt0) + first_second(r.level0 * amp0, r.after0);
        }
    }

    // Strike and bell change the decays; keep the first second's energy near
    // what the note would have without them.
    if (set.reference && note_energy > 0.0 && ctx.partials.size() > first_pushed) {
        // The correction is clamped to 0.6..2.5 and applied to every partial this call pushed.
        const double g = num::clamp(std::sqrt(ref_energy / note_energy), 0.6, 2.5);
        for (std::size_t i = first_pushed; i < ctx.partials.size(); ++i) {
            ctx.partials[i].amp = ctx.partials[i].amp * g;
        }
    }
}

// ---------------------------------------------------------------------------
// Phantom, transient and ping partials

void phantom_partials(const Model& model, Context& ctx) {
    // Phantoms fade out linearly toward key 60 and vanish from there up, and bell removes them.
    const double ep = (1.0 - ctx.bellcap) * num::max(1.0 - static_cast<double>(ctx.k) / 60.0, 0.0) *
                      kv(ctx, "phantom");
    if (!(ep > 0.0) || !ctx.detail.two_stage) return;
    // Phantoms scale with the dynamic factor a second time on top of the first-string amplitudes,
    // which already include the note level.
    const double v = dyn_factor(model, ctx.velocity);
    const std::size_t m = std::min<std::size_t>(ctx.detail.partials, 20);
    // Needs at least m + 1 first-string records, since partial numbers up to m are read.
    if (m == 0 || ctx.first.size() <= m) return;
    // For each sum s from 2 to 2m the pair is the two nearest partial numbers: s = 5 pairs
    // partials 2 and 3, s = 4 pairs partial 2 with itself.
    for (std::size_t s = 2; s <= 2 * m; ++s) {
        const std::size_t i = s / 2;
        const std::size_t j = s - i;
        const FirstString& a = ctx.first[i];
        const FirstString& b = ctx.first[j];
        if (a.amp == 0.0 || b.amp == 0.0) continue;
        const double f = a.freq + b.freq;
        if (f > ctx.fmax) continue;
        // The amplitude is the geometric mean of the pair's recorded amplitudes.
        const double amp = std::sqrt(a.amp * b.amp) * ep * v;
        if (!(amp >= 1e-7)) continue;
        const double u = ctx.note_stream.uniform();
        // The rate is the smaller rate plus the mean of both, so a phantom dies faster than either
        // source; no strand byte is pushed, and correct_onset_energy later fills kNoStrand.
        ctx.partials.push_back(
            {f, amp, num::min(a.rate, b.rate) + (a.rate + b.rate) / 2.0, damper_rate(f, ctx.damper), kTwoPi * u});
    }
}

// Adds a short click of partials: the excitation a brighter hammer would add over the note's own,
// each partial decaying fast and untouched by the damper.
void transient_partials(const Model& model, Context& ctx) {
    const double tv = kv(ctx, "transient");
    if (!(tv > 0.0)) return;
    // Its own stream from the note seed, so these draws do not shift the note stream.
    SplitMix64 stream(ctx.seed ^ kTransientSalt);
    HammerShape sharp = ctx.hammer;
    // The sharper hammer has a 1.6 times higher cutoff and a slope 0.4 lower, floored at 1.6.
    sharp.cutoff_hz = ctx.hammer.cutoff_hz * 1.6;
    sharp.slope = num::max(ctx.hammer.slope - 0.4, 1.6);
    const double kd = static_cast<double>(ctx.k);
    // Strongest at key 45 and falling linearly to a 0.2 floor at both ends; with a ceiling the
    // middle keys are suppressed by the same ev weight set_up uses.
    double gk = num::clamp(1.0 - std::fabs(kd - 45.0) / 45.0, 0.2, 1.0);
    if (kv(ctx, "hf_ceiling") > 0.0) {
        const double ev = (1.0 - num::clamp((kd - 51.0) / 12.0, 0.0, 1.0)) * num::clamp((kd - 24.0) / 9.0, 0.0, 1.0);
        gk = gk * (1.0 - ev);
    }
    // A 60 dB fall in 0.12 s at key 0, shrinking to 0.04 s at key 87.
    const double rt = kLn1000 / (0.12 - 0.08 * kd / 87.0);
    const double scale = ctx.level * tv * ctx.vel * gk;
    for (std::size_t n = 1; n <= ctx.detail.partials; ++n) {
        const double f = partial_freq(n, ctx.f0, ctx.inharmonicity);
        if (f > ctx.fmax) break;
        // Only positive differences are kept, so partials the sharper hammer would not raise get
        // nothing.
        const double a =
            num::max(model.excitation(n, f, sharp) - model.excitation(n, f, ctx.hammer), 0.0) * scale;
        if (!(a >= 1e-7)) continue;
        ctx.partials.push_back({f, a, rt, 0.0, 0.6 * stream.uniform()});
    }
}

void ping_partials(const Model& model, const Tables& tables, Context& ctx) {
    const double pv = kv(ctx, "ping");
    // Only measured notes with a positive ping knob and a ping table get ping partials.
    if (ctx.measured_list.empty() || !(pv > 0.0)) return;
    const Ping* ping = get(tables.ping);
    if (ping == nullptr) return;

    double w = 0.0;
    // w sums amp^2 times the mean of e^(-rate t) over t from 0.3 to 2 s (a 1.7 s window), a
    // measure of the note's body after the attack; it includes every partial pushed so far.
    for (const Partial& p : ctx.partials) {
        const double r = p.rate;
        w += (dm::exp(-0.3 * r) - dm::exp(-2.0 * r)) / (1.7 * num::max(r, 1e-9)) * p.amp * p.amp;
    }
    // Candidates are tuned to string 0's detune; partials 1 to 4 are never candidates.
    const double e = dm::exp2(model.detunes[ctx.k][0] / 1200.0);
    std::vector<double> candidates;
    for (std::size_t n = 5; n <= ctx.detail.partials; ++n) {
        const double f = partial_freq(n, ctx.f0, ctx.inharmonicity) * e;
        if (f > ctx.fmax) break;
        candidates.push_back(f);
    }
    SplitMix64 stream(ctx.seed ^ kPingSalt);
    for (const Ping::Band& band : ping->at(ctx.midi, static_cast<double>(ctx.velocity))) {
        const auto [lo, hi] = band.band;
        std::size_t members = 0;
        for (const double f : candidates) members += (lo <= f && f < hi) ? 1 : 0;
        // A band's power is split evenly among its candidates; a band with none still has its
        // level computed but pushes nothing.
        const double level =
            std::sqrt(band.power * w / static_cast<double>(std::max<std::size_t>(members, 1))) * pv;
        if (!(level >= 1e-7)) continue;
        // Each band rings down 60 dB over its ring time.
        const double rate = kLn1000 / band.ring_time;
        for (const double f : candidates) {
            if (!(lo <= f && f < hi)) continue;
            ctx.partials.push_back({f, level, rate, damper_rate(f, ctx.damper), 0.2 * stream.uniform()});
        }
    }
}

void correct_onset_energy(const Model& model, Context& ctx) {
    // Any partial pushed without a strand byte (phantoms, transients, pings) gets kNoStrand here,
    // which relies on those being pushed after the string partials.
    ctx.strand_of.resize(ctx.partials.size(), kNoStrand);
    const strands::Strands& st = model.strands;
    if (st.strength == 0.0 || ctx.partials.empty()) return;
    strands::Onsets onsets{};
    if (st.depth != 0.0) {
        onsets = st.onsets(ctx.k, ctx.f0);
    } else {
        // Without depth every strand onset has zero lift, so note and ref differ only by the decay
        // tilt.
        onsets.fill({0.0, 0.1});
    }
    double ref = 0.0;
    double note = 0.0;
    for (std::size_t i = 0; i < ctx.partials.size(); ++i) {
        const Partial& p = ctx.partials[i];
        // rho is the power decay rate, twice the amplitude rate.
        const double rho = 2.0 * p.rate;
        double g = 1.0, lift = 0.0, time = 0.1;
        const std::uint8_t byte = ctx.strand_of[i];
        if (byte != kNoStrand) {
            if (const auto grp = st.group_of[byte]) {
                // g is the same decay tilt the strand put into the rates; ref divides it out, so
                // ref is the first-second energy the partial would have without tilt.
                g = dm::exp2(num::clamp(1.5 * st.groups[*grp].decay_tilt * st.strength, -2.0, 2.0));
            }
            lift = onsets[byte].first;
            time = onsets[byte].second;
        }
        const double a2 = p.amp * p.amp;
        const double rg = rho / g;
        ref += a2 * (1.0 - dm::exp(-rg)) / num::max(rg, 1e-9);
        const double r1 = rho + 1.0 / time;
        const double r2 = rho + 2.0 / time;
        // The note's first-second energy under the onset envelope (1 + lift e^(-t/time))^2,
        // expanded into three exponentials of rates rho, rho + 1/time and rho + 2/time.
        note += a2 * ((1.0 - dm::exp(-rho)) / num::max(rho, 1e-9) +
                      2.0 * lift * (1.0 - dm::exp(-r1)) / num::max(r1, 1e-9) +
                      lift * lift * (1.0 - dm::exp(-r2)) / num::max(r2, 1e-9));
    }
    if (note > 0.0) {
        const double s = std::sqrt(ref / note);
        // All partials are scaled by one factor, so the spectrum's shape is kept and only the
        // first-second energy moves to ref.
        for (Partial& p : ctx.partials) p.amp = p.amp * s;
    }
}

// ---------------------------------------------------------------------------
// Attack, noise, residual and assembly

NoteSpec assemble(const Model& model, const Tables& tables, Context& ctx) {
    // Reads the finished partials and the context, fills the attack, noise and residual fields,
    // then moves the partials out and clears the context's lists.
    NoteSpec spec;
    const double vel = ctx.vel;
    const double kd = static_cast<double>(ctx.k);
    const double midi = static_cast<double>(ctx.midi);
    const double dyn = dyn_factor(model, ctx.velocity);
    const double ms = num::clamp(kv(ctx, "measured_strike"), 0.0, 1.0);
    const double g1 = num::clamp((midi - 60.0) / 12.0, 0.0, 1.0);
    const double hardness = kv(ctx, "hardness");
    const double knock = kv(ctx, "knock");
    const double attack = kv(ctx, "attack");
    const double onset_knob = kv(ctx, "onset");
    const double hammer_noise = kv(ctx, "hammer_noise");

    // Base knock time: hardness 0.5, full velocity, key 0 gives 1.0 x 0.7 x 0.004 = 2.8 ms,
    // shortening toward the treble.
    const double tk = (1.4 - 0.8 * hardness) * (1.3 - 0.6 * vel) * (0.004 - 0.0025 * kd / 87.0);
    const double kb = (0.8 - 0.4 * kd / 87.0) * knock * dyn * std::sqrt(vel);
    // Key 0 sits at -width/2 and key 87 at +width/2.
    spec.pan = (kd / 87.0 - 0.5) * kv(ctx, "width");
    // An onset knob of 1 removes the ramp.
    spec.ramp = (1.0 - 0.85 * attack * vel) * tk * (1.0 - onset_knob);

    static constexpr std::array<Point2, 5> kOc{{{0, 0.017}, {27, 0.015}, {39, 0.011}, {51, 0.009}, {87, 0.008}}};
    static constexpr std::array<Point2, 6> kOb{{{24, 0.8}, {36, 0.5}, {48, 0.4}, {60, 0.6}, {78, 0.63}, {88, 1.0}}};
    // measured_strike blends in the kOb curve geometrically: 0 ignores it, 1 applies it fully.
    spec.onset = dm::pow(curve(midi, kOb), ms) * dm::exp2(-2.0 * (attack - 0.5)) * (1.25 - 0.4 * vel) *
                 curve(kd, kOc) / 1.22 * onset_knob;

    double level0 = 0.0;
    double centre = 0.0;
    double decay = 0.0;
    if (hammer_noise > 0.0) {
        // Noise rises as velocity^3.5 and toward the treble; it uses table_level, so it leaves out
        // the key gain.
        level0 = dm::pow(vel, 3.5) * ctx.table_level * 1.97 * hammer_noise *
                 (2.6 * dm::pow(kd / 87.0, 1.3) + 0.12) * dyn;
        // The band-pass centre never exceeds 9000 Hz.
        centre = num::min((0.6 * hardness + 0.7) * (1.6 * vel * vel + 0.5) * (1.6 * ctx.f0 + 900.0), 9000.0);
        decay = 0.008 * (1.0 - vel) + 0.003;
    }

    const double top = num::max((midi - 78.0) / 11.0, 0.0);
    // No impact below MIDI 60; it ramps in up to 72 and doubles for each 11 semitones above 78.
    spec.impact_level = 5.5 * kv(ctx, "impact") * dm::exp2(top) * g1;

    const double contact = ctx.contact * ctx.weight;
    const double tk_w = tk * ctx.weight;
    // gs trades knock level for length: the level is divided and the time multiplied by the same
    // gs, so their product stays fixed.
    const double gs = dm::pow(num::min(ctx.contact / tk, 1.0), g1 * ms);
    const double hs = dm::exp2(top * ms);
    spec.knock_level = kb * hs / gs;
    spec.knock_time = tk_w * gs;
    spec.contact_time = contact;
    spec.impact_time = num::max(1.5 * contact, 1.0 / (0.9424777960769379 * ctx.f0));

    // Residual weight ramps in from key 40 to 52, times the residual knob.
    const double gr = num::clamp((kd - 40.0) / 12.0, 0.0, 1.0) * kv(ctx, "residual");
    if (gr > 0.0) {
        if (const Residual* residual = get(tables.residual)) {
            const double hu = 1.0 - 0.8 * ms * g1;
            double sum = 0.0;
            for (const Partial& p : ctx.partials) {
                const double rho = 2.0 * num::max(p.rate, 1e-6);
                // amp^2 / 2 times the mean of e^(-rho t) over 0.05..0.5 s (a 0.45 s window), so
                // lev is the partial sum's RMS level over that window, ignoring cross terms.
                sum += p.amp * p.amp * 0.5 * (dm::exp(-0.05 * rho) - dm::exp(-0.5 * rho)) / (0.45 * rho);
            }
            const double lev = ctx.partials.empty() ? 0.0 : std::sqrt(sum);
            Residual::Rendered r = residual->render(ctx.midi, static_cast<double>(ctx.velocity), lev,
                                                    knock * 0.375 * gr / 0.3, hammer_noise * hu * gr / 0.3,
                                                    model.sample_rate, ctx.seed, kv(ctx, "stereo_spread"));
            spec.residual = std::move(r.first);
            // The second residual channel is stored only when the render returned one.
            if (!r.second.empty()) spec.residual_second = std::move(r.second);
        }
    }

    if (hammer_noise > 0.0) {
        // The residual takes over from the noise burst: the burst fades as gr rises and is dropped
        // once its level is no longer positive.
        const double level = level0 * (1.0 - gr);
        if (level > 0.0) spec.noise = NoiseBurst{level, centre, decay};
    }

    // Keeps the one-byte-per-partial invariant of NoteSpec before the move.
    ctx.strand_of.resize(ctx.partials.size(), kNoStrand);
    spec.partials = std::move(ctx.partials);
    spec.strand_of = std::move(ctx.strand_of);
    spec.damper = ctx.damper;
    // The context is left with empty lists after the move, and the strike list is released; the
    // cache keeps its own reference.
    ctx.partials.clear();
    ctx.strand_of.clear();
    ctx.rule.clear();
    ctx.measured_list.clear();
    ctx.first.clear();
    ctx.strike.reset();
    return spec;
}

namespace {

// Every step up to the finished partials; assemble() only reads them.
Context shaped(const Model& model, const Tables& tables, std::uint8_t midi, std::uint8_t velocity, bool soft,
               const NoteDetail& detail, std::uint64_t seed) {
    // The order matters: measure_partials sizes its list by the rule, match_tone turns measured
    // levels into rule amplitudes, string_partials needs both, phantoms need ctx.first, pings read
    // all partials pushed so far, and the onset correction runs last over everything.
    Context ctx = set_up(model, tables, midi, velocity, soft, detail, seed);
    rule_partials(model, ctx);
    measure_partials(tables, ctx);
    floor_decays(ctx);
    even_purity(ctx);
    colour_voice(model, ctx);
    match_tone(model, tables, ctx);
    string_partials(model, ctx);
    phantom_partials(model, ctx);
    transient_partials(model, ctx);
    ping_partials(model, tables, ctx);
    correct_onset_energy(model, ctx);
    return ctx;
}

}  // namespace

// Model::note calls this with the process tables.
NoteSpec build(const Model& model, const Tables& tables, std::uint8_t midi, std::uint8_t velocity, bool soft,
               const NoteDetail& detail, std::uint64_t seed) {
    Context ctx = shaped(model, tables, midi, velocity, soft, detail, seed);
    return assemble(model, tables, ctx);
}

// Skips assemble, so neither the attack fields nor the strand bytes are returned, and strand_of is
// never padded for the extra partials.
std::vector<Partial> build_partials(const Model& model, const Tables& tables, std::uint8_t midi,
                                    std::uint8_t velocity, bool soft, const NoteDetail& detail, std::uint64_t seed) {
    return std::move(shaped(model, tables, midi, velocity, soft, detail, seed).partials);
}

}  // namespace notes
}  // namespace corvalune
