#include "engine/stream/kernel.hpp"

#include <algorithm>
#include <chrono>

#include "engine/dsp/side_by_side.hpp"
#include "engine/stream/attack.hpp"
#include "engine/stream/measuring.hpp"
#include "engine/stream/strand_block.hpp"
#include "engine/stream/voice_cap.hpp"
#include "engine/stream/voice_oscs.hpp"
#include "engine/stream/wash.hpp"
#include "engine/util/cpu.hpp"
#include "engine/util/dmath.hpp"

namespace corvalune::stream::synth {
namespace {

// Rendering a segment's voices side by side pays for its hand-offs from
// this many voices and frames on.
constexpr std::size_t kSideBySideVoices = 4;
constexpr std::size_t kSideBySideFrames = 64;

// The gain that restores the level of a hard-panned oscillator (whose
// triple is sqrt 2 on one side) rendered at unit gain into its one-sided lane.
constexpr float kSideGain = 1.4142135f;

std::span<float> frames(std::vector<float>& v, std::size_t from, std::size_t to) {
    return std::span<float>(v).subspan(from, to - from);
}

}  // namespace

float smoothing(double seconds, double rate) {
    return static_cast<float>(1.0 - dm::exp(-1.0 / (seconds * rate)));
}

void Lanes::clear(std::size_t n) {
    for (std::vector<float>* lane :
         {&partials_left, &partials_right, &feed, &knock, &strings_left, &strings_right, &feed_exempt})
        std::fill_n(lane->begin(), n, 0.0f);
}

Kernel::Kernel(double rate_hz, const Settings& s) : rate(rate_hz), settings(s) {
    // A segment's turns are at most its voices, which the cap keeps within
    // this: the list never grows while rendering, on a live audio thread too.
    turns_.reserve(kMostKept + 1);
    // So are the levels it lands, each over at most a block: a burst of damper
    // changes over many voices grows no list either.
    jobs_.reserve(kMostKept + 1);
    ramp_.reserve((kMostKept + 1) * kBlock);
}

std::size_t Kernel::oscillator_count() const {
    std::size_t n = 0;
    for (const Voice& v : voices) n += v.oscs.size();
    return n;
}

void Kernel::render_segment(std::size_t from, std::size_t to) {
    const bool vector = cpu::use_avx2();
    land_levels(voices, dampers, from, to, settings.damper_drop_gain, settings.smooth_70ms, vector, jobs_, ramp_);
    const double pedal = dampers.pedal();
    const float openness = 1.0f + static_cast<float>(-pedal);
    turns_.clear();
    std::size_t next_job = 0;
    for (std::size_t i = 0; i < voices.size(); ++i) {
        const Voice& v = voices[i];
        const std::size_t s = std::max(v.start, from);
        if (to <= s) continue;
        Turn turn{i, s};
        // The jobs follow the voice order.
        if (next_job < jobs_.size() && jobs_[next_job].voice == i) turn.job = &jobs_[next_job++];
        turns_.push_back(turn);
    }

    if (spread && turns_.size() >= kSideBySideVoices && to - from >= kSideBySideFrames) {
        // The wash and the mix into the lanes touch what the voices share, so
        // they keep the voice order; each voice's own sound depends on the
        // voice alone.
        for (Turn& turn : turns_) wash(voices[turn.voice], turn, pedal, openness);
        if (works_.size() < turns_.size()) works_.resize(turns_.size());
        dsp::side_by_side_each(turns_.size(), [&](const std::size_t k) {
            sound(voices[turns_[k].voice], turns_[k], to, vector, works_[k]);
        });
        for (std::size_t k = 0; k < turns_.size(); ++k) finish(voices[turns_[k].voice], turns_[k], to, works_[k]);
    } else {
        for (Turn& turn : turns_) {
            Voice& v = voices[turn.voice];
            wash(v, turn, pedal, openness);
            sound(v, turn, to, vector, work);
            finish(v, turn, to, work);
        }
    }
    retire(voices);
    if (bank) render_bank(from, to);
}

void Kernel::wash(Voice& v, Turn& turn, const double pedal, const float openness) {
    turn.damping = dampers.lifted(v.key) ? 0.0 : pedal;
    turn.g0 = turn.job != nullptr ? turn.job->level_at_start : v.level;
    if (openness > v.washed_at + 0.1f) {
        const WashSettings wash{settings.rebuilt_resonance, settings.resonance, settings.resonance_corner,
                                settings.mics(), rate};
        wash_voice(v, openness, turn.g0, bank ? &*bank : nullptr, dampers, wash, wash_lists_);
    }
}

void Kernel::sound(Voice& v, const Turn& turn, const std::size_t to, const bool vector, Work& w) {
    const std::size_t n = to - turn.start;
    const Channels ch{frames(w.left, 0, n), frames(w.right, 0, n), frames(w.left_only, 0, n),
                      frames(w.right_only, 0, n), frames(w.less, 0, n)};
    std::fill(ch.left.begin(), ch.left.end(), 0.0f);
    if (v.stereo) {
        std::fill(ch.right.begin(), ch.right.end(), 0.0f);
        std::fill(ch.left_only.begin(), ch.left_only.end(), 0.0f);
        std::fill(ch.right_only.begin(), ch.right_only.end(), 0.0f);
    }
    if (v.less_send) std::fill(ch.less.begin(), ch.less.end(), 0.0f);

    const double d = turn.damping;
    if (v.strand_mode == kStrandNone) {
        render_pass(v, Pass::All, d, ch, vector);
    } else {
        render_strands(v, d, ch, rate, vector);
    }
    drop_silent(v);
    detect_release(v, d, turn.g0, settings.release_floor);
    if (v.stereo) {
        for (std::size_t k = 0; k < n; ++k) {
            ch.left[k] += kSideGain * ch.left_only[k];
            ch.right[k] += kSideGain * ch.right_only[k];
        }
    }
    apply_level(v, turn.job, ramp_, ch);
    apply_release(v, settings.smooth_8ms, ch, frames(w.release, 0, n));
}

void Kernel::finish(Voice& v, const Turn& turn, const std::size_t to, Work& w) {
    const std::size_t s = turn.start;
    const std::size_t n = to - s;
    const Channels ch{frames(w.left, 0, n), frames(w.right, 0, n), frames(w.left_only, 0, n),
                      frames(w.right_only, 0, n), frames(w.less, 0, n)};
    const VoiceLanes out{frames(lanes.partials_left, s, to), frames(lanes.partials_right, s, to),
                         frames(lanes.feed, s, to), frames(lanes.knock, s, to), frames(lanes.feed_exempt, s, to)};
    finish_voice(v, ch, out, settings.tone_match, rate);
    v.age += n;
}

void Kernel::render_bank(std::size_t from, std::size_t to) {
    const bool timing = measuring();
    const auto t0 = timing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const bool stereo = settings.stereo_spread > 0.0 && settings.rebuilt_resonance;
    const BankPass pass{&dampers, settings.damper_drop_gain, settings.smooth_70ms, stereo, cpu::use_avx2()};
    bank->render(pass, frames(lanes.strings_left, from, to), frames(lanes.strings_right, from, to));
    if (!stereo) std::copy(lanes.strings_left.begin() + from, lanes.strings_left.begin() + to, lanes.strings_right.begin() + from);
    if (timing) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
        strings_ns += static_cast<std::uint64_t>(std::max<std::int64_t>(ns.count(), 0));
    }
}

}  // namespace corvalune::stream::synth
