/*
 * Shapes each voice's loudness block by block. land_levels lowers a voice's level target as its
 * damper engages and writes the per-frame gains that glide the level toward it into one shared
 * ramp, which apply_level then reads, so land_levels must run first. detect_release and
 * apply_release fade a fully damped voice that has decayed far enough below its peak, dropping its
 * oscillators at zero. sounding and retire remove voices with nothing left to play.
 */
#include "engine/stream/level.hpp"

#include <algorithm>
#include <cmath>

#include "engine/stream/lanes.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::stream::synth {
namespace {

// At most eight jobs of equal length are smoothed together in one vector call; the local arrays in
// land_levels are sized by it.
constexpr std::size_t kRun = 8;

// Multiplies the channels a voice renders by gains[k] (or by one gain).
template <class Gain>
void scale_channels(const Voice& v, const Channels& ch, Gain gain) {
    const std::size_t n = ch.size();
    for (std::size_t k = 0; k < n; ++k) ch.left[k] *= gain(k);
    if (v.stereo)
        for (std::size_t k = 0; k < n; ++k) ch.right[k] *= gain(k);
    if (v.less_send)
        for (std::size_t k = 0; k < n; ++k) ch.less[k] *= gain(k);
}

}  // namespace

// Both vectors are rebuilt every call; each job's offset locates its n frames in ramp.
void land_levels(std::vector<Voice>& voices, const Dampers& dampers, std::size_t from, std::size_t to, float drop,
                 float smooth, bool vector, std::vector<LandingJob>& jobs, std::vector<float>& ramp) {
    jobs.clear();
    ramp.clear();
    for (std::size_t i = 0; i < voices.size(); ++i) {
        Voice& v = voices[i];
        // A voice starting inside the block renders only from its start; one starting at or after
        // to gets no job.
        const std::size_t s = std::max(v.start, from);
        if (to <= s) continue;
        const std::size_t n = to - s;
        const double d = dampers.engagement(v.key);
        // The drop applies once per unit of new damper travel; a damper that
        // lifts again does not restore the level.
        if (d > static_cast<double>(v.damped)) {
            // For example drop 0.5, damped 0, d 1 and damper_sens 2 multiply the target by 0.25;
            // damped then records 1 so that travel is not counted twice.
            v.level_target = dm::pow(drop, (static_cast<float>(d) - v.damped) * v.damper_sens) * v.level_target;
            v.damped = static_cast<float>(d);
        }
        if (v.level != v.level_target) {
            jobs.push_back({i, n, ramp.size(), v.level});
            ramp.resize(ramp.size() + n, 0.0f);
        }
    }
    // Neighbouring jobs of equal length are grouped up to kRun: frames 64, 64, 64, 32 give one
    // vector group of three, then one scalar job.
    for (std::size_t first = 0; first < jobs.size();) {
        const std::size_t n = jobs[first].frames;
        std::size_t end = first + 1;
        while (end < jobs.size() && end - first < kRun && jobs[end].frames == n) ++end;
        if (vector && end - first >= 2) {
            float now[kRun] = {};
            float target[kRun] = {};
            for (std::size_t j = first; j < end; ++j) {
                now[j - first] = voices[jobs[j].voice].level;
                target[j - first] = voices[jobs[j].voice].level_target;
            }
            land_gains_avx2(now, target, smooth, std::span<float>(ramp).subspan(jobs[first].offset, (end - first) * n),
                            n);
            for (std::size_t j = first; j < end; ++j) voices[jobs[j].voice].level = now[j - first];
        } else {
            for (std::size_t j = first; j < end; ++j) {
                Voice& v = voices[jobs[j].voice];
                float level = v.level;
                for (std::size_t k = 0; k < n; ++k) {
                    // Each frame closes the fraction smooth of the remaining gap to the target.
                    level = (v.level_target - level) * smooth + level;
                    ramp[jobs[j].offset + k] = level;
                }
                v.level = level;
            }
        }
        first = end;
    }
    // Within 0.01% of the target the level is set to it, so later blocks need no job.
    for (const LandingJob& job : jobs) {
        Voice& v = voices[job.voice];
        if (v.level_target * 0.0001f > std::fabs(v.level - v.level_target)) v.level = v.level_target;
    }
}

void apply_level(const Voice& v, const LandingJob* job, std::span<const float> ramp, const Channels& ch) {
    if (job != nullptr) {
        const float* g = ramp.data() + job->offset;
        scale_channels(v, ch, [g](std::size_t k) { return g[k]; });
    } else if (v.level != 1.0f) {
        const float g = v.level;
        scale_channels(v, ch, [g](std::size_t) { return g; });
    }
}

void detect_release(Voice& v, double d, float g0, float floor) {
    // A non-positive or NaN floor turns detection off, and a release already headed to zero is
    // left alone.
    if (!(floor > 0.0f) || v.release_target == 0.0f) return;
    // Summed from -0, so a voice without oscillators measures -0.
    double sum = -0.0;
    for (const Osc& o : v.oscs) sum += norm(o.state);
    const auto a = static_cast<float>(std::sqrt(sum));
    const float level = g0 * a;
    v.peak = num::max(v.peak, level);
    // Only a damper at least 99.9% engaged can end the voice, once its level falls below floor
    // times its peak.
    if (d >= 0.999 && v.peak * floor > level) v.release_target = 0.0f;
}

void apply_release(Voice& v, float smooth, const Channels& ch, std::span<float> scratch) {
    // The release glides like the level, with per-frame gains in scratch, which must hold
    // ch.size() frames.
    if (v.release != v.release_target) {
        float r = v.release;
        for (std::size_t k = 0; k < ch.size(); ++k) {
            r = (v.release_target - r) * smooth + r;
            scratch[k] = r;
        }
        v.release = r;
        const float* g = scratch.data();
        scale_channels(v, ch, [g](std::size_t k) { return g[k]; });
    } else if (v.release != 1.0f) {
        const float g = v.release;
        scale_channels(v, ch, [g](std::size_t) { return g; });
    }
    if (std::fabs(v.release - v.release_target) < 0.0001f) {
        v.release = v.release_target;
        // The partials are gone; noise, residual and knock may still play.
        if (v.release_target == 0.0f) {
            v.oscs.clear();
            v.wash_ids.clear();
        }
    }
}

bool sounding(const Voice& v) {
    // A voice past max_age is silent whatever it still holds.
    if (v.age >= v.max_age) return false;
    return !v.oscs.empty() || (v.noise && v.age < v.noise->length) || v.age < v.knock_len ||
           v.age < v.residual.size();
}

void retire(std::vector<Voice>& voices) {
    std::erase_if(voices, [](const Voice& v) { return !sounding(v); });
}

}  // namespace corvalune::stream::synth
