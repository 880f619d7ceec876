/*
 * Parses regulation tables, reads a dB correction at any key and velocity, and builds an evened
 * copy of the strike table. parse rejects any table that is not 88 rows of one value per velocity,
 * the shape that db_at and evened index without checks. Each accessor holds its table in a
 * function-local static, so it is loaded or derived once, and strike_evened is computed from
 * strike.
 */
#include "engine/params/regulate.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "engine/params/tables.hpp"

namespace corvalune {

namespace {

constexpr std::size_t kKeys = 88;

constexpr std::array<std::string_view, 2> kNames{"velocities", "db"};
constexpr tables::Shape kShape{kNames};

Regulation read(const tables::Json& json) {
    const tables::Fields f(json, kNames);
    Regulation r;
    r.velocities = tables::numbers(f.required("velocities"));
    r.db = tables::each(f.required("db"), tables::numbers);
    return r;
}

// The total order of doubles: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
bool total_less(double a, double b) {
    auto key = [](double x) {
        auto bits = std::bit_cast<std::int64_t>(x);
        return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    };
    return key(a) < key(b);
}

Result<Regulation> parse_table(std::string_view text) { return Regulation::parse(text); }

}  // namespace

Result<Regulation> Regulation::parse(std::string_view text) {
    Result<Regulation> r = tables::parse<Regulation>(text, kShape, read);
    if (!r) return r;
    // Velocities must not be empty because db_at takes velocities.size() - 1.
    bool shaped = !r->velocities.empty() && r->db.size() == kKeys;
    for (const auto& row : r->db) shaped = shaped && row.size() == r->velocities.size();
    if (!shaped) return Error{"regulation table: 88 keys of one value per velocity expected"};
    return r;
}

double Regulation::db_at(std::uint8_t key, double velocity) const {
    // Keys 21..108 map to rows 0..87 and outside keys are clamped, so key 10 reads row 0 and key
    // 120 row 87.
    const std::size_t row = std::clamp<std::size_t>(key, 21, 108) - 21;
    const std::size_t last = velocities.size() - 1;
    const std::size_t p = tables::position(velocities, velocity);
    std::size_t c = 0;
    double t = 0;
    // c is the lower column and t the fraction toward the next; velocities 40 and 80 with velocity
    // 60 give c = 0, t = 0.5. Outside the range t stays 0 and the outer column is held.
    if (p == 0) {
        c = 0;
    } else if (p == velocities.size()) {
        c = last;
    } else {
        c = p - 1;
        t = (velocity - velocities[c]) / (velocities[c + 1] - velocities[c]);
    }
    const auto& values = db[row];
    // min keeps the index valid when c is the last column, where t is 0.
    return (1.0 - t) * values[c] + t * values[std::min(c + 1, last)];
}

Regulation Regulation::evened() const {
    const std::size_t columns = velocities.size();
    // Medians go to a separate buffer so the mean pass reads only medians, never rows it has
    // already averaged.
    std::vector<std::vector<double>> median(kKeys, std::vector<double>(columns));
    std::vector<double> window;
    for (std::size_t n = 0; n < kKeys; ++n) {
        // The seven-key window is clipped at the ends: key 0 sees keys 0..3, and its median is
        // window[2], the upper of the two middle values.
        const std::size_t first = n >= 3 ? n - 3 : 0;
        const std::size_t last = std::min(n + 3, kKeys - 1);
        for (std::size_t k = 0; k < columns; ++k) {
            window.clear();
            for (std::size_t m = first; m <= last; ++m) window.push_back(db[m][k]);
            std::sort(window.begin(), window.end(), total_less);
            median[n][k] = window[window.size() / 2];
        }
    }
    Regulation out;
    out.velocities = velocities;
    out.db.assign(kKeys, std::vector<double>(columns));
    for (std::size_t n = 0; n < kKeys; ++n) {
        // Edge rows stand in for their missing neighbour, so row 0 becomes (2 * median[0] +
        // median[1]) / 3.
        const auto& below = median[n > 0 ? n - 1 : 0];
        const auto& above = median[std::min(n + 1, kKeys - 1)];
        for (std::size_t k = 0; k < columns; ++k) out.db[n][k] = (below[k] + median[n][k] + above[k]) / 3.0;
    }
    return out;
}

const Regulation* Regulation::strike() {
    static const Regulation* const table =
        tables::load<Regulation>("CORVALUNE_STRIKE", tables::Embedded::strike, parse_table);
    return table;
}

const Regulation* Regulation::strike_evened() {
    // Derived from the strike table once, on the first call.
    static const Regulation* const table =
        tables::derive(strike(), [](const Regulation& r) { return r.evened(); });
    return table;
}

const Regulation* Regulation::built_in() {
    static const Regulation* const table =
        tables::load<Regulation>("CORVALUNE_REGULATION", tables::Embedded::regulation, parse_table);
    return table;
}

const Regulation* Regulation::top_level() {
    static const Regulation* const table =
        tables::load<Regulation>("CORVALUNE_TOP_LEVEL", tables::Embedded::top_level, parse_table);
    return table;
}

}  // namespace corvalune
