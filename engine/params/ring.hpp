#pragma once
// Ring tables: the slow ring of a held note as measured on recorded grands.
// RingTable gives, per key, velocity layer and partial, the late decay slope
// and, per key and velocity, the offset of the level where the slow ring takes
// over; RingTone gives, per key and partial, how far under the fundamental each
// partial rings.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"

namespace corvalune {

struct RingTable {
    std::vector<double> velocities;  // V >= 1, ascending
    // 88 keys from MIDI 21, each a list of layers, each a list of slopes in dB/s
    // (partial 1 first; null where not measured).
    std::vector<std::vector<std::vector<std::optional<double>>>> late;
    // Keys from 21 upward, each one offset in dB per velocity; may be empty.
    std::vector<std::vector<double>> after;

    bool operator==(const RingTable&) const = default;

    static Result<RingTable> parse(std::string_view text);

    // The late decay rate of partial n (from 1) in nepers per second (positive).
    std::optional<double> sigma(std::uint8_t key, double velocity, std::size_t n) const;
    // The take-over offset in dB (0 where the table has none).
    double after_db(std::uint8_t key, double velocity) const;

    // The process-wide table: nullptr when absent.
    static const RingTable* grands();
};

struct RingTone {
    std::vector<std::vector<double>> partials;  // 88 keys from 21, dB per partial

    bool operator==(const RingTone&) const = default;

    static Result<RingTone> parse(std::string_view text);

    // The offset of partial index j (from 0) at a key, never above 0 dB.
    double at(std::uint8_t key, std::size_t j) const;

    // The process-wide table: nullptr when absent.
    static const RingTone* table();
};

}  // namespace corvalune
