/*
 * Parses the strike ping table and looks up the ping at a key and velocity by blending the four
 * surrounding measurements. read builds a Ping from parsed JSON, checks that each note has one
 * layer per velocity and one entry per band, then orders the notes by key; at relies on that order
 * and on the checks. c5 loads the table once and returns the same pointer on every later call.
 */
#include "engine/params/ping.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>

#include "engine/params/tables.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune {

namespace {

using tables::Json;

constexpr std::array<std::string_view, 3> kNames{"velocities", "bands", "notes"};
constexpr tables::Shape kShape{kNames};

// Notes arrive keyed by their text; each is turned into a MIDI key and checked against V
// velocities and B bands before it is kept, so at can index any layer and band without bounds
// checks.
Ping read(const Json& json) {
    const tables::Fields f(json, kNames);
    Ping p;
    p.velocities = tables::numbers(f.required("velocities"));
    for (const Json& band : tables::array(f.required("bands"))) {
        const auto edges = tables::fixed_numbers(band, 2);
        p.bands.emplace_back(edges[0], edges[1]);
    }
    auto by_text = tables::layered_notes<Ping::Entry>(f.required("notes"), 2, [](const std::vector<double>& e) {
        return Ping::Entry{e[0], e[1]};
    });
    const std::size_t v = p.velocities.size(), b = p.bands.size();
    for (auto& [text, layers] : by_text) {
        Result<std::uint8_t> key = tables::read_key(text);
        if (!key) throw tables::SchemaError(key.error());
        bool shaped = layers.size() == v;
        for (const auto& layer : layers) shaped = shaped && layer.size() == b;
        if (!shaped)
            throw tables::SchemaError("ping table: key " + text + " does not have " + std::to_string(v) +
                                      " layers of " + std::to_string(b) + " bands");
        p.notes.emplace_back(key.value(), std::move(layers));
    }
    // stable_sort keeps notes with equal keys in their parse order; at assumes ascending keys when
    // it picks the two neighbours of a key.
    std::stable_sort(p.notes.begin(), p.notes.end(), [](const auto& a, const auto& c) { return a.first < c.first; });
    // Rejecting an empty table here keeps at from reading notes[0] or velocities[count - 1] of
    // nothing.
    if (p.notes.empty() || p.velocities.empty()) throw tables::SchemaError("ping table: no notes");
    return p;
}

// Plain function wrapper so the loader can take the parser as a callable.
Result<Ping> parse_table(std::string_view text) { return Ping::parse(text); }

}  // namespace

Result<Ping> Ping::parse(std::string_view text) { return tables::parse<Ping>(text, kShape, read); }

std::vector<Ping::Band> Ping::at(std::uint8_t key, double velocity) const {
    const std::size_t n = tables::position(notes.size(), [&](std::size_t i) { return key >= notes[i].first; });
    std::size_t lower = 0, upper = 0;
    double f = 0;
    // A key below the first note, or at or above the last, takes that note as it is (f stays 0);
    // between two notes f is the fraction of the way up, e.g. notes at 60 and 72 with key 66 give
    // f = 0.5.
    if (n == 0) {
        lower = upper = 0;
    } else if (n == notes.size()) {
        lower = upper = notes.size() - 1;
    } else {
        lower = n - 1;
        upper = n;
        f = static_cast<double>(key - notes[lower].first) / static_cast<double>(notes[upper].first - notes[lower].first);
    }

    const std::size_t count = velocities.size();
    const std::size_t m = tables::position(velocities, velocity);
    std::size_t h = 0;
    double l = 0;
    // Same scheme on velocity: l is the fraction from layer h toward h + 1, and 0 outside the
    // measured range.
    if (m == 0) {
        h = 0;
    } else if (m < count) {
        h = m - 1;
        l = (velocity - velocities[h]) / (velocities[h + 1] - velocities[h]);
    } else {
        h = count - 1;
    }
    // s caps the upper layer at the last one; wherever it is capped, l is 0 and its corners carry
    // no weight.
    const std::size_t s = std::min(h + 1, count - 1);

    // Bilinear weights over (note, layer); the four sum to 1.
    const struct {
        const Layers* note;
        std::size_t layer;
        double weight;
    } corners[4] = {
        {&notes[lower].second, h, (1.0 - f) * (1.0 - l)},
        {&notes[lower].second, s, (1.0 - f) * l},
        {&notes[upper].second, h, f * (1.0 - l)},
        {&notes[upper].second, s, f * l},
    };

    std::vector<Band> out;
    for (std::size_t i = 0; i < bands.size(); ++i) {
        double total = 0, sum = 0;
        for (const auto& c : corners) {
            // Zero-weight corners and unmeasured entries add nothing, and the remaining weights
            // are not rescaled, so a missing corner lowers the power.
            if (!(c.weight > 0)) continue;
            const auto& entry = (*c.note)[c.layer][i];
            if (!entry) continue;
            // Power is the weighted linear power and ring time the power-weighted geometric mean
            // of T60, floored at 1 ms so the log stays finite; two half-weight corners at 0 dB, 1
            // s and -10 dB, 2 s give power 0.55 and ring time 2^(1/11), about 1.07 s.
            const double p = dm::pow(10.0, entry->level_db / 10.0) * c.weight;
            total += p;
            sum += dm::log(num::max(entry->t60, 0.001)) * p;
        }
        // Bands with next to no power are dropped, so the result can hold fewer than B bands.
        if (total > 1e-12) out.push_back(Band{bands[i], total, dm::exp(sum / total)});
    }
    return out;
}

const Ping* Ping::c5() {
    // Function-local static: the load runs on the first call only, with thread-safe
    // initialisation.
    static const Ping* const table = tables::load<Ping>("CORVALUNE_PING", tables::Embedded::ping, parse_table);
    return table;
}

}  // namespace corvalune
