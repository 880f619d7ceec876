// A note built with the measured tables present must follow the recording the
// way the knobs say: its partial balance shaped like the measured levels, its
// attack residual present from the tenor up. Built with no tables it is the
// rule-only note.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/model/model.hpp"
#include "engine/model/notes.hpp"
#include "engine/params/voicing.hpp"
#include "engine/util/dmath.hpp"

using namespace corvalune;

namespace {

// Level in dB of the energy of every partial within 1.5 % of freq.
double level_near(const NoteSpec& note, double freq) {
    double energy = 0;
    for (const auto& p : note.partials) {
        if (std::fabs(p.freq - freq) < 0.015 * freq) energy += p.amp * p.amp;
    }
    return 10 * dm::log10(energy + 1e-300);
}

// Correlation between the note's partial balance (partials 2..8 relative to
// partial 1) and the measured one: how well the shape follows the recording.
double shape_correlation(const NoteSpec& note, const Voicing& table, std::uint8_t key, double velocity) {
    const std::vector<double>* freqs = nullptr;
    for (const auto& [k, data] : table.notes) {
        if (k == key) freqs = &data.freq;
    }
    if (!freqs || freqs->empty()) return -2;
    const auto first = table.partial(key, velocity, 1, (*freqs)[0]);
    if (!first) return -2;
    std::vector<double> measured, heard;
    for (std::size_t n = 2; n <= 8 && n <= freqs->size(); ++n) {
        const auto m = table.partial(key, velocity, n, (*freqs)[n - 1]);
        if (!m) continue;
        measured.push_back(m->amp_db - first->amp_db);
        heard.push_back(level_near(note, (*freqs)[n - 1]) - level_near(note, (*freqs)[0]));
    }
    const double count = static_cast<double>(measured.size());
    if (count < 3) return -2;
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < measured.size(); ++i) {
        mx += measured[i] / count;
        my += heard[i] / count;
    }
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < measured.size(); ++i) {
        sxy += (measured[i] - mx) * (heard[i] - my);
        sxx += (measured[i] - mx) * (measured[i] - mx);
        syy += (heard[i] - my) * (heard[i] - my);
    }
    return sxy / std::sqrt(sxx * syy);
}

// The velocity the tables are read at for a MIDI velocity under the default
// velocity curve (-0.6), as the note builder curves it.
double curved(double v) { return std::round(127.0 * dm::pow(v / 127.0, dm::exp2(0.6))); }

}  // namespace

TEST(MeasuredNote, PartialBalanceFollowsTheRecording) {
    const Voicing* table = Voicing::c5();
    ASSERT_TRUE(table);
    const Model model(Params().resolved(), 48000.0, 7);
    const NoteDetail detail = note_detail(QualityLevel::Final);
    // Measured roots of the table across the middle of the keyboard.
    for (const std::uint8_t key : {48, 60, 72, 79}) {
        const NoteSpec measured = notes::build(model, notes::Tables::process(), key, 70, false, detail, 99);
        const NoteSpec rules = notes::build(model, notes::Tables{}, key, 70, false, detail, 99);
        EXPECT_NE(measured.partials, rules.partials);
        const double with_tables = shape_correlation(measured, *table, key, curved(70));
        const double rules_only = shape_correlation(rules, *table, key, curved(70));
        EXPECT_GT(with_tables, 0.6) << "key " << int(key);
        EXPECT_GT(with_tables, rules_only) << "key " << int(key);
    }
}

TEST(MeasuredNote, AttackResidualComesFromTheTable) {
    const Model model(Params().resolved(), 48000.0, 7);
    const NoteDetail detail = note_detail(QualityLevel::Final);
    for (const std::uint8_t key : {72, 79, 96}) {
        EXPECT_TRUE(notes::build(model, notes::Tables::process(), key, 70, false, detail, 3).residual.has_value())
            << "key " << int(key);
        EXPECT_FALSE(notes::build(model, notes::Tables{}, key, 70, false, detail, 3).residual.has_value())
            << "key " << int(key);
    }
    Params off;
    ASSERT_TRUE(off.set("residual", 0.0).ok());
    const Model dry(off.resolved(), 48000.0, 7);
    EXPECT_FALSE(notes::build(dry, notes::Tables::process(), 72, 70, false, detail, 3).residual.has_value());
}

TEST(MeasuredNote, ToneMatchZeroLeavesTheBalanceToTheRules) {
    Params p;
    ASSERT_TRUE(p.set("tone_match", 0.0).ok());
    const Model rules_model(p.resolved(), 48000.0, 7);
    const Model matched_model(Params().resolved(), 48000.0, 7);
    const NoteDetail detail = note_detail(QualityLevel::Regular);
    const Voicing* table = Voicing::c5();
    ASSERT_TRUE(table);
    for (const std::uint8_t key : {72, 79}) {
        const NoteSpec rules = notes::build(rules_model, notes::Tables::process(), key, 70, false, detail, 5);
        const NoteSpec matched = notes::build(matched_model, notes::Tables::process(), key, 70, false, detail, 5);
        const double v = curved(70);
        EXPECT_GT(shape_correlation(matched, *table, key, v), shape_correlation(rules, *table, key, v))
            << "key " << int(key);
    }
}
