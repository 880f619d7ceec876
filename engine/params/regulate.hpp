#pragma once
// Regulation tables: per-key corrections in dB, one row per key of the 88-key
// keyboard and one column per velocity layer (the strike strength above the
// ring, the fitted key-level correction and the treble level), and the strike
// table evened across the keys so a key follows its register.
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"

namespace corvalune {

struct Regulation {
    std::vector<double> velocities;      // never empty
    std::vector<std::vector<double>> db;  // 88 rows (keys 21..108), each as long as velocities

    bool operator==(const Regulation&) const = default;

    static Result<Regulation> parse(std::string_view text);

    // The level at a key (clamped to 21..108) and velocity, linear between the
    // velocity columns and held beyond the outer ones.
    double db_at(std::uint8_t key, double velocity) const;

    // Running median over seven keys, then a three-key mean.
    Regulation evened() const;

    // The process-wide tables: nullptr when absent.
    static const Regulation* strike();
    static const Regulation* strike_evened();
    static const Regulation* built_in();
    static const Regulation* top_level();
};

}  // namespace corvalune
