// The voice kernel: oscillator-samples per second on one core for each
// oscillator kernel, AVX2 and plain, beside a limit loop in the same binary
// (eight f32 lanes of four independent phasors advanced by a complex multiply
// per chunk, no output, 1024-frame blocks in L1: what the processor can do at
// best), the strings bank, and the segment renderer over 1024 frames with 30
// Final-quality voices built from real notes.
//
// Argument: 1 = AVX2 path, 0 = plain path (128-bit vectors or scalar).
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "engine/dsp/body_response.hpp"
#include "engine/dsp/modal.hpp"
#include "engine/model/model.hpp"
#include "engine/model/notes.hpp"
#include "engine/model/sympathetic.hpp"
#include "engine/params/params.hpp"
#include "engine/stream/bank.hpp"
#include "engine/stream/kernel.hpp"
#include "engine/stream/lanes.hpp"
#include "engine/stream/osc.hpp"
#include "engine/util/cpu.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/fpmode.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;
using namespace corvalune::stream;

namespace {

// The block length of every benchmark here: each iteration renders or advances 1024 frames, and
// the items counted per iteration are multiples of it.
constexpr std::size_t kFrames = 1024;
constexpr double kRate = 48000.0;

// Chooses the path for one benchmark; false when it cannot run here.
bool choose_path(benchmark::State& state) {
    // A nonzero first argument asks for the AVX2 path; zero asks for the plain path, which can run
    // on any processor.
    const bool vector = state.range(0) != 0;
    if (vector && !cpu::has_avx2()) {
        state.SkipWithError("no AVX2 on this processor");
        return false;
    }
    // Setting this for the plain path makes code that asks cpu::use_avx2() take the plain path
    // too; done() or the benchmark itself clears it again afterwards.
    cpu::force_plain(!vector);
    return true;
}

void done(benchmark::State& state, std::int64_t per_iteration) {
    // Items are oscillator-samples, so the reported rate is oscillator-samples per second:
    // iterations times the samples one iteration produces.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * per_iteration);
    // Restores the default choice so later benchmarks and code start from AVX2 where the processor
    // has it.
    cpu::force_plain(false);
}

// The per-sample complex multiplier of a decaying phasor: its angle is omega radians a sample, and
// its magnitude rho lowers the amplitude by 60 dB (a factor of 1000, ln 1000 ≈ 6.9078) over t60
// seconds. For 440 Hz and t60 = 20, omega ≈ 0.0576 and rho ≈ 0.9999928.
Cx rotation(double hz, double t60) {
    const double omega = 2.0 * std::numbers::pi * hz / kRate;
    const double rho = dm::exp(-6.9078 / t60 / kRate);
    return {rho * dm::cos(omega), rho * dm::sin(omega)};
}

// --- The limit loop -------------------------------------------------------

__attribute__((target("avx2"))) void limit_avx2(OscLanes (&l)[4], float c, float d, std::size_t chunks) {
    // All four phasor sets stay in registers across every chunk; the aligned loads need each lane
    // array on a 32-byte boundary.
    __m256 re[4], im[4];
    for (int p = 0; p < 4; ++p) {
        re[p] = _mm256_load_ps(l[p].re);
        im[p] = _mm256_load_ps(l[p].im);
    }
    const __m256 vc = _mm256_set1_ps(c), vd = _mm256_set1_ps(d);
    for (std::size_t j = 0; j < chunks; ++j) {
        for (int p = 0; p < 4; ++p) {
            // A complex multiply by (c + i d): real c·re − d·im, imaginary d·re + c·im. The new
            // real part waits in r so that the imaginary part still reads the old re.
            const __m256 r = _mm256_sub_ps(_mm256_mul_ps(vc, re[p]), _mm256_mul_ps(vd, im[p]));
            im[p] = _mm256_add_ps(_mm256_mul_ps(vd, re[p]), _mm256_mul_ps(vc, im[p]));
            re[p] = r;
        }
    }
    // The stores carry the result out of registers, so the loop's work reaches memory and
    // DoNotOptimize can see it.
    for (int p = 0; p < 4; ++p) {
        _mm256_store_ps(l[p].re, re[p]);
        _mm256_store_ps(l[p].im, im[p]);
    }
}

void limit_128(OscLanes (&l)[4], float c, float d, std::size_t chunks) {
    // Each eight-lane set is split into two 128-bit halves, giving eight registers indexed 2p + h;
    // the aligned loads need 16-byte alignment.
    __m128 re[8], im[8];
    for (int p = 0; p < 4; ++p)
        for (int h = 0; h < 2; ++h) {
            re[2 * p + h] = _mm_load_ps(l[p].re + 4 * h);
            im[2 * p + h] = _mm_load_ps(l[p].im + 4 * h);
        }
    const __m128 vc = _mm_set1_ps(c), vd = _mm_set1_ps(d);
    for (std::size_t j = 0; j < chunks; ++j) {
        for (int q = 0; q < 8; ++q) {
            const __m128 r = _mm_sub_ps(_mm_mul_ps(vc, re[q]), _mm_mul_ps(vd, im[q]));
            im[q] = _mm_add_ps(_mm_mul_ps(vd, re[q]), _mm_mul_ps(vc, im[q]));
            re[q] = r;
        }
    }
    for (int p = 0; p < 4; ++p)
        for (int h = 0; h < 2; ++h) {
            _mm_store_ps(l[p].re + 4 * h, re[2 * p + h]);
            _mm_store_ps(l[p].im + 4 * h, im[2 * p + h]);
        }
}

void BM_Limit(benchmark::State& state) {
    if (!choose_path(state)) return;
    const FlushDenormals mode;
    OscLanes lanes[4];
    // The four sets start at different phases and pitches, 440 to 740 Hz in 100 Hz steps.
    for (int p = 0; p < 4; ++p) lanes[p] = start_lanes({0.5, 0.1 * p}, rotation(440.0 + 100.0 * p, 20.0));
    // |w^8| = 1 keeps the lanes from decaying into denormals over the run.
    const Cx w8 = power8(rotation(440.0, 1e12));
    const auto c = static_cast<float>(w8.re), d = static_cast<float>(w8.im);
    const bool vector = state.range(0) != 0;
    for (auto _ : state) {
        if (vector) {
            // Each chunk advances all eight lanes of a set by the eighth-power step, that is,
            // eight frames. kFrames / 8 = 128 chunks cover 1024 frames per set.
            limit_avx2(lanes, c, d, kFrames / 8);
        } else {
            limit_128(lanes, c, d, kFrames / 8);
        }
        benchmark::DoNotOptimize(lanes);
    }
    // Four sets of 1024 frames each: 4096 oscillator-samples an iteration.
    done(state, 4 * kFrames);
}
BENCHMARK(BM_Limit)->Arg(1)->Arg(0);

// --- Single kernels -------------------------------------------------------

struct Single {
    // One oscillator with its output buffers and a constant 0.9 gain curve. A t60 of 1e9 seconds
    // keeps it from decaying over the run, and steps holds its step powers for a whole block.
    Osc osc;
    std::vector<float> left = std::vector<float>(kFrames, 0.0f);
    std::vector<float> right = std::vector<float>(kFrames, 0.0f);
    std::vector<float> env = std::vector<float>(kFrames, 0.9f);
    Steps steps;
    Single(double hz) {
        osc.step = rotation(hz, 1e9);
        osc.state = {0.3, 0.1};
        steps = step_powers(osc, osc.step, kFrames);
    }
};

void BM_AddOsc(benchmark::State& state) {
    if (!choose_path(state)) return;
    const FlushDenormals mode;
    Single s(440.0);
    for (auto _ : state) {
        // The returned state is fed back, so the phase runs on from block to block as in a
        // sounding voice.
        s.osc.state = add_osc(s.osc.state, s.osc.step, s.steps, s.left);
        benchmark::DoNotOptimize(s.left.data());
    }
    done(state, kFrames);
}
BENCHMARK(BM_AddOsc)->Arg(1)->Arg(0);

void BM_AddOscStereo(benchmark::State& state) {
    if (!choose_path(state)) return;
    const FlushDenormals mode;
    Single s(440.0);
    for (auto _ : state) {
        s.osc.state = add_osc_stereo(s.osc.state, s.osc.step, s.steps, 1.1f, 0.7f, 0.4f, s.left, s.right);
        benchmark::DoNotOptimize(s.left.data());
    }
    done(state, kFrames);
}
BENCHMARK(BM_AddOscStereo)->Arg(1)->Arg(0);

// Stereo, both oscillators with envelopes (the strings bank's landing pair).
void BM_AddOscPair(benchmark::State& state) {
    if (!choose_path(state)) return;
    const FlushDenormals mode;
    Single a(440.0), b(660.0);
    for (auto _ : state) {
        // The pairs are rebuilt each iteration because they carry the oscillators' current states.
        const PairOsc pa{a.osc.state, a.osc.step, a.steps, 1.1f, 0.7f, 0.4f, a.env};
        const PairOsc pb{b.osc.state, b.osc.step, b.steps, 0.9f, 0.8f, -0.5f, b.env};
        const auto [za, zb] = add_osc_pair(pa, pb, true, a.left, a.right);
        a.osc.state = za;
        b.osc.state = zb;
        benchmark::DoNotOptimize(a.left.data());
    }
    // Two oscillators each render a block, hence 2 × kFrames.
    done(state, 2 * kFrames);
}
BENCHMARK(BM_AddOscPair)->Arg(1)->Arg(0);

// One stereo oscillator under its gain curve: the AVX2 loop and its scalar twin.
void BM_LanesLand(benchmark::State& state) {
    if (!choose_path(state)) return;
    const FlushDenormals mode;
    Single s(440.0);
    const bool vector = state.range(0) != 0;
    // The eighth power of the step, in float, advances each lane by eight frames.
    const auto c8 = static_cast<float>(s.steps.pow8.re), d8 = static_cast<float>(s.steps.pow8.im);
    for (auto _ : state) {
        // The lanes restart from the same state each iteration, so every iteration renders the
        // same block.
        OscLanes lanes = start_lanes(s.osc.state, s.osc.step);
        if (vector) {
            osc_lanes_land_avx2(lanes, c8, d8, true, 1.1f, 0.7f, 0.4f, s.env, s.left, s.right);
        } else {
            osc_lanes_land_plain(lanes, c8, d8, true, 1.1f, 0.7f, 0.4f, s.env, s.left, s.right);
        }
        benchmark::DoNotOptimize(lanes);
        benchmark::DoNotOptimize(s.left.data());
    }
    done(state, kFrames);
}
BENCHMARK(BM_LanesLand)->Arg(1)->Arg(0);

// --- The strings bank -----------------------------------------------------

Bank full_bank(std::size_t strings) {
    std::vector<sympathetic::TableString> table;
    // A table of 88 strings at equal-tempered pitches from 27.5 Hz: k = 0 gives 27.5 Hz, and k =
    // 12 gives 55 Hz.
    for (std::size_t k = 0; k < 88; ++k) table.push_back({27.5 * std::pow(2.0, k / 12.0), k, 0.5, 12.0});
    Bank bank(sympathetic::StringTable(std::move(table)), std::vector<float>(88, 0.8f));
    // A fixed seed builds the same bank on every run.
    SplitMix64 rng(9);
    for (std::size_t i = 0; i < strings; ++i) {
        // Frequencies run from 30 Hz (u = 0) up to 30·2^7 = 3840 Hz.
        const double f = 30.0 * std::pow(2.0, 7.0 * rng.uniform());
        // Every fourth string is free; the others are held by one of 68 key strings, chosen by i %
        // 68.
        const Hold hold = i % 4 == 0 ? Hold::free() : Hold::key_string(i % 68);
        const Weights w{static_cast<float>(0.5 + rng.uniform()), static_cast<float>(rng.uniform() - 0.5),
                        static_cast<float>(rng.uniform() - 0.5)};
        bank.add({f, 0.01 + 0.02 * rng.uniform(), 0.3, 12.0, 6.0 * rng.uniform()}, hold, w, 0.0f, kRate);
    }
    return bank;
}

// 400 ringing strings in stereo; argument 2: the pedal moves every block, so
// the key strings glide.
void BM_RenderBank(benchmark::State& state) {
    if (!choose_path(state)) return;
    const FlushDenormals mode;
    constexpr std::size_t kStrings = 400;
    const bool gliding = state.range(1) != 0;
    Bank start = full_bank(kStrings);
    // Held in an optional so that it can be rebuilt from start in place.
    std::optional<Bank> bank;
    Dampers dampers;
    dampers.apply(EventKind::sustain(127));
    std::vector<float> left(kFrames), right(kFrames);
    std::int64_t samples = 0;
    std::uint8_t pedal = 127;
    int block = 0;
    for (auto _ : state) {
        // Every 64 blocks the bank is copied afresh from start and the pedal returns to 127,
        // outside the timed part. When gliding, the pedal falls one step a block, so it reaches 63
        // at most before the reset and never wraps below zero.
        if (block % 64 == 0) {
            state.PauseTiming();
            bank.emplace(start);
            pedal = 127;
            dampers.apply(EventKind::sustain(pedal));
            state.ResumeTiming();
        }
        if (gliding) {
            pedal = static_cast<std::uint8_t>(pedal - 1);
            dampers.apply(EventKind::sustain(pedal));
        }
        // Counted before rendering, as strings times frames: 400 strings give 409,600 samples a
        // block.
        samples += static_cast<std::int64_t>(bank->size() * kFrames);
        // cpu::use_avx2() reflects the path that choose_path forced.
        bank->render({&dampers, 0.5f, synth::smoothing(0.07, kRate), true, cpu::use_avx2()}, left, right);
        benchmark::DoNotOptimize(left.data());
        ++block;
    }
    state.SetItemsProcessed(samples);
    cpu::force_plain(false);
}
BENCHMARK(BM_RenderBank)->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1})->Unit(benchmark::kMicrosecond);

// --- The segment renderer with real notes ----------------------------------

Params default_set() {
    Result<Params> p = params::preset("default");
    // Nothing can be measured without the default preset, so the benchmark stops.
    if (!p) std::abort();
    return p->resolved();
}

// Engine settings and a body response built from the default preset. Its members initialise in
// declaration order, so set must come before model and before the two flags that read it.
struct Engineish {
    Params set = default_set();
    Model model{set, kRate, 1};
    synth::Settings settings;
    std::optional<BodyResponse> body;
    bool keyed = set.get("key_phases") >= 0.5;
    bool even = set.get("even_keys") >= 0.5;

    Engineish() {
        // A drop in dB turned into an amplitude gain: 20 dB gives 0.1.
        settings.damper_drop_gain = static_cast<float>(dm::pow(10.0, -set.get("damper_drop") / 20.0));
        // A cutoff at or below −90 dB means no floor at all. Otherwise, for example, −60 dB gives
        // 0.001.
        settings.release_floor = set.get("release_cutoff") <= -90.0
                                     ? 0.0f
                                     : static_cast<float>(dm::pow(10.0, set.get("release_cutoff") / 20.0));
        settings.smooth_70ms = synth::smoothing(0.07, kRate);
        settings.smooth_8ms = synth::smoothing(0.008, kRate);
        settings.tone_match = static_cast<float>(set.get("tone_match"));
        settings.rebuilt_resonance = set.get("resonance_model") >= 0.5;
        settings.resonance = set.get("resonance");
        // Two octaves of tone per half unit: a tone of 0 gives 500 Hz, 0.5 gives 2000 Hz and 1
        // gives 8000 Hz.
        settings.resonance_corner = 500.0 * dm::pow(2.0, 4.0 * set.get("resonance_tone"));
        settings.seed = 1;
        settings.stereo_spread = set.get("stereo_spread");
        settings.stereo_low = set.get("stereo_low");
        settings.character_seed = num::saturate<std::uint64_t>(set.get("seed"));
        settings.character_share = model::character_share(set);
        settings.even_keys_on = even;
        // The body response the feed shares are read from.
        dsp::BodyInputs in;
        in.rate = kRate;
        in.count = 320;
        // The size is capped at 1.
        in.size = num::min(set.get("size"), 1.0);
        in.body = set.get("body");
        in.soundboard = set.get("soundboard");
        in.width = set.get("stereo_spread");
        in.ring = set.get("body_ring");
        in.tone = set.get("tone_match");
        in.seed = 1;
        in.board = model.soundboard.modes;
        const std::vector<float> left = dsp::body_channel_ir(in, 0);
        const std::vector<float> right = dsp::body_channel_ir(in, 1);
        const float split = 1.0f - static_cast<float>(set.get("body_low"));
        // A second-order high-pass at 300 Hz with Q = 1/√2 (alpha = sin w / (2Q)). Every
        // coefficient is divided by 1 + alpha, and the filter is switched on only when split is
        // above zero.
        const double w = 2.0 * std::numbers::pi * 300.0 / kRate;
        const double alpha = dm::sin(w) / std::numbers::sqrt2;
        const double cw = dm::cos(w);
        SendFilter send{split > 0.0f,
                        static_cast<float>((1.0 + cw) / 2.0 / (1.0 + alpha)),
                        static_cast<float>(-(1.0 + cw) / (1.0 + alpha)),
                        static_cast<float>((1.0 + cw) / 2.0 / (1.0 + alpha)),
                        static_cast<float>(-2.0 * cw / (1.0 + alpha)),
                        static_cast<float>((1.0 - alpha) / (1.0 + alpha)),
                        split,
                        1.0f};
        body = BodyResponse::with_send(left, right, kRate, send);
    }

    // A voice of a real Final-quality note, as the engine's note-on builds it
    // (without the level law and the dynamics table).
    synth::Voice voice(std::uint8_t key, std::uint8_t velocity, std::uint64_t seed) const {
        const NoteSpec spec = model.note(key, velocity, false, note_detail(QualityLevel::Final), seed);
        // Keys are taken from 21 upward: key 21 gives index 0, and key 108 gives 87.
        const std::size_t ki = key - 21u;
        synth::Voice v;
        v.key = ki;
        // A voice lives at most 60 seconds, which is 2,880,000 samples.
        v.max_age = static_cast<std::uint64_t>(60.0 * kRate);
        v.stereo = settings.stereo_spread > 0.0;
        const std::vector<Weights> w = mic_weights(settings.mics(), ki, spec.partials, keyed);
        const std::vector<float> shares = feed_shares(body ? &*body : nullptr, spec.partials, w, even, 1.1885022f);
        // The shortest of the three lists bounds the loop, so every index is in range for all of
        // them.
        const std::size_t n = std::min({spec.partials.size(), w.size(), shares.size()});
        for (std::size_t i = 0; i < n; ++i) {
            const float less = 1.0f - shares[i];
            v.oscs.push_back(make_osc(spec.partials[i], w[i], less, spec.strand_of[i], kRate));
            // Set once any oscillator keeps a nonzero share for itself.
            v.less_send = v.less_send || less != 0.0f;
        }
        v.damper_sens = static_cast<float>(num::clamp(spec.damper, 0.0, 1.0));
        // A pan of −0.5 to 0.5 maps to an angle of 0 to π/2. The √2 factor gives the centre (θ =
        // π/4) a gain of 1 on both sides.
        const double theta = (spec.pan + 0.5) * std::numbers::pi / 2.0;
        v.pan_left = static_cast<float>(std::numbers::sqrt2 * dm::cos(theta));
        v.pan_right = static_cast<float>(std::numbers::sqrt2 * dm::sin(theta));
        v.fade_len = num::saturate<std::uint64_t>(spec.ramp * kRate);
        // The rise spans seven time constants of the onset; a zero onset means no rise.
        v.rise_len = spec.onset > 0.0 ? num::saturate<std::uint64_t>(7.0 * spec.onset * kRate) : 0;
        v.rise_tau = spec.onset * kRate;
        v.knock_amp = spec.knock_level;
        // The knock lasts at least 2 samples, the contact at least 1, and the impact time constant
        // is at least 1 sample.
        v.knock_len = std::max<std::uint64_t>(num::round_saturate<std::uint64_t>(spec.knock_time * kRate), 2);
        v.impact_gain = static_cast<float>(spec.impact_level);
        v.contact_len = std::max<std::uint64_t>(num::round_saturate<std::uint64_t>(spec.contact_time * kRate), 1);
        v.impact_tau = num::max(spec.impact_time * kRate, 1.0);
        if (spec.noise) v.noise = Noise::from_burst(*spec.noise, 1.0, spec.ramp, spec.onset, seed, kRate);
        if (spec.residual) v.residual = *spec.residual;
        if (spec.residual_second) v.residual_second = *spec.residual_second;
        const double f0 = model.fundamental(ki);
        // The note's seed, mixed with a fixed constant, draws the u that goes to the strand links.
        const double u = SplitMix64(seed ^ 0x9e3779b9281bbff5ULL).uniform();
        strands::Interaction in{model.strands.links(ki, f0, u), model.strands.onsets(ki, f0)};
        bool lifted = false;
        for (const auto& [lift, time] : in.onset) lifted = lifted || lift != 0.0;
        const bool has = !in.links.empty() || lifted;
        // An interaction is kept only if there are links or some onset has a nonzero lift.
        if (has) v.interaction = std::move(in);
        v.set_strands(model.strands.voice_start(strands::strand_freqs(spec.partials, spec.strand_of, f0), has, seed,
                                                kRate));
        return v;
    }
};

void BM_RenderSegment(benchmark::State& state) {
    if (!choose_path(state)) return;
    const FlushDenormals mode;
    // Static, so the preset, the model and the body response are built once for both arguments.
    static const Engineish engine;
    std::vector<synth::Voice> start;
    // Thirty voices on keys 33, 35, ... 91. Velocities follow 40 + (23i mod 80): i = 0 gives 40, i
    // = 1 gives 63 and i = 4 gives 52.
    for (std::uint64_t i = 0; i < 30; ++i) {
        const auto key = static_cast<std::uint8_t>(33 + 2 * i);
        const auto velocity = static_cast<std::uint8_t>(40 + (i * 23) % 80);
        start.push_back(engine.voice(key, velocity, 1000 + i));
    }
    synth::Kernel kernel(kRate, engine.settings);
    kernel.dampers.apply(EventKind::sustain(127));  // the pedal held: the voices ring on
    std::int64_t samples = 0;
    std::size_t oscs = 0;
    int block = 0;
    for (auto _ : state) {
        // Every 100 blocks the voices are restored from start outside the timed part, so the load
        // stays close to that of a fresh set.
        if (block % 100 == 0) {
            state.PauseTiming();
            kernel.voices = start;
            state.ResumeTiming();
        }
        // Counted before rendering; oscs keeps the largest count seen across blocks.
        const std::size_t count = kernel.oscillator_count();
        oscs = std::max(oscs, count);
        samples += static_cast<std::int64_t>(count * kFrames);
        kernel.lanes.clear(kFrames);
        kernel.render_segment(0, kFrames);
        // Each voice's start is reset to 0, matching the next call of render_segment(0, kFrames).
        for (synth::Voice& v : kernel.voices) v.start = 0;
        benchmark::DoNotOptimize(kernel.lanes.feed.data());
        ++block;
    }
    state.SetItemsProcessed(samples);
    state.counters["oscillators"] = static_cast<double>(oscs);
    state.counters["voices"] = 30;
    // Seconds of audio rendered, iterations × 1024 / 48000 (about 21.3 ms a block), taken as a
    // rate over the elapsed time: how many times faster than real time the rendering runs.
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate, benchmark::Counter::kIsRate);
    cpu::force_plain(false);
}
BENCHMARK(BM_RenderSegment)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
