#include "app/legacy/legacy.hpp"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_invoke.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>

#include "engine/dsp/dsp.hpp"
#include "engine/dsp/eq.hpp"
#include "engine/dsp/modal.hpp"
#include "engine/dsp/reverb.hpp"
#include "engine/model/sympathetic.hpp"
#include "engine/stream/offline.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/fatal.hpp"
#include "engine/util/fpmode.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/random.hpp"

namespace corvalune::render {

namespace {

// At most this many notes' samples are held at once.
constexpr std::size_t kBatch = 64;
// No note sounds longer than this after its note-on, seconds.
constexpr double kLongestNote = 60.0;
// The longest tail worth rendering. Every voice has ended a minute after the
// last event; the body (at most 6 s), soundboard (1.2 s) and room (at most
// 14 s) responses add less than another. A longer tail would only append
// silence that the finish trims away again, so an endless tail renders until
// the piano is silent instead of asking for endless memory, and the frames it
// keeps are the same bits (the convolutions and filters are causal, and the
// overlap-add blocks do not depend on the signal's length).
constexpr double kLongestTail = 2.0 * kLongestNote;
constexpr std::uint64_t kNoteSeedFactor = 1099511628211ULL;

constexpr std::uint64_t kBodySaltLeft = 0xB0D1;
constexpr std::uint64_t kBodySaltRight = 0xB0D2;
constexpr std::uint64_t kBoardSaltLeft = 0x9E3779B97F4A271FULL;
constexpr std::uint64_t kBoardSaltRight = 0x9E3779B97F4A271EULL;

// Whole-song f64 buffers alive at once at the render's peak (the body stage):
// left, right, knock bus, string bus, the excitation and the two body
// convolutions.
constexpr std::uint64_t kFrameBytes = 7 * sizeof(double);

using Signal = std::vector<double>;

// One note's share of the mix, made on a pool thread.
struct Sounded {
    NoteSpec spec;
    std::vector<float> voice;
    std::vector<float> rings;
};

// The whole-song buffers the notes are mixed into, N + 1 samples each.
struct Buses {
    Signal left;
    Signal right;
    Signal voices;  // every voice unpanned
    Signal knock;
    Signal strings;
};

// Everything a note task reads, shared read-only.
struct Shared {
    const Model& model;
    const sympathetic::StringTable* table;  // Final quality with resonance only
    const History& history;
    NoteDetail detail;
    double total = 0.0;  // the song's end: last event + tail, seconds
    double rate = 0.0;
    std::uint64_t seed = 0;
    double resonance = 0.0;
    double string_ring = 0.0;
    // Each pool thread's summing buffer for the voices it renders. A thread
    // holds its own only inside render_voice, which waits on no other task,
    // so no stolen task can reach the same buffer meanwhile.
    tbb::enumerable_thread_specific<std::vector<double>>* scratch = nullptr;
};

std::size_t key_index(std::uint8_t key) {
    if (key < 21 || key > 108) fatal("note-on of key " + std::to_string(key) + " is off the keyboard");
    return static_cast<std::size_t>(key - 21);
}

// Sum of two sample lists, as long as the longer.
std::vector<float> sum(std::vector<float> a, const std::vector<float>& b) {
    if (b.size() > a.size()) a.resize(b.size(), 0.0f);
    for (std::size_t i = 0; i < b.size(); ++i) a[i] += b[i];
    return a;
}

Sounded sound_note(const Shared& sh, std::size_t j) {
    const FlushDenormals flush;
    const Note& note = sh.history.notes[j];
    const std::size_t k = key_index(note.key);
    const std::uint64_t seed = sh.seed * kNoteSeedFactor + j;
    Sounded out;
    out.spec = sh.model.note(note.key, note.velocity, note.soft, sh.detail, seed);
    const double window = num::clamp(sh.total - note.time, 0.0, kLongestNote);
    const std::vector<DamperSegment> segments = damper_segments(sh.history.dampers[k], note.time, window);
    out.voice = render_voice(out.spec, segments, sh.rate, seed, sh.scratch->local());

    if (sh.table) {
        std::vector<std::pair<double, double>> drive;
        drive.reserve(out.spec.partials.size());
        for (const Partial& p : out.spec.partials) drive.emplace_back(p.freq, p.amp);
        auto [lower, upper] = sh.table->excite(k, drive, sh.resonance, sh.string_ring);
        // Strings ring as bare partials: no burst, residual or attack shaping.
        NoteSpec ring;
        ring.partials = std::move(lower);
        const std::vector<DamperSegment> pedal = sympathetic::pedal_segments(sh.history.sustain, note.time, window);
        std::vector<float> damped = render_voice(ring, pedal, sh.rate, seed, sh.scratch->local());
        ring.partials = std::move(upper);
        const DamperSegment free[] = {{0.0, window, false}};
        out.rings = sum(std::move(damped), render_voice(ring, free, sh.rate, seed, sh.scratch->local()));
    }
    return out;
}

// Adds one note's result at its note-on, every index kept inside the buffers.
void mix(Buses& b, const Note& note, const Sounded& s, double rate, std::size_t& oscillators) {
    const std::size_t length = b.left.size();
    const std::size_t start = num::round_saturate<std::size_t>(note.time * rate);
    if (start >= length) return;
    const std::size_t room = length - start;

    for (std::size_t i = 0; i < std::min(room, s.rings.size()); ++i) b.strings[start + i] += s.rings[i];
    const auto [gl, gr] = pan_gains(s.spec.pan);
    for (std::size_t i = 0; i < std::min(room, s.voice.size()); ++i) {
        const double v = s.voice[i];
        b.left[start + i] += v * gl;
        b.right[start + i] += v * gr;
        b.voices[start + i] += v;
    }
    oscillators += s.spec.partials.size();

    const std::size_t m = std::max<std::size_t>(num::round_saturate<std::size_t>(s.spec.knock_time * rate), 2);
    for (std::size_t i = 0; i < std::min(room, m); ++i) {
        b.knock[start + i] +=
            s.spec.knock_level * dm::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(m));
    }
}

// Two convolutions of one signal as a two-task parallel map on the pool.
std::pair<Signal, Signal> convolve_both(const Signal& signal, const Signal& first, const Signal& second) {
    Signal a;
    Signal b;
    tbb::parallel_invoke(
        [&] {
            const FlushDenormals flush;
            a = dsp::fft_convolve(signal, first);
        },
        [&] {
            const FlushDenormals flush;
            b = dsp::fft_convolve(signal, second);
        });
    return {std::move(a), std::move(b)};
}

// out[i] += scale * wet[i] over out's length (0 past the end of wet).
void add_scaled(Signal& out, const Signal& wet, double scale) {
    for (std::size_t i = 0; i < std::min(out.size(), wet.size()); ++i) out[i] += scale * wet[i];
}

// One side's soundboard response: the model's modes, each detuned by up to
// 0.2 % and started at a random phase from the side's own stream, of unit
// energy.
Signal board_response(const Model& model, std::uint64_t seed, double rate) {
    SplitMix64 stream(seed);
    std::vector<Partial> modes;
    modes.reserve(model.soundboard.modes.size());
    for (const BoardMode& m : model.soundboard.modes) {
        const double u1 = stream.uniform();
        const double u2 = stream.uniform();
        modes.push_back({m.freq * (1.0 + 0.004 * (u1 - 0.5)), m.level, 6.9078 / m.t60, 0.0,
                         2.0 * std::numbers::pi * u2});
    }
    Signal ir = dsp::modal_ir_cached(modes, num::saturate<std::size_t>(1.2 * rate), rate);
    double energy = 0.0;
    for (const double x : ir) energy += x * x;
    if (energy > 0.0) {
        const double norm = std::sqrt(energy);
        for (double& x : ir) x /= norm;
    }
    return ir;
}

// The equaliser's sections in order, each over the whole of one channel from
// rest (transposed direct form II).
void equalise(const eq::Eq& eq, Signal& left, Signal& right) {
    for (const eq::Section& s : eq.sections()) {
        for (Signal* channel : {&left, &right}) {
            double z1 = 0.0;
            double z2 = 0.0;
            for (double& x : *channel) {
                const double y = s.b0 * x + z1;
                z1 = s.b1 * x - s.a1 * y + z2;
                z2 = s.b2 * x - s.a2 * y;
                x = y;
            }
        }
    }
}

// The room's wet signals from the dry mix: a pair convolves each side with
// its own response; a true-stereo set of four feeds each side from both.
std::pair<Signal, Signal> room(const reverb::Irs& irs, const Signal& left, const Signal& right) {
    std::vector<Signal> r;
    for (const std::vector<float>& x : irs.responses) r.emplace_back(x.begin(), x.end());
    if (!irs.quad()) return {dsp::fft_convolve(left, r.at(0)), dsp::fft_convolve(right, r.at(1))};
    const auto both = [](Signal a, const Signal& b) {
        if (b.size() > a.size()) a.resize(b.size(), 0.0);
        for (std::size_t i = 0; i < b.size(); ++i) a[i] += b[i];
        return a;
    };
    Signal wet_left = both(dsp::fft_convolve(left, r[0]), dsp::fft_convolve(right, r[2]));
    Signal wet_right = both(dsp::fft_convolve(left, r[1]), dsp::fft_convolve(right, r[3]));
    return {std::move(wet_left), std::move(wet_right)};
}

}  // namespace

History event_pass(std::span<const stream::Event> events) {
    History h;
    std::array<std::uint32_t, kKeyCount> held{};
    std::array<bool, kKeyCount> sostenuto_held{};
    std::array<bool, kKeyCount> down;
    down.fill(true);
    bool sustain = false;
    bool sostenuto = false;
    bool soft = false;
    for (const stream::Event& e : events) {
        const stream::EventKind& ev = e.kind;
        switch (ev.kind) {
            case stream::Kind::NoteOn:
                ++held[key_index(ev.key)];
                h.notes.push_back({e.time, ev.key, ev.velocity, soft});
                break;
            case stream::Kind::NoteOff: {
                std::uint32_t& n = held[key_index(ev.key)];
                if (n > 0) --n;
                break;
            }
            case stream::Kind::Sustain:
                if (ev.down() != sustain) {
                    sustain = ev.down();
                    h.sustain.emplace_back(e.time, sustain);
                }
                break;
            case stream::Kind::Sostenuto:
                if (ev.down() && !sostenuto) {
                    for (std::size_t k = 0; k < kKeyCount; ++k) sostenuto_held[k] = held[k] > 0;
                    sostenuto = true;
                } else if (!ev.down()) {
                    sostenuto_held.fill(false);
                    sostenuto = false;
                }
                break;
            case stream::Kind::Soft: soft = ev.down(); break;
            case stream::Kind::Level: break;
        }
        for (std::size_t k = 0; k < kKeyCount; ++k) {
            const bool now = held[k] == 0 && !sustain && !sostenuto_held[k];
            if (now != down[k]) {
                down[k] = now;
                h.dampers[k].emplace_back(e.time, now);
            }
        }
    }
    return h;
}

std::vector<DamperSegment> damper_segments(std::span<const Change> history, double note_time, double window) {
    std::vector<DamperSegment> out;
    bool damped = false;
    double from = 0.0;
    for (const auto& [time, down] : history) {
        const double t = time - note_time;
        if (t <= 0.0) continue;
        if (t >= window) break;
        if (down == damped) continue;
        out.push_back({from, t, damped});
        from = t;
        damped = down;
    }
    out.push_back({from, window, damped});
    return out;
}

std::pair<double, double> pan_gains(double pan) {
    const double theta = (pan + 0.5) * (std::numbers::pi / 2.0);
    double s = 0.0;
    double c = 0.0;
    dm::sincos(theta, s, c);
    return {std::numbers::sqrt2 * c, std::numbers::sqrt2 * s};
}

std::uint64_t frame_limit() { return stream::frame_limit(kFrameBytes); }

Result<Rendered> render(const midi::Performance& performance, const Params& params, const RenderSpec& spec) {
    const double rate = static_cast<double>(spec.rate);
    const double last = performance.events.empty() ? 0.0 : performance.events.back().time;
    const double tail = spec.max_tail > 0.0 ? num::min(spec.max_tail, kLongestTail) : 0.0;
    const double total = tail + last;
    const std::uint64_t frames = num::saturate<std::uint64_t>(std::ceil(total * rate));
    if (frames >= frame_limit()) return Error{stream::too_long(frames, rate)};
    const std::size_t length = static_cast<std::size_t>(frames) + 1;

    const FlushDenormals flush;
    const Params set = params.resolved();
    const Model model(set, rate, spec.seed);
    const History history = event_pass(performance.events);

    const double resonance = knob(set, "resonance");
    const double string_ring = knob(set, "string_ring");
    std::optional<sympathetic::StringTable> table;
    if (spec.quality == QualityLevel::Final && (resonance > 0.0 || string_ring > 0.0)) table.emplace(model);

    tbb::enumerable_thread_specific<std::vector<double>> scratch;
    const Shared shared{model,     table ? &*table : nullptr, history,    note_detail(spec.quality), total, rate,
                        spec.seed, resonance,                 string_ring, &scratch};
    Buses b{Signal(length, 0.0), Signal(length, 0.0), Signal(length, 0.0), Signal(length, 0.0),
            Signal(length, 0.0)};
    std::size_t oscillators = 0;
    const std::size_t notes = history.notes.size();
    std::vector<Sounded> batch;
    for (std::size_t first = 0; first < notes; first += kBatch) {
        const std::size_t count = std::min(kBatch, notes - first);
        batch.assign(count, Sounded{});
        tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) { batch[i] = sound_note(shared, first + i); });
        for (std::size_t i = 0; i < count; ++i) mix(b, history.notes[first + i], batch[i], rate, oscillators);
    }
    batch.clear();
    batch.shrink_to_fit();

    // Body: the voices and the knock excite two decorrelated body responses.
    Signal excitation(length);
    for (std::size_t i = 0; i < length; ++i) excitation[i] = 0.5 * b.voices[i] + b.knock[i];
    b.voices = Signal();
    {
        const std::size_t modes = spec.quality == QualityLevel::Final ? 320 : 80;
        const double size = num::min(knob(set, "size"), 1.0);
        const double ring = knob(set, "body_ring");
        const double tone = knob(set, "tone_match");
        const Signal ir_left = dsp::body_ir(rate, modes, size, ring, tone, spec.seed ^ kBodySaltLeft);
        const Signal ir_right = dsp::body_ir(rate, modes, size, ring, tone, spec.seed ^ kBodySaltRight);
        const auto [body_left, body_right] = convolve_both(excitation, ir_left, ir_right);
        const double body = knob(set, "body");
        const auto sample = [](const Signal& s, std::size_t i) { return i < s.size() ? s[i] : 0.0; };
        for (std::size_t i = 0; i < length; ++i) {
            b.left[i] += 0.8 * body * sample(body_left, i) + 0.15 * b.knock[i];
            b.right[i] += 0.8 * body * sample(body_right, i) + 0.15 * b.knock[i];
            b.left[i] += b.strings[i];
            b.right[i] += b.strings[i];
        }
    }
    b.knock = Signal();
    b.strings = Signal();

    const double soundboard = knob(set, "soundboard");
    if (soundboard > 0.0) {
        const Signal ir_left = board_response(model, spec.seed ^ kBoardSaltLeft, rate);
        const Signal ir_right = board_response(model, spec.seed ^ kBoardSaltRight, rate);
        const auto [board_left, board_right] = convolve_both(excitation, ir_left, ir_right);
        add_scaled(b.left, board_left, 0.55 * soundboard);
        add_scaled(b.right, board_right, 0.55 * soundboard);
    }
    excitation = Signal();

    if (const std::optional<eq::Eq> eq = eq::Eq::create(set.values, rate)) equalise(*eq, b.left, b.right);

    if (const std::optional<dsp::ReverbSpec> reverb = dsp::ReverbSpec::from_params(set.values)) {
        const std::shared_ptr<const reverb::Irs> irs = reverb::irs(*reverb, rate, spec.seed);
        const auto [wet_left, wet_right] = room(*irs, b.left, b.right);
        add_scaled(b.left, wet_left, 0.8 * reverb->amount);
        add_scaled(b.right, wet_right, 0.8 * reverb->amount);
    }

    const double gain = 0.08 * dm::pow(10.0, set.output_gain_db() / 20.0);
    return finish(std::move(b.left), std::move(b.right), gain, last, length, notes, oscillators, spec.rate);
}

}  // namespace corvalune::render
