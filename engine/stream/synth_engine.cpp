#include "engine/stream/synth_engine.hpp"

#include <algorithm>
#include <chrono>
#include <numbers>

#include "engine/dsp/modal.hpp"
#include "engine/dsp/reverb.hpp"
#include "engine/dsp/side_by_side.hpp"
#include "engine/model/sympathetic.hpp"
#include "engine/stream/bank.hpp"
#include "engine/stream/dynamics.hpp"
#include "engine/stream/measuring.hpp"
#include "engine/stream/voice_cap.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/fpmode.hpp"
#include "engine/util/number_text.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/stable_sort.hpp"
#include "engine/util/thread_clock.hpp"

namespace corvalune::stream {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ns(Clock::time_point from, Clock::time_point to) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// Real-time rendering. Note-ons (looking notes up, waiting for a worker,
// building a note the workers did not have ready, starting the voice) take a
// quarter of the sound's own length; the rest is for the sound itself, the
// other engines and the output's jitter. What a stretch leaves unused is kept
// up to 50 ms, so that a chord whose notes the workers could not build ahead
// in time can still be built at once, on a slower machine too. A build or a
// voice that starts within the time may end past it; the overrun is not
// carried, so that one slow build does not hold the notes after it back for
// long. The work is counted in the thread's own processor time, a wait for a
// worker as it lasts, so that what a chord may do does not depend on what
// else the machine runs.
constexpr double kNoteShare = 0.25;
constexpr std::chrono::nanoseconds kMostNoteTime = std::chrono::milliseconds(50);
// The first notes of a stretch that are built start whatever their time: a
// chord of both hands, with room to spare, plays as it would offline on any
// machine. Only a flood has more.
constexpr int kFreeStarts = 16;
// A note that has waited this long for its build is dropped: onsets more than
// about 50 ms apart are heard as separate, so later than that a note no longer
// belongs to the chord or beat it was played with and would sound as a wrong
// note, not a late one. The live player's own delay (20 ms) gives the workers
// a head start, so only a flood of notes ever comes near it.
constexpr double kLatest = 0.05;
// Note-ons that may wait for their build at once; the rest of a flood is
// dropped at once.
constexpr std::size_t kMostWaiting = 128;
// Events a block takes in without growing its queues: the live player hands
// an engine at most one event per frame, which for an engine behind the
// block adapter can be a block and a piece before it renders, besides an
// all-notes-off and a new engine's pedals and levels.
constexpr std::size_t kMostQueued = 2 * kBlock + 256;

// Rebuilt resonance: candidate strings within this many hertz of a drive.
constexpr std::size_t kLastDampedKey = 67;

// A one-pole-free biquad high-pass step in f32, the form the block loop and
// the body send share: h = b0 x + s1; s1 = b1 x - a1 h + s2; s2 = b2 x - a2 h.
float high_pass(const std::array<float, 5>& c, std::array<float, 2>& s, float x) {
    const float h = c[0] * x + s[0];
    s[0] = (c[1] * x - c[3] * h) + s[1];
    s[1] = c[2] * x - c[4] * h;
    return h;
}

// 300 Hz high-pass of Q 1/sqrt 2 (the audio cookbook's), designed in f64.
std::array<float, 5> split_coefficients(double rate) {
    const double w = 2.0 * std::numbers::pi * 300.0 / rate;
    const double cw = dm::cos(w);
    const double alpha = dm::sin(w) / std::numbers::sqrt2;
    const double a0 = 1.0 + alpha;
    return {static_cast<float>((1.0 + cw) / 2.0 / a0), static_cast<float>(-(1.0 + cw) / a0),
            static_cast<float>((1.0 + cw) / 2.0 / a0), static_cast<float>(-2.0 * cw / a0),
            static_cast<float>((1.0 - alpha) / a0)};
}

std::uint64_t frames_of(double seconds, double rate) { return num::saturate<std::uint64_t>(seconds * rate); }

std::string room_key_of(const Params& r, double rate, std::uint64_t seed) {
    const std::optional<dsp::ReverbSpec> spec = dsp::ReverbSpec::from_params(r.values);
    if (!spec) return "off";
    return spec->text() + " at " + num::format_plain(rate) + " seed " + std::to_string(seed);
}

}  // namespace

std::string_view quality_name(QualityLevel q) {
    switch (q) {
        case QualityLevel::Draft: return "Draft";
        case QualityLevel::Regular: return "Regular";
        case QualityLevel::Final: return "Final";
    }
    return "Draft";
}

SynthEngine::SynthEngine(Params params, const double rate, const QualityLevel quality, const std::uint64_t seed)
    : kernel_(rate, synth::Settings{}),
      body_left_(std::vector<float>{1.0f}, kBlock),
      body_right_(std::vector<float>{1.0f}, kBlock),
      detail_(note_detail(quality)),
      rate_(rate),
      seed_(seed) {
    // 1. Velocity gains of the "dynamics" knob: velocity 1 lands the knob's
    // range below velocity 127, every other velocity moves in proportion.
    if (const double range = knob(params, "dynamics"); range > 0.0) {
        const std::shared_ptr<const dynamics::Levels> levels = dynamics::levels(params, rate, quality, seed);
        const double k = num::clamp(range, 6.0, 60.0) / num::max(-(*levels)[1], 1.0) - 1.0;
        std::array<float, 128> gains{};
        for (std::size_t v = 0; v < gains.size(); ++v)
            gains[v] = static_cast<float>(dm::pow(10.0, (*levels)[v] * k / 20.0));
        dynamics_gains_ = gains;
    }

    // 2, 3. The instrument.
    const Params r = params.resolved();
    model_ = std::make_shared<const Model>(r, rate, seed);
    const bool final_quality = quality == QualityLevel::Final;

    // 4. Body convolvers.
    dsp::BodyInputs in;
    in.rate = rate;
    in.count = final_quality ? 320 : 80;
    in.size = num::min(r.get("size"), 1.0);
    in.body = r.get("body");
    in.soundboard = r.get("soundboard");
    in.width = r.get("stereo_spread");
    in.ring = r.get("body_ring");
    in.tone = r.get("tone_match");
    in.seed = seed;
    in.board = model_->soundboard.modes;
    const std::vector<float> left_ir = dsp::body_channel_ir(in, 0);
    const std::vector<float> right_ir = dsp::body_channel_ir(in, 1);
    body_left_ = conv::Convolver(left_ir, kBlock);
    body_right_ = conv::Convolver(right_ir, kBlock);

    // 5. The feed split below 300 Hz.
    low_split_ = static_cast<float>(1.0 - r.get("body_low"));
    split_filter_ = split_coefficients(rate);

    // 11 (early: the placement the body response and the law need).
    const bool even_keys_on = r.get("even_keys") >= 0.5;
    regulation_ = r.get("regulation");
    place_.mics = {seed,
                   model::character_seed(r),
                   model::character_share(r),
                   r.get("stereo_spread"),
                   r.get("stereo_low"),
                   even_keys_on};
    place_.keyed = r.get("key_phases") >= 0.5;

    // 6. Body response.
    if (final_quality && (even_keys_on || regulation_ > 0.0)) {
        place_.even_body = even_keys_on;
        const SendFilter send{low_split_ > 0.0f, split_filter_[0], split_filter_[1], split_filter_[2],
                              split_filter_[3], split_filter_[4], low_split_, 1.0f};
        body_ = BodyResponse::with_send(left_ir, right_ir, rate, send);
    }

    // 7. Level law.
    if (body_ && r.get("regulation_model") >= 0.5)
        level_law_ = measure_level_law(*model_, *body_, detail_, seed, place_);

    // 8. Room.
    room_ = room::Room::create(r.values, rate, seed);
    room_key_ = room_key_of(r, rate, seed);

    // 9. String bank.
    resonance_ = r.get("resonance");
    string_ring_ = r.get("string_ring");
    if (final_quality && (resonance_ > 0.0 || string_ring_ > 0.0)) {
        std::vector<float> sens(kKeyCount);
        for (std::size_t k = 0; k < kKeyCount; ++k) {
            const Params& set = model_->key_params.size() > k ? model_->key_params[k] : r;
            sens[k] = static_cast<float>(num::clamp(model::damper_strength(set.values, k), 0.0, 1.0));
        }
        kernel_.bank.emplace(sympathetic::StringTable(*model_), std::move(sens));
        // The rings' weights are drawn per string frequency: drawn once here.
        kernel_.bank->look_up_strings(place_.mics, rate);
    }

    // 10. Output gain.
    output_gain_ = static_cast<float>(0.08 * dm::pow(10.0, r.output_gain_db() / 20.0));

    // 11. The rest of the knobs.
    rebuilt_resonance_ = r.get("resonance_model") >= 0.5;
    resonance_wash_ = r.get("resonance_wash");
    resonance_corner_ = 500.0 * dm::pow(2.0, 4.0 * r.get("resonance_tone"));
    restrike_ = static_cast<float>(r.get("restrike"));
    rattle_ = r.get("rattle");
    const double cutoff = r.get("release_cutoff");
    synth::Settings& s = kernel_.settings;
    s.damper_drop_gain = static_cast<float>(dm::pow(10.0, -r.get("damper_drop") / 20.0));
    s.release_floor = cutoff > -90.0 ? static_cast<float>(dm::pow(10.0, cutoff / 20.0)) : 0.0f;
    s.smooth_70ms = synth::smoothing(0.07, rate);
    s.smooth_8ms = synth::smoothing(0.008, rate);
    s.tone_match = static_cast<float>(r.get("tone_match"));
    s.rebuilt_resonance = rebuilt_resonance_;
    s.resonance = resonance_;
    s.resonance_corner = resonance_corner_;
    s.seed = seed;
    s.stereo_spread = place_.mics.stereo_spread;
    s.stereo_low = place_.mics.stereo_low;
    s.character_seed = place_.mics.character_seed;
    s.character_share = place_.mics.character_share;
    s.even_keys_on = even_keys_on;

    // 12. Equaliser and microphones.
    eq_ = eq::Eq::create(r.values, rate);
    mics_ = Mics::create(r, rate, kBlock, seed);

    // 13. Buffers; the damper state starts at rest.
    for (std::vector<float>* b :
         {&low_part_, &body_out_left_, &body_out_right_, &mics_out_left_, &mics_out_right_, &knock_lane_})
        b->assign(kBlock, 0.0f);
    queue_.reserve(kMostQueued);
    due_.reserve(kMostQueued);
    waiting_.reserve(kMostWaiting);
    note_time_ = kMostNoteTime;
    // The cap keeps the list within this: it never grows while rendering.
    kernel_.voices.reserve(synth::kMostKept + 1);

    // 14. What a note-on makes of a built note, here and on the prefetch
    // workers.
    synth::VoiceSettings vs;
    vs.detail = detail_;
    vs.place = place_;
    vs.rate = rate;
    vs.regulation = regulation_;
    vs.rattle = rattle_;
    vs.strings = kernel_.bank.has_value();
    vs.rebuilt_resonance = rebuilt_resonance_;
    vs.resonance = resonance_;
    vs.string_ring = string_ring_;
    vs.resonance_wash = resonance_wash_;
    vs.resonance_corner = resonance_corner_;
    std::optional<sympathetic::StringTable> strings;
    if (kernel_.bank) strings = kernel_.bank->strings();
    maker_ = std::make_shared<const synth::VoiceMaker>(model_, vs, body_, level_law_, dynamics_gains_,
                                                       std::move(strings));

    // The prefetch workers start with the engine, on the thread that builds
    // it, so that no announcement, wherever it is made, starts a thread.
    ahead_ = std::make_unique<synth::Ahead>(maker_, seed_);
}

SynthEngine::~SynthEngine() = default;

void SynthEngine::event(std::size_t offset, EventKind kind) {
    queue_.emplace_back(std::min<std::size_t>(offset, kBlock - 1), kind);
}

void SynthEngine::process(std::span<float> left, std::span<float> right) { run(left, right, kBlock, false); }

void SynthEngine::process_piece(std::span<float> left, std::span<float> right) {
    run(left, right, std::min(left.size(), kBlock), true);
}

void SynthEngine::prefetch(const std::uint8_t key, const std::uint8_t velocity) {
    // Keys off the keyboard can never be played; building one would stop the
    // program on a worker.
    if (key < 21 || key > 108) return;
    ahead_->announce(key, velocity, kernel_.dampers.soft_down, serial_);
}

void SynthEngine::forget_announced() {
    ahead_->forget();
    // Notes waiting for their build go with the announcements: they were
    // played before the notes were let go.
    waiting_.clear();
    if (real_time_) ahead_->want_from(serial_);
}

std::size_t SynthEngine::notes_ahead() const { return static_cast<std::size_t>(ahead_->served()); }

SynthEngine::VoicesDone SynthEngine::render_voices(const std::size_t n, const bool timing) {
    kernel_.lanes.clear(n);

    // Events, in offset order; equal offsets keep their queue order.
    std::swap(due_, queue_);
    queue_.clear();
    if (n == 0) {
        due_.clear();
        return {};
    }
    for (auto& [offset, kind] : due_) offset = std::min(offset, n - 1);
    stable_sort_in_place(std::span(due_), [](const auto& e) { return e.first; });
    if (real_time_) {
        free_starts_ = kFreeStarts;
        note_time_ = std::min(std::max(note_time_, std::chrono::nanoseconds{}) +
                                  std::chrono::nanoseconds(num::saturate<std::int64_t>(
                                      kNoteShare * static_cast<double>(n) / rate_ * 1e9)),
                              kMostNoteTime);
    }
    // Notes may still wait after real-time rendering was turned off.
    if (!waiting_.empty()) start_waiting();

    std::size_t pos = 0;
    std::size_t next = 0;
    VoicesDone done;
    while (pos < n) {
        for (; next < due_.size() && due_[next].first <= pos; ++next) {
            const EventKind e = due_[next].second;
            const bool note_on = e.kind == Kind::NoteOn && e.velocity > 0;
            const Clock::time_point a = timing && note_on ? Clock::now() : Clock::time_point{};
            apply(pos, e);
            if (note_on) {
                ++done.note_ons;
                if (timing) done.note_on_ns += elapsed_ns(a, Clock::now());
            }
        }
        const std::size_t end = next < due_.size() ? due_[next].first : n;
        kernel_.render_segment(pos, end);
        ++done.segments;
        pos = end;
    }
    for (synth::Voice& v : kernel_.voices) v.start = 0;
    due_.clear();
    if (real_time_) ahead_->want_from(waiting_.empty() ? serial_ : waiting_.front().serial);
    frames_ += n;
    return done;
}

void SynthEngine::render_mix(synth::Lanes& lanes, std::span<float> left, std::span<float> right, const std::size_t n,
                             const bool piece, std::array<Clock::time_point, 4>* marks) {
    // Strings into the feed, the split below 300 Hz, the feed correction.
    std::vector<float>& feed = lanes.feed;
    if (rebuilt_resonance_)
        for (std::size_t i = 0; i < n; ++i) feed[i] += 0.5f * (lanes.strings_left[i] + lanes.strings_right[i]);
    if (low_split_ > 0.0f)
        for (std::size_t i = 0; i < n; ++i) {
            const float x = feed[i];
            const float h = high_pass(split_filter_, feed_state_, x);
            feed[i] = x + low_split_ * (h - x);
            low_part_[i] = low_split_ * (x - h);
        }
    if (place_.even_body)
        for (std::size_t i = 0; i < n; ++i) {
            const float x = lanes.feed_exempt[i];
            const float h = high_pass(split_filter_, exempt_state_, x);
            feed[i] -= x + low_split_ * (h - x);
        }
    for (std::size_t i = 0; i < n; ++i) feed[i] = 0.5f * feed[i] + lanes.knock[i];

    // Body.
    const std::span<const float> feed_n(feed.data(), n);
    const auto body = [&](conv::Convolver& c, std::vector<float>& out) {
        if (piece) {
            c.process_chunk(feed_n, std::span<float>(out).first(n));
        } else {
            c.process(feed, out);
        }
    };
    const auto body_left = [&] { body(body_left_, body_out_left_); };
    const auto body_right = [&] { body(body_right_, body_out_right_); };
    dsp::side_by_side_if(spread_, body_left, body_right);
    if (low_split_ > 0.0f)
        for (std::size_t i = 0; i < n; ++i) {
            body_out_left_[i] += 0.5f * low_part_[i];
            body_out_right_[i] += 0.5f * low_part_[i];
        }
    if (marks) (*marks)[0] = Clock::now();

    // Dry mix or microphones.
    if (!mics_) {
        for (std::size_t i = 0; i < n; ++i) {
            const float k = 0.15f * lanes.knock[i];
            left[i] = k + (lanes.partials_left[i] + body_out_left_[i]) + lanes.strings_left[i];
            right[i] = k + (lanes.partials_right[i] + body_out_right_[i]) + lanes.strings_right[i];
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) knock_lane_[i] = 0.15f * lanes.knock[i];
        const auto first = [n](const std::vector<float>& v) { return std::span<const float>(v.data(), n); };
        const Lanes mic_lanes = {first(lanes.partials_left), first(lanes.partials_right), first(body_out_left_),
                                 first(body_out_right_),     first(knock_lane_),          first(lanes.strings_left),
                                 first(lanes.strings_right)};
        mics_->process(mic_lanes, std::span<float>(mics_out_left_).first(n), std::span<float>(mics_out_right_).first(n));
        std::copy_n(mics_out_left_.begin(), n, left.begin());
        std::copy_n(mics_out_right_.begin(), n, right.begin());
    }
    if (marks) (*marks)[1] = Clock::now();
}

void SynthEngine::render_room(std::span<float> left, std::span<float> right, const std::size_t n, const bool piece,
                              std::array<Clock::time_point, 4>* marks) {
    if (eq_) eq_->process(left.first(n), right.first(n));
    if (marks) (*marks)[2] = Clock::now();
    if (room_) room_->run(left.first(n), right.first(n), piece, spread_);
    if (marks) (*marks)[3] = Clock::now();
    if (!room_taken_)
        for (std::size_t i = 0; i < n; ++i) {
            left[i] *= output_gain_;
            right[i] *= output_gain_;
        }
}

void SynthEngine::run(std::span<float> left, std::span<float> right, const std::size_t n, const bool piece) {
    const FlushDenormals ftz;
    const bool timing = measuring();
    const Clock::time_point t0 = timing ? Clock::now() : Clock::time_point{};
    const std::uint64_t strings_before = kernel_.strings_ns;
    const Parts before = parts_;

    const VoicesDone done = render_voices(n, timing);
    if (n == 0) return;
    const Clock::time_point t1 = timing ? Clock::now() : Clock::time_point{};
    std::array<Clock::time_point, 4> marks{};
    render_mix(kernel_.lanes, left, right, n, piece, timing ? &marks : nullptr);
    render_room(left, right, n, piece, timing ? &marks : nullptr);
    const auto& [t2, t3, t4, t5] = marks;

    if (timing) {
        const std::uint64_t strings = kernel_.strings_ns - strings_before;
        const std::uint64_t loop = elapsed_ns(t0, t1);
        Parts last;
        last.synth_ns = loop > strings + done.note_on_ns ? loop - (strings + done.note_on_ns) : 0;
        last.strings_ns = strings;
        last.body_ns = elapsed_ns(t1, t2);
        last.mics_ns = elapsed_ns(t2, t3);
        last.eq_ns = elapsed_ns(t3, t4);
        last.room_ns = elapsed_ns(t4, t5);
        last.note_on_ns = done.note_on_ns;
        last.lookup_ns = parts_.lookup_ns - before.lookup_ns;
        last.build_ns = parts_.build_ns - before.build_ns;
        last.resonance_ns = parts_.resonance_ns - before.resonance_ns;
        last.voices = kernel_.voices.size();
        last.oscillators = kernel_.oscillator_count();
        last.resonators = kernel_.bank ? kernel_.bank->size() : 0;
        last.blocks = 1;
        last.segments = done.segments;
        last.note_ons = done.note_ons;
        last.timed = 1;
        last_parts_ = last;

        parts_.synth_ns += last.synth_ns;
        parts_.strings_ns += last.strings_ns;
        parts_.body_ns += last.body_ns;
        parts_.mics_ns += last.mics_ns;
        parts_.eq_ns += last.eq_ns;
        parts_.room_ns += last.room_ns;
        parts_.note_on_ns += last.note_on_ns;
        parts_.voices = std::max(parts_.voices, last.voices);
        parts_.oscillators = std::max(parts_.oscillators, last.oscillators);
        parts_.resonators = std::max(parts_.resonators, last.resonators);
        parts_.blocks += 1;
        parts_.segments += done.segments;
        parts_.note_ons += done.note_ons;
        parts_.timed = 1;
    }
}

bool SynthEngine::voices(Slot& slot) {
    const FlushDenormals ftz;
    render_voices(kBlock, false);
    // The block takes the lanes; the kernel clears the ones it gets back
    // before the next block.
    std::swap(kernel_.lanes, static_cast<Block&>(slot).lanes);
    return voices_quiet();
}

bool SynthEngine::mix(Slot& slot, std::span<float> left, std::span<float> right) {
    const FlushDenormals ftz;
    render_mix(static_cast<Block&>(slot).lanes, left, right, kBlock, false, nullptr);
    return mix_quiet();
}

bool SynthEngine::room(std::span<float> left, std::span<float> right) {
    const FlushDenormals ftz;
    render_room(left, right, kBlock, false, nullptr);
    return room_quiet();
}

bool SynthEngine::voices_quiet() const {
    return kernel_.voices.empty() && waiting_.empty() && !(kernel_.bank && kernel_.bank->size() > 0);
}

bool SynthEngine::mix_quiet() const { return body_left_.idle() && body_right_.idle() && !(mics_ && mics_->holding()); }

bool SynthEngine::room_quiet() const { return !(room_ && room_->busy()); }

bool SynthEngine::idle() const { return voices_quiet() && mix_quiet() && room_quiet(); }

Parts SynthEngine::take_parts() {
    parts_.body_sounding = body_left_.idle() && body_right_.idle() ? 0 : 1;
    parts_.mics_sounding = mics_ && mics_->holding() ? 1 : 0;
    parts_.room_busy = room_ && room_->busy() ? 1 : 0;
    parts_.prefetch_ns += ahead_->take_worker_time();
    const Parts out = parts_;
    parts_ = Parts{};
    return out;
}

std::optional<RoomHandOver> SynthEngine::take_room() {
    room_taken_ = true;
    RoomHandOver h;
    h.key = room_key_;
    h.room = std::move(room_);
    room_.reset();
    h.output_gain = output_gain_;
    return h;
}

void SynthEngine::apply(const std::size_t offset, const EventKind e) {
    kernel_.dampers.apply(e);
    if (e.kind != Kind::NoteOn) return;
    if (real_time_) {
        note_on_in_time(offset, e.key, e.velocity);
        return;
    }
    synth::make_room(kernel_.voices, kernel_.dampers);
    note_on(offset, e.key, e.velocity);
}

void SynthEngine::ring_note_strings(const synth::StringsReach& reach) {
    Bank& bank = *kernel_.bank;
    const Dampers& dampers = kernel_.dampers;
    if (rebuilt_resonance_) {
        const double pedal = dampers.pedal();
        std::array<double, kKeyCount> factor{};
        for (std::size_t key = 0; key < kKeyCount; ++key) {
            if (key > kLastDampedKey) {
                factor[key] = string_ring_ * 0.24;
                continue;
            }
            const double d = dampers.lifted(key) ? 0.0 : pedal;
            factor[key] = resonance_ * (1.0 - d);
        }
        bank.strings().ring_reached(reach.drives, reach.reached, factor, rings_);
        ring_strings(bank, rings_, dampers, place_.mics, rate_);
        return;
    }
    const auto add = [&](const sympathetic::Split& split) {
        for (const Partial& p : split.first) bank.add(p, Hold::pedal(), Weights{1.0f, 1.0f, 0.0f}, 0.0f, rate_);
        for (const Partial& p : split.second) bank.add(p, Hold::free(), Weights{1.0f, 1.0f, 0.0f}, 0.0f, rate_);
    };
    add(reach.excited);
    add(reach.washed);
}

synth::ReadyNote SynthEngine::build_here(const std::uint8_t key, const std::uint8_t velocity, const bool soft,
                                         const std::uint64_t note_seed) const {
    return maker_->build(key, velocity, soft, note_seed);
}

void SynthEngine::note_on(const std::size_t offset, const std::uint8_t key, const std::uint8_t velocity) {
    const bool timing = measuring();
    const bool soft = kernel_.dampers.soft_down;

    // 1-3. The note and its voice.
    // Made ahead or here, the note comes from the same seed and its voice
    // from the same steps.
    const std::uint64_t note_seed = synth::note_seed(seed_, serial_);
    const Clock::time_point l0 = timing ? Clock::now() : Clock::time_point{};
    std::optional<synth::ReadyNote> ready = ahead_->take(serial_, key, velocity, soft).note;
    if (timing) parts_.lookup_ns += elapsed_ns(l0, Clock::now());
    ++serial_;
    if (!ready) {
        const Clock::time_point b0 = timing ? Clock::now() : Clock::time_point{};
        ready = build_here(key, velocity, soft, note_seed);
        ++parts_.built_here;
        if (timing) parts_.build_ns += elapsed_ns(b0, Clock::now());
    }
    start_voice(offset, *ready);
}

void SynthEngine::spend(const ThreadClock::time_point from, std::uint64_t* part) {
    const std::chrono::nanoseconds spent = ThreadClock::now() - from;
    note_time_ -= spent;
    if (part && measuring() && spent.count() > 0) *part += static_cast<std::uint64_t>(spent.count());
}

bool SynthEngine::may_start() const { return !real_time_ || note_time_.count() > 0 || free_starts_ > 0; }

void SynthEngine::start_counted(const std::size_t offset, synth::ReadyNote& ready) {
    if (free_starts_ > 0) --free_starts_;
    const ThreadClock::time_point s0 = ThreadClock::now();
    synth::make_room(kernel_.voices, kernel_.dampers);
    start_voice(offset, ready);
    spend(s0, nullptr);
}

void SynthEngine::note_on_in_time(const std::size_t offset, const std::uint8_t key, const std::uint8_t velocity) {
    const bool soft = kernel_.dampers.soft_down;
    const std::uint64_t serial = serial_++;
    const std::uint64_t note_seed = synth::note_seed(seed_, serial);
    const bool in_time = may_start();

    const ThreadClock::time_point l0 = ThreadClock::now();
    synth::Lookup found = ahead_->take(serial, key, velocity, soft, std::chrono::nanoseconds{});
    spend(l0, &parts_.lookup_ns);
    if (!found.note && found.building && note_time_.count() > 0) {
        // Waiting for a worker holds the thread up as building does: it
        // counts as long as it lasts.
        const Clock::time_point w0 = Clock::now();
        found.note = ahead_->await(serial, note_time_);
        const Clock::duration waited = Clock::now() - w0;
        note_time_ -= std::chrono::duration_cast<std::chrono::nanoseconds>(waited);
        if (measuring()) parts_.lookup_ns += elapsed_ns(w0, w0 + waited);
    }
    // Without workers nothing can wait: the note is built here, as offline.
    const bool can_wait = ahead_->workers() > 0;
    if (!found.note && (note_time_.count() > 0 || !can_wait)) {
        const ThreadClock::time_point b0 = ThreadClock::now();
        found.note = build_here(key, velocity, soft, note_seed);
        ++parts_.built_here;
        spend(b0, &parts_.build_ns);
    }
    if (found.note && (in_time || !can_wait)) {
        start_counted(offset, *found.note);
        return;
    }
    if (waiting_.size() >= kMostWaiting ||
        (!found.note && !found.building && !ahead_->ask({key, velocity, soft, serial}))) {
        ++dropped_notes_;
        return;
    }
    // From the first note that waits, its result and those after it are kept
    // when later note-ons of the block look for theirs.
    if (waiting_.empty()) ahead_->want_from(serial);
    waiting_.push_back({serial, frames_ + offset, key, velocity, soft, std::move(found.note)});
}

void SynthEngine::start_waiting() {
    const std::uint64_t latest = frames_of(kLatest, rate_);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        Waiting& w = waiting_[i];
        // Too late to play is a matter of the clock: without one (an
        // offline bounce, which renders far faster than real time) no note
        // is too late, and none may be lost to how fast the workers are.
        if (real_time_ && frames_ > w.due + latest) {
            ++dropped_notes_;
            continue;
        }
        if (!w.note && may_start()) w.note = ahead_->ready(w.serial);
        if (!w.note && !real_time_) {
            // The same seed gives the same note as a worker would have built.
            w.note = build_here(w.key, w.velocity, w.soft, synth::note_seed(seed_, w.serial));
            ++parts_.built_here;
        }
        if (!w.note || !may_start()) {
            if (kept != i) waiting_[kept] = std::move(w);
            ++kept;
            continue;
        }
        // A little late: the note starts with the block.
        start_counted(0, *w.note);
    }
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(kept), waiting_.end());
}

void SynthEngine::start_voice(const std::size_t offset, synth::ReadyNote& ready) {
    const bool timing = measuring();
    const std::size_t ki = ready.voice.key;
    const Dampers& dampers = kernel_.dampers;

    // 4 and 7-14 were made with the note.
    // 5. Restrike: the earlier strikes of the key fade out through their
    // release glide, which also frees them once silent.
    if (restrike_ < 1.0f)
        for (synth::Voice& v : kernel_.voices)
            if (v.key == ki) v.release_target *= restrike_;

    // 6. Sympathetic resonance.
    if (kernel_.bank) {
        const Clock::time_point r0 = timing ? Clock::now() : Clock::time_point{};
        ring_note_strings(ready.strings);
        if (timing) parts_.resonance_ns += elapsed_ns(r0, Clock::now());
    }

    // 15, 16. The frame, the pedal's depth at the strike; the voice joins
    // the list.
    synth::Voice& v = ready.voice;
    v.start = offset;
    v.washed_at = dampers.openness();
    kernel_.voices.push_back(std::move(v));
    ++started_notes_;
}

}  // namespace corvalune::stream
