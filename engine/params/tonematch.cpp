/*
 * Reads a tone-match table from JSON, rejects it unless every dimension agrees, and answers
 * lookups by interpolating between the bracketing measured keys and velocity layers. curve yields
 * one correction per ratio point for a key and velocity, and at then reads such a curve at any
 * ratio, linearly in the log of the ratio. level_at blends the optional level grid the same way as
 * curve. c5 and even each load their table once and return the same pointer afterwards.
 */
#include "engine/params/tonematch.hpp"

#include <array>
#include <cmath>

#include "engine/params/tables.hpp"
#include "engine/util/dmath.hpp"

namespace corvalune {

namespace {

constexpr std::array<std::string_view, 5> kNames{"keys", "velocities", "ratios", "db", "level"};
constexpr tables::Shape kShape{kNames};

// Only `level` may be absent; the sizes of what is read are left for consistent to check.
ToneMatch read(const tables::Json& json) {
    const tables::Fields f(json, kNames);
    ToneMatch t;
    t.keys = tables::numbers(f.required("keys"));
    t.velocities = tables::numbers(f.required("velocities"));
    t.ratios = tables::numbers(f.required("ratios"));
    t.db = tables::each(f.required("db"), [](const tables::Json& row) { return tables::each(row, tables::numbers); });
    if (const tables::Json* level = f.optional("level")) t.level = tables::each(*level, tables::numbers);
    return t;
}

// The lookups index db[k][v][i] and level[k][v] directly with bracket positions, so K, V and R
// must all be non-zero and every row exactly that long; an empty level grid passes.
bool consistent(const ToneMatch& t) {
    const std::size_t k = t.keys.size(), v = t.velocities.size(), r = t.ratios.size();
    if (k == 0 || v == 0 || r == 0 || t.db.size() != k) return false;
    for (const auto& row : t.db) {
        if (row.size() != v) return false;
        for (const auto& layer : row)
            if (layer.size() != r) return false;
    }
    if (t.level.empty()) return true;
    if (t.level.size() != k) return false;
    for (const auto& row : t.level)
        if (row.size() != v) return false;
    return true;
}

// Adapter that gives tables::load a plain function for the parser.
Result<ToneMatch> parse_table(std::string_view text) { return ToneMatch::parse(text); }

}  // namespace

Result<ToneMatch> ToneMatch::parse(std::string_view text) {
    Result<ToneMatch> t = tables::parse<ToneMatch>(text, kShape, read);
    if (t && !consistent(t.value())) return Error{"tone match table: empty or inconsistent"};
    return t;
}

std::vector<double> ToneMatch::curve(std::uint8_t key, double velocity) const {
    const tables::Bracket k = tables::bracket(keys, static_cast<double>(key));
    const tables::Bracket v = tables::bracket(velocities, velocity);
    // e weights the upper key and b the upper velocity layer; each key row is blended across its
    // two layers first, then the two rows are blended. With e = 0.25 the lower key contributes
    // 0.75 of the result.
    const double e = k.weight, b = v.weight;
    std::vector<double> out(ratios.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = [&](std::size_t row) { return (1.0 - b) * db[row][v.lower][i] + b * db[row][v.upper][i]; };
        out[i] = (1.0 - e) * c(k.lower) + e * c(k.upper);
    }
    return out;
}

double ToneMatch::at(std::span<const double> values, double x) const {
    // A curve shorter than the ratio list is held at its last value rather
    // than read past its end.
    if (values.empty()) return 0.0;
    const auto value = [&](std::size_t i) { return values[std::min(i, values.size() - 1)]; };
    // The two ends are tested against the first and the last ratio before any
    // search, so a replacement file whose ratios do not ascend still holds its
    // outer values there; only NaN reaches the search and lands at 0.
    if (ratios.empty() || x < ratios.front()) return value(0);
    if (x >= ratios.back()) return values.back();
    const std::size_t n = tables::position(ratios, x);
    if (n == 0) return value(0);
    // Between ratios 2 and 4, x = 3 gives w = ln 1.5 / ln 2 ≈ 0.585 rather than the linear 0.5.
    const double w = dm::log(x / ratios[n - 1]) / dm::log(ratios[n] / ratios[n - 1]);
    return (1.0 - w) * value(n - 1) + w * value(n);
}

double ToneMatch::level_at(std::uint8_t key, double velocity) const {
    if (level.empty()) return 0.0;
    const tables::Bracket k = tables::bracket(keys, static_cast<double>(key));
    const tables::Bracket v = tables::bracket(velocities, velocity);
    const double e = k.weight, b = v.weight;
    const auto& lo = level[k.lower];
    const auto& hi = level[k.upper];
    return (1.0 - e) * ((1.0 - b) * lo[v.lower] + b * lo[v.upper]) + e * ((1.0 - b) * hi[v.lower] + b * hi[v.upper]);
}

const ToneMatch* ToneMatch::c5() {
    // A function-local static is initialised once, on the first call, so the load runs at most
    // once and its result, nullptr included, is reused by every later call.
    static const ToneMatch* const table =
        tables::load<ToneMatch>("CORVALUNE_TONE_MATCH", tables::Embedded::tone_match, parse_table);
    return table;
}

const ToneMatch* ToneMatch::even() {
    static const ToneMatch* const table =
        tables::load<ToneMatch>("CORVALUNE_TONE_EVEN", tables::Embedded::tone_even, parse_table);
    return table;
}

}  // namespace corvalune
