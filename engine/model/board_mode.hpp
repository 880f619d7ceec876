#pragma once
// One designed soundboard mode of the instrument: the body response builder
// turns each into a decaying sinusoid.
namespace corvalune {

struct BoardMode {
    double freq = 0;   // Hz
    double t60 = 0;    // ring time, seconds
    double level = 0;  // linear
    bool operator==(const BoardMode&) const = default;
};

}  // namespace corvalune
