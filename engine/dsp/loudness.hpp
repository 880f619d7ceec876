#pragma once
// Loudness and peaks of stereo renders (ITU-R BS.1770 K-weighting and gating,
// true peak by 4x oversampling), the look-ahead peak limiter, and the levelling
// that brings a finished render to a loudness target under a true-peak
// ceiling.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvalune::loudness {

// yL² + yR² of the K-weighted channels, per sample over the shorter length.
std::vector<double> k_weighted_power(std::span<const double> left, std::span<const double> right, double rate);

// The absolute gate of the integrated loudness, LUFS: blocks at or under it
// count as silence, so no loudness under it can be measured or reached.
inline constexpr double kAbsoluteGate = -70.0;

// Gated integrated loudness in LUFS; minus infinity when shorter than 400 ms,
// silent or not finite.
double integrated(std::span<const float> left, std::span<const float> right, double rate);

// True peak in dB relative to full scale; minus infinity when the peak is 0.
double true_peak_db(std::span<const float> left, std::span<const float> right);

// Stereo look-ahead peak limiter: 5 ms of delay, an envelope that drops at
// once and holds for the look-ahead, a moving average of the applied gains
// over the look-ahead, and an exponential release of 0.2 s. An optional slow
// "ride" (the live player's) lets a long reduction recover gradually.
class Limiter {
public:
    // A plain limiter: no ride.
    static Limiter with_ceiling(double rate, float ceiling);
    // A limiter with the ride on: smoothing per frame (> 0) and climb in dB per
    // frame.
    static Limiter with_ride(double rate, float ceiling, float ride_smoothing, float ride_climb);
    // The live player's limiter: a ceiling of 0.891 (about -1 dBFS) with the
    // ride smoothing over 0.25 s and climbing back at 5 dB per second, so a
    // long loud passage is not followed by a sudden jump in level.
    static Limiter live(double rate);

    // Limits left and right in place (right holds at least left.size()
    // frames), ramping the input gain linearly from start_gain to end_gain.
    // Output lags input by lookahead() frames. Returns the smallest applied
    // gain (1 for an empty buffer).
    float process(std::span<float> left, std::span<float> right, float start_gain, float end_gain);

    std::size_t lookahead() const { return gains_.size(); }

private:
    Limiter(double rate, float ceiling, float ride_smoothing, float ride_climb);

    struct Frame {
        float left = 0.0f, right = 0.0f;
    };
    std::vector<Frame> delay_;
    std::vector<float> gains_;
    double gain_sum_;
    std::size_t position_ = 0;
    std::size_t hold_ = 0;
    float ceiling_;
    float envelope_ = 1.0f;
    float release_;
    float ride_ = 0.0f;
    float ride_smoothing_;
    float ride_climb_;
};

// What levelling did to a render.
struct Levelled {
    double in = 0;             // integrated loudness of the input, LUFS
    double out = 0;            // integrated loudness of the result, LUFS
    double peak = 0;           // true peak of the result, dBTP
    double gain = 0;           // gain applied before the limiter, dB
    double deepest = 0;        // deepest limiter reduction, dB (positive)
    double limited_share = 0;  // share of 256-frame chunks the limiter worked in
    bool at_limit = false;     // the target needed more than the limiting depth

    // The one-line report, e.g. "-14.0 LUFS, true peak -1.0 dB (+3.3 dB from
    // -17.3 LUFS; no limiting)".
    std::string says() const;
};

// Brings left and right to the target loudness with the true peak at or under
// the ceiling (dBTP), limiting by at most depth dB. Absent, with the buffers
// untouched, when the input has no finite loudness.
std::optional<Levelled> level_to_at_most(std::vector<float>& left, std::vector<float>& right, double rate,
                                         double target, double ceiling, double depth);

// level_to_at_most with a limiting depth of 12 dB.
std::optional<Levelled> level_to(std::vector<float>& left, std::vector<float>& right, double rate, double target,
                                 double ceiling);

// Fades the end of a render that still sounds: when any sample of the last
// 0.1 s of either side reaches 1e-4, the last `seconds` (the whole render
// when shorter) fall along a raised cosine to 0. True when it faded.
bool fade_out_if_sounding(std::span<float> left, std::span<float> right, double rate, double seconds);

}  // namespace corvalune::loudness
