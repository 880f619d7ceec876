#pragma once
// The output equaliser: a low shelf, six peaking sections and a high shelf.
// The knob values are what the cascade should measure at eight frequencies,
// not the section gains: the designer iterates the section gains until the
// whole cascade meets them, since neighbouring sections overlap.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace corvalune::eq {

inline constexpr std::size_t kBands = 8;

// Design frequency of each band, Hz (the shelves sit at the geometric mean of
// their band and the next one).
inline constexpr std::array<double, kBands> kDesignHz = {
    88.74119674649424, 125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 5656.85424949238};

// Where each band's gain is measured, Hz: the shelves well inside their
// plateau, the peaks at their centre.
inline constexpr std::array<double, kBands> kMeasureHz = {
    40.0, 125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 12000.0};

// One biquad, coefficients normalised by a0.
struct Section {
    double a1 = 0;
    double a2 = 0;
    double b0 = 1;
    double b1 = 0;
    double b2 = 0;

    // Band 0 is a low shelf, 7 a high shelf, the others peaks of Q 0.9.
    static Section create(std::size_t band, double gain_db, double rate);

    // Magnitude response in dB at f Hz.
    double response_db(double f, double rate) const;
};

class Eq {
public:
    // Reads "eq_63" .. "eq_8k" from a parameter set's value list, clamps each
    // to -12..12 dB and designs the cascade; none when the setting is flat.
    static std::optional<Eq> create(std::span<const double> values, double rate);

    // Designs the cascade that measures targets_db at the eight measurement
    // frequencies; none when every target is within 1e-6 dB of flat.
    static std::optional<Eq> with_gains(const std::array<double, kBands>& targets_db, double rate);

    // Filters both channels in place, each over its own length. A section is
    // skipped for a channel whose state and input are exactly zero.
    void process(std::span<float> left, std::span<float> right);

    std::span<const Section> sections() const { return sections_; }

    // Measured response of the whole cascade at f Hz, dB.
    double response_db(double f, double rate) const;

private:
    struct State {
        double z1 = 0;
        double z2 = 0;
    };
    std::vector<Section> sections_;
    std::vector<std::array<State, 2>> states_;  // per section: left, right
};

// The capped frequency actually used for a band at this rate.
double capped(double f, double rate);

}  // namespace corvalune::eq
