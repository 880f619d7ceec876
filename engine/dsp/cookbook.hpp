#pragma once
// The Audio EQ Cookbook (RBJ) second-order designs the equaliser, the
// microphone mix and the room responses share, in f64 and normalised by a0.
namespace corvalune::cookbook {

struct Coeffs {
    double b0, b1, b2, a1, a2;
};

// Shelves of slope 1; gain in dB, corner f Hz.
Coeffs low_shelf(double f, double gain_db, double rate);
Coeffs high_shelf(double f, double gain_db, double rate);

// Peaking section of quality q.
Coeffs peak(double f, double q, double gain_db, double rate);

// High-pass of quality q.
Coeffs high_pass(double f, double q, double rate);

}  // namespace corvalune::cookbook
