/*
 * Measures each key's early level at the five law velocities on four threads, smooths the rows
 * over neighbouring keys, and turns them into per-note corrections. measure_level_law feeds each
 * key's partials to note_early_level, then smooth_law; law_level reads a smoothed row at any
 * velocity, and law_gain compares it with a note's own level.
 */
#include "engine/stream/level_law.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "engine/model/notes.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/fatal.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::stream {

namespace {
constexpr std::uint64_t kLawSeed = 0x1e7e1;
}

double note_early_level(const BodyResponse& body, const NotePlacement& place, std::size_t key,
                        std::span<const Partial> partials) {
    const std::vector<Weights> weights = mic_weights(place.mics, key, partials, place.keyed);
    const std::vector<float> shares = feed_shares(&body, partials, weights, place.even_body, place.share_ceiling);
    return early_level(body, partials, weights, shares);
}

std::vector<LawRow> measure_level_law(const Model& model, const BodyResponse& body, const NoteDetail& detail,
                                      const std::uint64_t seed, const NotePlacement& place) {
    constexpr std::size_t kWorkers = 4;
    std::array<std::vector<std::pair<std::size_t, LawRow>>, kWorkers> found;
    {
        std::vector<std::jthread> workers;
        for (std::size_t t = 0; t < kWorkers; ++t) {
            workers.emplace_back([&, t] {
                // Worker t takes keys t, t + 4, t + 8 and so on, and writes only found[t], so the
                // workers never write shared state.
                for (std::size_t k = t; k < kKeyCount; k += kWorkers) {
                    LawRow row{};
                    for (std::size_t i = 0; i < kLawVelocities.size(); ++i) {
                        const std::vector<Partial> partials =
                            notes::build_partials(model, notes::Tables::process(), static_cast<std::uint8_t>(21 + k),
                                                  kLawVelocities[i], false, detail, seed ^ kLawSeed);
                        row[i] = note_early_level(body, place, k, partials);
                    }
                    found[t].emplace_back(k, row);
                }
            });
        }
    }
    std::vector<LawRow> raw(kKeyCount);
    for (const auto& list : found)
        for (const auto& [k, row] : list) {
            if (k >= kKeyCount) fatal("level law: key index " + std::to_string(k) + " out of range");
            raw[k] = row;
        }
    return smooth_law(raw);
}

std::vector<LawRow> smooth_law(const std::vector<LawRow>& raw) {
    std::vector<LawRow> law(kKeyCount);
    for (std::size_t k = 0; k < kKeyCount; ++k)
        for (std::size_t s = 0; s < 5; ++s) {
            double sum = 0.0;
            for (int j = -6; j <= 6; ++j) {
                // Indices past either end clamp to the edge row: for k = 0, j = -6 .. 0 all read
                // raw[0], which is counted seven times.
                const auto at = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(k) + j, 0, kKeyCount - 1);
                sum += raw[static_cast<std::size_t>(at)][s];
            }
            law[k][s] = sum / 13.0;
        }
    return law;
}

double law_gain(const double law_db, const double own_db, const double regulation) {
    // Example: a law_db 6 dB above own_db gives a ratio of about 2.0, inside the limit, and
    // regulation 0.5 makes the gain about 1.41.
    return dm::pow(num::clamp(dm::pow(10.0, (law_db - own_db) / 20.0), 0.4, 2.5), regulation);
}

double law_level(const std::vector<LawRow>& law, const std::size_t k, const std::uint8_t v) {
    // Picks the velocity segment: v = 100 gives i = 3, lo 95, hi 120, t = 0.2; v = 5 gives i = 0
    // and t = -0.6, held at -0.5.
    const std::size_t i = v > 94 ? 3 : v > 69 ? 2 : v >= 45 ? 1 : 0;
    const double lo = kLawVelocities[i];
    const double hi = kLawVelocities[i + 1];
    const double t = num::clamp((static_cast<double>(v) - lo) / (hi - lo), -0.5, 1.5);
    return law[k][i] + (law[k][i + 1] - law[k][i]) * t;
}

}  // namespace corvalune::stream
