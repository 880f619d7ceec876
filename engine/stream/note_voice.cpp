/*
 * VoiceMaker turns a key, velocity, soft flag and note seed into a ReadyNote. build first asks the
 * model for the note's spec, then make places each partial as an oscillator with microphone
 * weights and body feed shares, finds the strings the partials reach, levels the oscillators by
 * regulation_gain and the velocity's dynamics gain, and adds strands, noise burst, envelope times,
 * panning and attack residual. Every method is const and reads only members fixed at construction,
 * so the same four inputs give the same ReadyNote on any thread.
 */
#include "engine/stream/note_voice.hpp"

#include <algorithm>
#include <complex>
#include <numbers>
#include <utility>

#include "engine/stream/noise.hpp"
#include "engine/stream/osc.hpp"
#include "engine/stream/weights.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/random.hpp"

namespace corvalune::stream::synth {

namespace {

// Mixed into the note seed so the strand draw has its own random stream, apart from others seeded
// from the same note seed.
constexpr std::uint64_t kStrandDrawSalt = 0x9e3779b9281bbff5ULL;

// Truncates toward zero; saturate bounds the frame count to the uint64 range.
std::uint64_t frames_of(double seconds, double rate) { return num::saturate<std::uint64_t>(seconds * rate); }

// Rounds to the nearest frame instead, for the short knock and contact times.
std::uint64_t rounded_frames(double seconds, double rate) {
    return num::saturate<std::uint64_t>(std::round(seconds * rate));
}

}  // namespace

VoiceMaker::VoiceMaker(std::shared_ptr<const Model> model, VoiceSettings settings, std::optional<BodyResponse> body,
                       std::optional<std::vector<LawRow>> law, std::optional<std::array<float, 128>> gains,
                       std::optional<sympathetic::StringTable> strings)
    : model_(std::move(model)),
      settings_(std::move(settings)),
      body_(std::move(body)),
      law_(std::move(law)),
      gains_(gains),
      strings_(std::move(strings)) {}

// The spec is built and then consumed by make, which moves its residual signals out.
ReadyNote VoiceMaker::build(const std::uint8_t key, const std::uint8_t velocity, const bool soft,
                            const std::uint64_t note_seed) const {
    return make(note(key, velocity, soft, note_seed), key, velocity, soft, note_seed);
}

NoteSpec VoiceMaker::note(const std::uint8_t key, const std::uint8_t velocity, const bool soft,
                          const std::uint64_t note_seed) const {
    return model_->note(key, velocity, soft, settings_.detail, note_seed);
}

double VoiceMaker::regulation_gain(const std::uint8_t key, const std::uint8_t velocity, const bool soft,
                                   const std::uint64_t note_seed, std::span<const Partial> partials,
                                   std::span<const Weights> weights, std::span<const float> shares) const {
    if (!body_) return 1.0;
    // Key 21 maps to index 0, the table index used by the law, body level and strings.
    const std::size_t ki = key - 21u;
    // Soft notes are measured by the early level of the plain note built with the same seed, so
    // they get the gain the unsoftened note would get.
    if (law_) {
        double own = 0.0;
        if (soft) {
            const NoteSpec plain = note(key, velocity, false, note_seed);
            own = note_early_level(*body_, settings_.place, ki, plain.partials);
        } else {
            own = early_level(*body_, partials, weights, shares);
        }
        return law_gain(law_level(*law_, ki, velocity), own, settings_.regulation);
    }

    // No law: level the note against what the body alone would make of it.
    const BodyResponse& b = *body_;
    double s_note = 0.0;
    double s_ref = 0.0;
    const std::size_t count = std::min(partials.size(), weights.size());
    const std::size_t bins = std::min({b.channels[0].size(), b.channels[1].size(), b.total_energy.size()});
    for (std::size_t i = 0; i < count; ++i) {
        const Partial& p = partials[i];
        const double x = p.freq / b.bin_hz;
        // Also skips a NaN frequency, since every comparison with NaN is false.
        if (!(x >= 0.0)) continue;
        const auto bin = num::saturate<std::size_t>(std::floor(x));
        // Interpolating needs bins `bin` and `bin + 1` in all three tables; partials above the
        // last pair are left out of both sums.
        if (bin + 1 >= bins) continue;
        const double t = x - static_cast<double>(bin);
        const auto lerp = [&](const std::vector<std::complex<float>>& tab) {
            const std::complex<double> a(tab[bin].real(), tab[bin].imag());
            const std::complex<double> c(tab[bin + 1].real(), tab[bin + 1].imag());
            return a + (c - a) * t;
        };
        const std::complex<double> h1 = lerp(b.channels[0]);
        const std::complex<double> h2 = lerp(b.channels[1]);
        const double g = b.total_energy[bin] + (static_cast<double>(b.total_energy[bin + 1]) - b.total_energy[bin]) * t;
        const double w0 = weights[i].w0;
        const double w1 = weights[i].w1;
        const double w2 = weights[i].w2;
        // Squared amplitude times (1 − e^−rate)/rate; at rate 1 that is 0.632·amp², and near rate
        // 0 the factor tends to 1, with the max guarding division by zero.
        const double energy = p.amp * p.amp * (1.0 - dm::exp(-p.rate)) / num::max(p.rate, 1e-9);
        // Each output channel sums the body response times c with the direct weights; the
        // reference instead uses the body's total energy times |c|² plus half the direct weights'
        // energy.
        const std::complex<double> c = std::complex<double>(w0 + w1, w2) / 4.0;
        const std::complex<double> y1 = h1 * c + w0;
        const std::complex<double> y2 = h2 * c + std::complex<double>(w1, w2);
        s_note += energy * 0.5 * (std::norm(y1) + std::norm(y2));
        s_ref += energy * (g * std::norm(c) + 0.5 * ((w0 * w0 + w1 * w1) + w2 * w2));
    }
    // An empty, all-filtered or NaN sum leaves the note unchanged.
    if (!(s_note > 0.0) || !(s_ref > 0.0)) return 1.0;
    // Example: s_ref/s_note = 4 gives sqrt 2; with regulation 0.5 the gain is 2^0.5 ≈ 1.41. The
    // ratio is clamped to [0.4, 2.5] first, and regulation 0 always yields 1.
    return dm::pow(num::clamp(std::sqrt(s_ref / s_note), 0.4, 2.5), settings_.regulation);
}

StringsReach VoiceMaker::reach(const std::size_t ki, std::span<const Partial> partials, const double g,
                               const std::uint64_t note_seed) const {
    StringsReach out;
    // With no string table the reach stays empty.
    if (!strings_) return out;
    const VoiceSettings& s = settings_;
    if (s.rebuilt_resonance) {
        std::vector<sympathetic::DrivePartial> driving;
        driving.reserve(partials.size());
        // Partials drive the strings already scaled by the dynamics gain g.
        for (const Partial& p : partials) driving.push_back({p.freq, p.amp * g, p.rate, p.phase});
        out.drives = sympathetic::drives(driving);
        out.reached = strings_->reach(out.drives, ki, s.resonance_corner);
        return out;
    }
    std::vector<std::pair<double, double>> pairs;
    pairs.reserve(partials.size());
    for (const Partial& p : partials) pairs.emplace_back(p.freq, p.amp * g);
    out.excited = strings_->excite(ki, pairs, s.resonance, s.string_ring);
    // The wash runs at resonance and ring scaled by resonance_wash × 0.05, so a wash of 1 uses 5%
    // of each.
    if (s.resonance_wash > 0.0)
        out.washed = strings_->wash(ki, pairs, s.resonance * s.resonance_wash * 0.05,
                                    s.string_ring * s.resonance_wash * 0.05, note_seed);
    return out;
}

ReadyNote VoiceMaker::make(NoteSpec spec, const std::uint8_t key, const std::uint8_t velocity, const bool soft,
                           const std::uint64_t note_seed) const {
    const VoiceSettings& s = settings_;
    const double rate = s.rate;
    const std::size_t ki = key - 21u;
    ReadyNote out;

    // Dynamics gain.
    const double g = gains_ ? (*gains_)[std::min<std::uint8_t>(velocity, 127)] : 1.0;

    // The strings the partials reach.
    out.strings = reach(ki, spec.partials, g, note_seed);

    // Oscillators.
    const std::vector<Weights> weights = mic_weights(s.place.mics, ki, spec.partials, s.place.keyed);
    const std::vector<float> shares =
        feed_shares(body_ ? &*body_ : nullptr, spec.partials, weights, s.place.even_body, s.place.share_ceiling);
    Voice& v = out.voice;
    v.key = ki;
    // A voice lives at most 60 seconds, 2,880,000 frames at 48 kHz.
    v.max_age = frames_of(60.0, rate);
    v.stereo = s.place.mics.stereo_spread > 0.0;
    // Oscillators are made only for partials that have both a weight and a share.
    const std::size_t count = std::min({spec.partials.size(), weights.size(), shares.size()});
    v.oscs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Partials past the end of strand_of belong to no strand.
        const std::uint8_t strand = i < spec.strand_of.size() ? spec.strand_of[i] : kNoStrand;
        // less is the part of each partial not fed to the body; less_send turns on if any
        // oscillator has some.
        const float less = 1.0f - shares[i];
        v.oscs.push_back(make_osc(spec.partials[i], weights[i], less, strand, rate));
        v.less_send = v.less_send || less != 0.0f;
    }

    // What the pedal wash will need of the oscillators.
    if (strings_ && s.rebuilt_resonance && s.resonance > 0.0) {
        // Wash ids are just the oscillator indices 0 to n−1.
        v.wash_reach = wash_reach(v.oscs, ki, *strings_, s.resonance_corner, rate);
        v.wash_ids.resize(v.oscs.size());
        for (std::size_t i = 0; i < v.wash_ids.size(); ++i) v.wash_ids[i] = static_cast<std::uint16_t>(i);
    }

    // Levelling and the dynamics gain.
    const double level = regulation_gain(key, velocity, soft, note_seed, spec.partials, weights, shares);
    if (level != 1.0)
        for (Osc& o : v.oscs) o.state = scale(o.state, level);
    if (gains_)
        for (Osc& o : v.oscs) o.state = scale(o.state, g);

    // Strands.
    const double f0 = model_->fundamental(ki);
    SplitMix64 draw(note_seed ^ kStrandDrawSalt);
    const double u = draw.uniform();
    strands::Interaction interaction;
    interaction.links = model_->strands.links(ki, f0, u);
    interaction.onset = model_->strands.onsets(ki, f0);
    // Strands interact only with some link or some onset whose first value is nonzero; otherwise
    // the voice keeps no interaction.
    const bool interacts = !interaction.links.empty() ||
                           std::any_of(interaction.onset.begin(), interaction.onset.end(),
                                       [](const auto& o) { return o.first != 0.0; });
    if (interacts) v.interaction = std::move(interaction);
    // Rattle scales with velocity: velocity 127 gives the full rattle setting, 64 about half.
    v.set_strands(model_->strands.voice_start(strands::strand_freqs(spec.partials, spec.strand_of, f0), interacts,
                                              note_seed, rate, velocity / 127.0 * s.rattle));

    // Noise burst.
    if (spec.noise) v.noise = Noise::from_burst(*spec.noise, g, spec.ramp, spec.onset, note_seed, rate);

    // Times, levels and placement.
    v.fade_len = frames_of(num::max(spec.ramp, 0.0), rate);
    // The rise lasts seven onset time constants; with no onset there is none.
    v.rise_len = spec.onset > 0.0 ? frames_of(7.0 * spec.onset, rate) : 0;
    v.rise_tau = spec.onset * rate;
    v.knock_amp = spec.knock_level * g;
    // Knock and contact lengths are at least 2 and 1 frames, and the impact time constant at least
    // one sample, so no zero length reaches the voice.
    v.knock_len = std::max<std::uint64_t>(rounded_frames(spec.knock_time, rate), 2);
    v.impact_gain = static_cast<float>(spec.impact_level);
    v.contact_len = std::max<std::uint64_t>(rounded_frames(spec.contact_time, rate), 1);
    v.impact_tau = num::max(spec.impact_time * rate, 1.0);
    // Equal-power pan: pan 0 gives θ = π/4 and both gains √2·0.707 = 1; pan −0.5 gives left √2,
    // right 0; pan 0.5 the reverse.
    const double theta = (spec.pan + 0.5) * std::numbers::pi / 2.0;
    v.pan_left = static_cast<float>(std::numbers::sqrt2 * dm::cos(theta));
    v.pan_right = static_cast<float>(std::numbers::sqrt2 * dm::sin(theta));
    v.damper_sens = static_cast<float>(num::clamp(spec.damper, 0.0, 1.0));

    // Attack residual: the note is this voice's alone, so its signals move
    // over rather than being copied.
    const auto residual = [g](std::optional<std::vector<float>>& r) {
        // An absent residual becomes an empty signal; a present one is moved out of the spec and
        // scaled by g when g differs from 1.
        std::vector<float> signal = r ? std::move(*r) : std::vector<float>{};
        if (g != 1.0)
            for (float& x : signal) x = static_cast<float>(x * g);
        return signal;
    };
    v.residual = residual(spec.residual);
    v.residual_second = residual(spec.residual_second);
    return out;
}

}  // namespace corvalune::stream::synth
