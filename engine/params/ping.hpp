#pragma once
// The strike ping table: right after the hammer the high partials of a grand
// ring briefly as a pitched ping; per measured key and velocity layer, the
// level and ring time of that ping in a few frequency bands.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/util/result.hpp"

namespace corvalune {

struct Ping {
    // A measured band: level in dB and ring time T60 in seconds.
    struct Entry {
        double level_db = 0;
        double t60 = 0;
        bool operator==(const Entry&) const = default;
    };
    // layers[velocity layer][band]
    using Layers = std::vector<std::vector<std::optional<Entry>>>;

    // One band of a look-up: its edges, linear power and ring time (T60, s).
    struct Band {
        std::pair<double, double> band;
        double power = 0;
        double ring_time = 0;
    };

    std::vector<double> velocities;                  // V, ascending
    std::vector<std::pair<double, double>> bands;    // B (low Hz, high Hz)
    std::vector<std::pair<std::uint8_t, Layers>> notes;  // ascending by key; V layers of B entries each

    bool operator==(const Ping&) const = default;

    static Result<Ping> parse(std::string_view text);

    // Bands of the ping at a key and velocity, in band order; bands without
    // any measured entry around the key and velocity are left out.
    std::vector<Band> at(std::uint8_t key, double velocity) const;

    // The process-wide table: nullptr when absent.
    static const Ping* c5();
};

}  // namespace corvalune
