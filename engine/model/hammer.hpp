#pragma once
// The felt-hammer strike: a point-mass hammer with a nonlinear felt (force a
// power of its compression) against a bank of independent damped string
// modes, stepped four times per output sample until the hammer has left. The
// result is every mode's free vibration afterwards, as its share of the
// string's force on the bridge.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvalune::hammer {

struct StrikeInput {
    std::vector<double> mode_freqs;  // Hz; mode k has number k + 1
    std::vector<double> mode_rates;  // 1/s; modes past the end decay at 1.0
    double fundamental = 0.0;        // Hz
    std::size_t key = 0;             // key index 0..87
    double strike_point = 0.12;      // fraction of the string length
    std::size_t strings_struck = 1;  // 0 counts as 1
    double velocity = 0.0;           // m/s at first touch
    double stiffness_scale = 1.0;
    double exponent_offset = 0.0;
    double mass_scale = 1.0;
};

struct StrikeResult {
    std::vector<double> amplitudes;
    std::vector<double> phases;  // radians, [0, 2pi)
    double contact_time = 0.0;   // seconds the felt was pressed in
    std::uint64_t contacts = 0;  // separate contacts (more than 1 when it bounces)
};

StrikeResult strike(const StrikeInput& input, double sample_rate);

// The per-mode constants and state of one strike, one entry per mode.
struct ModeBank {
    std::vector<double> decay;   // exp(-sigma dt)
    std::vector<double> cosine;  // cos(wd dt)
    std::vector<double> sine;    // sin(wd dt)
    std::vector<double> wd;      // damped angular frequency
    std::vector<double> sigma;   // decay rate
    std::vector<double> shape;   // mode shape at the strike point, felt-averaged
    std::vector<double> stiff;   // sigma^2 + wd^2
    std::vector<double> x;       // displacement
    std::vector<double> v;       // velocity
};

// Advances every mode by one time step under the force held over the step
// (modal mass `mass`). The AVX2 form runs four modes at a time with the same
// operations in the same order and no fused multiply-add, so both give the
// same bits; `modes_step` picks one at run time.
void modes_step_plain(ModeBank& bank, double force, double mass);
void modes_step_avx2(ModeBank& bank, double force, double mass);
void modes_step(ModeBank& bank, double force, double mass);

}  // namespace corvalune::hammer
