/*
 * Reads two per-key tables of a held note's slow ring from JSON and answers lookups into them.
 * RingTable::sigma and after_db both use layers_at to find the velocity layers around a velocity
 * and blend between them. sigma also turns the blended dB/s slope into a positive rate in nepers
 * per second, while after_db returns a dB offset. RingTone::at returns a per-partial dB offset
 * capped at 0. Each table is loaded once, on the first call of its accessor, through tables::load
 * from an embedded copy.
 */
#include "engine/params/ring.hpp"

#include <array>

#include "engine/params/tables.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune {

namespace {

using tables::Json;

// The keys run from MIDI 21 to 108, and row 0 is key 21.
constexpr std::size_t kKeys = 88;
// dB per neper: 20 / ln 10.
constexpr double kDbPerNeper = 8.685889638065035;

constexpr std::array<std::string_view, 3> kRingNames{"velocities", "late", "after"};
constexpr tables::Shape kRingShape{kRingNames};
constexpr std::array<std::string_view, 1> kToneNames{"partials"};
constexpr tables::Shape kToneShape{kToneNames};

// late is read three levels deep (key, layer, partial), and a null marks an unmeasured slope.
// after stays empty when the field is absent.
RingTable read_ring(const Json& json) {
    const tables::Fields f(json, kRingNames);
    RingTable r;
    r.velocities = tables::numbers(f.required("velocities"));
    r.late = tables::each(f.required("late"), [](const Json& key) {
        return tables::each(key, [](const Json& layer) { return tables::each(layer, tables::number_or_null); });
    });
    if (const Json* after = f.optional("after")) r.after = tables::each(*after, tables::numbers);
    if (r.late.size() != kKeys || r.velocities.empty())
        throw tables::SchemaError("ring table: 88 keys and at least one velocity expected");
    return r;
}

RingTone read_tone(const Json& json) {
    const tables::Fields f(json, kToneNames);
    RingTone t;
    t.partials = tables::each(f.required("partials"), tables::numbers);
    if (t.partials.size() != kKeys) throw tables::SchemaError("ring tone table: 88 keys expected");
    return t;
}

// The two velocity layers around a velocity and the weight of the upper one;
// a single layer at the ends.
struct Layers {
    std::size_t lower = 0;
    std::size_t upper = 0;
    bool single = true;
    double weight = 0;
};

// A velocity below all layers holds layer 0, and one past them holds the last layer. Otherwise
// weight is the upper layer's share: with layers 40 and 80, velocity 50 gives weight 0.25.
Layers layers_at(const std::vector<double>& velocities, double velocity) {
    const std::size_t count = velocities.size();
    const std::size_t m = tables::position(velocities, velocity);
    Layers l;
    if (m == 0) {
        l.lower = l.upper = 0;
    } else if (m == count) {
        l.lower = l.upper = count - 1;
    } else {
        l.lower = m - 1;
        l.upper = m;
        l.single = false;
        l.weight = (velocity - velocities[m - 1]) / (velocities[m] - velocities[m - 1]);
    }
    return l;
}

Result<RingTable> parse_ring(std::string_view text) { return RingTable::parse(text); }
Result<RingTone> parse_tone(std::string_view text) { return RingTone::parse(text); }

}  // namespace

Result<RingTable> RingTable::parse(std::string_view text) { return tables::parse<RingTable>(text, kRingShape, read_ring); }

// n counts from 1, so partial n is stored at n - 1. Out-of-range keys and n = 0 give nullopt.
std::optional<double> RingTable::sigma(std::uint8_t key, double velocity, std::size_t n) const {
    if (key < 21 || key > 108 || n == 0) return std::nullopt;
    const auto& row = late[key - 21];
    const auto entry = [&](std::size_t layer) -> std::optional<double> {
        if (layer >= row.size() || n - 1 >= row[layer].size()) return std::nullopt;
        return row[layer][n - 1];
    };
    const Layers l = layers_at(velocities, velocity);
    std::optional<double> value;
    if (l.single) {
        value = entry(l.lower);
    } else {
        const auto lo = entry(l.lower);
        const auto hi = entry(l.upper);
        if (lo && hi)
            value = *lo + (*hi - *lo) * l.weight;
        else
            value = lo ? lo : hi;
    }
    if (!value) return std::nullopt;
    // The slope is kept at -0.01 dB/s or steeper, so the rate stays positive. Dividing by -8.6859
    // turns dB/s into nepers per second: -8.6859 dB/s gives 1 Np/s.
    return num::min(*value, -0.01) / -kDbPerNeper;
}

double RingTable::after_db(std::uint8_t key, double velocity) const {
    // Keys past the end of after, including every key when after is empty, give 0 dB.
    if (key < 21 || static_cast<std::size_t>(key - 21) >= after.size()) return 0.0;
    const auto& row = after[key - 21];
    const Layers l = layers_at(velocities, velocity);
    const auto value = [&](std::size_t i) -> std::optional<double> {
        if (i >= row.size()) return std::nullopt;
        return row[i];
    };
    if (l.single) return value(l.lower).value_or(0.0);
    const auto lo = value(l.lower);
    const auto hi = value(l.upper);
    if (lo && hi) return *lo + (*hi - *lo) * l.weight;
    // When either neighbouring layer is missing, the lower layer's value is returned, or 0 when
    // the lower is the one missing.
    return lo.value_or(0.0);
}

const RingTable* RingTable::grands() {
    static const RingTable* const table =
        tables::load<RingTable>("CORVALUNE_RING", tables::Embedded::ring, parse_ring);
    return table;
}

Result<RingTone> RingTone::parse(std::string_view text) { return tables::parse<RingTone>(text, kToneShape, read_tone); }

double RingTone::at(std::uint8_t key, std::size_t j) const {
    if (key < 21 || key > 108) return 0.0;
    const auto& row = partials[key - 21];
    if (j >= row.size()) return 0.0;
    // Values above 0 dB are clamped to 0.
    return num::min(row[j], 0.0);
}

const RingTone* RingTone::table() {
    static const RingTone* const slot =
        tables::load<RingTone>("CORVALUNE_RING_TONE", tables::Embedded::ring_tone, parse_tone);
    return slot;
}

}  // namespace corvalune
