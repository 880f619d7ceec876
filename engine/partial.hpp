#pragma once
// One exponentially decaying sinusoid of a note or of a ringing string:
// amp × e^(-rate t) × sin(2π freq t + phase), with damp_rate added to the rate
// while the key's damper rests on the string.
namespace corvalune {

struct Partial {
    double freq = 0.0;       // Hz
    double amp = 0.0;        // linear, at the start
    double rate = 0.0;       // amplitude decay rate, 1/s
    double damp_rate = 0.0;  // extra rate while damped, 1/s
    double phase = 0.0;      // radians
    bool operator==(const Partial&) const = default;
};

}  // namespace corvalune
