/*
 * Reads voicing tables of measured notes, each with partial frequencies, per-velocity levels in dB
 * and per-velocity decay records, and answers what a partial sounds like at any key, velocity and
 * frequency. parse_with merges a main text with an optional top text by key text, then turns key
 * texts into numeric keys and sorts by them. partial brackets the key between measured notes and
 * combines amp and decay_at, which bracket the velocity layers, decay_at reading each layer
 * through decay_layer in log frequency. cleaned and evened return repaired copies, and the static
 * accessors cache each table, derived ones built from their base.
 */
#include "engine/params/voicing.hpp"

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

// Notes by their key text: a key written twice keeps the later note, and the
// order is that of the texts ("102" before "21") until the keys are sorted.
using NoteMap = std::map<std::string, NoteData, std::less<>>;

// The result of reading one text, before key texts become numbers; parse_with merges two of these
// by text.
struct Table {
    std::vector<double> velocities;
    NoteMap notes;
};

// What the reader keeps: the table's two members, each note's three, and
// the three of every decay record.
constexpr std::array<std::string_view, 3> kDecayNames{"sigma_after", "prompt_ratio", "after_db"};
constexpr std::array<std::string_view, 3> kNoteNames{"freq", "amp_db", "decay"};
constexpr std::array<std::string_view, 2> kTableNames{"velocities", "notes"};
constexpr tables::Shape kDecayRecord{kDecayNames};
constexpr tables::Shape kDecayLayer{{}, nullptr, &kDecayRecord};
constexpr tables::Shape kDecayLayers{{}, nullptr, &kDecayLayer};
constexpr std::array<tables::Shape, 3> kNoteMembers{tables::Shape{}, tables::Shape{}, kDecayLayers};
constexpr tables::Shape kNote{kNoteNames, kNoteMembers.data()};
constexpr tables::Shape kNotes{{}, nullptr, &kNote};
constexpr std::array<tables::Shape, 2> kTableMembers{tables::Shape{}, kNotes};
constexpr tables::Shape kTableShape{kTableNames, kTableMembers.data()};

Decay read_decay(const Json& value) {
    const tables::Fields f(value, kDecayNames);
    Decay d;
    d.sigma_after = tables::number(f.required("sigma_after"));
    d.prompt_ratio = tables::number(f.required("prompt_ratio"));
    d.after_db = tables::number(f.required("after_db"));
    return d;
}

// Levels and decay records may each be null, and no layer or entry count is checked against freq
// or velocities here, so amp, decay_layer and qualifying bound every index themselves.
NoteData read_note(const Json& value) {
    const tables::Fields f(value, kNoteNames);
    NoteData note;
    note.freq = tables::numbers(f.required("freq"));
    note.amp_db = tables::each(f.required("amp_db"),
                               [](const Json& layer) { return tables::each(layer, tables::number_or_null); });
    note.decay = tables::each(f.required("decay"), [](const Json& layer) {
        return tables::each(layer, [](const Json& record) -> std::optional<Decay> {
            if (record.kind() == Json::Kind::null) return std::nullopt;
            return read_decay(record);
        });
    });
    return note;
}

Table read_table(const Json& value) {
    const tables::Fields f(value, kTableNames);
    Table t;
    t.velocities = tables::numbers(f.required("velocities"));
    const Json& notes = f.required("notes");
    tables::check_object(notes);
    for (const Json& note : notes.items()) t.notes.insert_or_assign(std::string(note.name()), read_note(note));
    return t;
}

Result<Table> parse_table(std::string_view text) { return tables::parse<Table>(text, kTableShape, read_table); }

// Interpolates in the logarithm, so geometric(1, 4, 0.5) = 2; even at t = 0 the value comes back
// through exp and log rather than being lo itself.
double geometric(double lo, double hi, double t) { return dm::exp(dm::log(lo) + t * (dm::log(hi) - dm::log(lo))); }

// after_db linear, the two rates geometric, all with weight t toward hi.
Decay blend(const Decay& lo, const Decay& hi, double t) {
    Decay d;
    // Example: (1, 2, -10) and (4, 8, -20) at t = 0.5 give (2, 4, -15).
    d.after_db = lo.after_db + t * (hi.after_db - lo.after_db);
    d.sigma_after = geometric(lo.sigma_after, hi.sigma_after, t);
    d.prompt_ratio = geometric(lo.prompt_ratio, hi.prompt_ratio, t);
    return d;
}

// The decay record at (note, layer, partial) when present and usable as a
// logarithm.
const Decay* qualifying(const NoteData& note, std::size_t layer, std::size_t j) {
    if (layer >= note.decay.size() || j >= note.decay[layer].size()) return nullptr;
    const auto& record = note.decay[layer][j];
    // Written as !(x > 0) so a NaN rate is rejected along with zero and negative ones.
    if (!record || !(record->sigma_after > 0) || !(record->prompt_ratio > 0)) return nullptr;
    return &*record;
}

}  // namespace

Result<Voicing> Voicing::parse_with(std::string_view main, std::optional<std::string_view> top) {
    Result<Table> table = parse_table(main);
    if (!table) return Error{table.error()};
    Table& t = table.value();
    // Top notes replace main notes only when the key text matches exactly, so "+21" in one text
    // and "21" in the other both survive as separate notes with key 21.
    if (top) {
        Result<Table> upper = parse_table(*top);
        if (!upper) return Error{upper.error()};
        if (upper->velocities != t.velocities)
            return Error{"the two voicing tables have different velocity layers"};
        for (auto& [key, note] : upper->notes) t.notes.insert_or_assign(key, std::move(note));
    }
    Voicing v;
    v.velocities = std::move(t.velocities);
    // Map order is key-text order; texts that parse_key rejects are dropped, and the stable sort
    // keeps text order among equal keys, so "+21" comes before "21".
    for (auto& [text, note] : t.notes) {
        const auto key = tables::parse_key(text);
        if (key) v.notes.emplace_back(*key, std::move(note));
    }
    std::stable_sort(v.notes.begin(), v.notes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Checked after bad keys are dropped, so a table whose every key text is rejected also fails
    // here.
    if (v.velocities.empty() || v.notes.empty()) return Error{"empty voicing table"};
    return v;
}

Voicing Voicing::cleaned() const {
    Voicing v = *this;
    for (auto& [key, note] : v.notes) {
        for (std::size_t i = 0; i < note.amp_db.size(); ++i) {
            for (std::size_t j = 0; j < note.amp_db[i].size(); ++j) {
                auto& level = note.amp_db[i][j];
                // Only levels strictly below -300 dB are removed; null levels are skipped, and so
                // is NaN, since !(NaN < -300) holds. The decay record at the same layer and
                // partial goes too, when one exists.
                if (!level || !(*level < -300.0)) continue;
                level.reset();
                if (i < note.decay.size() && j < note.decay[i].size()) note.decay[i][j].reset();
            }
        }
    }
    return v;
}

Voicing Voicing::evened() const {
    Voicing v = *this;
    for (std::size_t p = 0; p < v.notes.size(); ++p) {
        // Only keys above 80 are smoothed, but their list neighbours are averaged in whatever
        // their keys, including one at 80 or below.
        if (v.notes[p].first <= 80) continue;
        NoteData& out = v.notes[p].second;
        // Values are read from the unmodified source, never from v, so a note smoothed earlier in
        // this loop does not pass its smoothed values on to the next one.
        const NoteData& source = notes[p].second;
        for (std::size_t i = 0; i < out.decay.size(); ++i) {
            for (std::size_t j = 0; j < out.decay[i].size(); ++j) {
                // A record that does not qualify is left as it is; neighbours that do not qualify
                // are left out of the average.
                const Decay* self = qualifying(source, i, j);
                if (!self) continue;
                double s = 0, q = 0, d = 0, w = 0;
                const auto add = [&](const Decay& r, double weight) {
                    s += weight * dm::log(r.sigma_after);
                    // Averaging log(prompt_ratio * sigma_after) and then subtracting the mean log
                    // sigma makes the result the geometric mean of the products divided by the
                    // geometric mean of sigma.
                    q += weight * dm::log(r.prompt_ratio * r.sigma_after);
                    d += weight * r.after_db;
                    w += weight;
                };
                // Weights are 0.5 for the note and 0.25 per qualifying neighbour, divided by w: an
                // end entry with one neighbour uses 0.5/0.75 and 0.25/0.75, and a note with no
                // qualifying neighbour keeps its own values.
                add(*self, 0.5);
                if (p > 0)
                    if (const Decay* r = qualifying(notes[p - 1].second, i, j)) add(*r, 0.25);
                if (p + 1 < notes.size())
                    if (const Decay* r = qualifying(notes[p + 1].second, i, j)) add(*r, 0.25);
                // The source record qualified and v is a copy of the source, so a record exists at
                // this place.
                Decay& target = *out.decay[i][j];
                target.sigma_after = dm::exp(s / w);
                target.prompt_ratio = num::max(dm::exp(q / w - s / w), 1.0);
                target.after_db = num::min(d / w, 0.0);
            }
        }
    }
    return v;
}

std::optional<double> Voicing::amp(std::span<const std::vector<std::optional<double>>> layers,
                                   std::span<const double> velocities, double velocity, std::size_t n) {
    // n counts partials from 1; a layer or partial outside the lists reads as missing.
    const auto value = [&](std::size_t i) -> std::optional<double> {
        if (n == 0 || i >= layers.size() || n - 1 >= layers[i].size()) return std::nullopt;
        return layers[i][n - 1];
    };
    // p counts the layers at or below velocity: 0 for a velocity below the first, for NaN or for
    // an empty list, and then layer 0 is read exactly. On a layer, e.g. 61 in [35, 61, 91, 124], p
    // = 2 and t = 0 toward 91.
    const std::size_t p = tables::position(velocities, velocity);
    if (p == 0) return value(0);
    if (p == velocities.size()) return value(velocities.size() - 1);
    const double t = (velocity - velocities[p - 1]) / (velocities[p] - velocities[p - 1]);
    const auto lo = value(p - 1);
    const auto hi = value(p);
    if (lo && hi) return *lo + t * (*hi - *lo);
    // With one side null the present value drops by 30 dB over the whole interval toward the
    // missing side: midway between a present -6 and a null, -6 - 15 = -21.
    if (lo) return *lo - 30.0 * t;
    if (hi) return *hi - 30.0 * (1.0 - t);
    return std::nullopt;
}

std::optional<Decay> Voicing::decay_layer(const NoteData& note, std::size_t layer, double freq) {
    if (layer >= note.decay.size()) return std::nullopt;
    const auto& records = note.decay[layer];
    // Records past the end of freq are ignored, as they have no frequency to sit at.
    const std::size_t count = std::min(records.size(), note.freq.size());
    std::vector<std::pair<double, const Decay*>> present;
    present.reserve(count);
    for (std::size_t j = 0; j < count; ++j)
        if (records[j]) present.emplace_back(note.freq[j], &*records[j]);
    if (present.empty()) return std::nullopt;
    const std::size_t p =
        tables::position(present.size(), [&](std::size_t i) { return freq >= present[i].first; });
    if (p == 0) return *present.front().second;
    if (p == present.size()) return *present.back().second;
    const auto& [f_lo, lo] = present[p - 1];
    const auto& [f_hi, hi] = present[p];
    // Fraction in log frequency: 200 Hz between records at 100 and 400 gives l = 0.5. The divisor
    // is floored at 1e-9 so two present records at the same frequency do not divide by zero.
    const double l = (dm::log(freq) - dm::log(f_lo)) / num::max(dm::log(f_hi) - dm::log(f_lo), 1e-9);
    return blend(*lo, *hi, l);
}

std::optional<Decay> Voicing::decay_at(const NoteData& note, std::span<const double> velocities, double velocity,
                                       double freq) {
    const std::size_t p = tables::position(velocities, velocity);
    if (p == 0) return decay_layer(note, 0, freq);
    if (p == velocities.size()) return decay_layer(note, velocities.size() - 1, freq);
    const auto lo = decay_layer(note, p - 1, freq);
    const auto hi = decay_layer(note, p, freq);
    // Unlike amp, a layer with no record yields the other layer unchanged, with no drop and no
    // weighting by t.
    if (!lo) return hi;
    if (!hi) return lo;
    // Example: velocity 48 between layers 35 and 61 gives t = 0.5, so sigma_after 1 and 2 blend to
    // the square root of 2.
    const double t = (velocity - velocities[p - 1]) / (velocities[p] - velocities[p - 1]);
    return blend(*lo, *hi, t);
}

std::optional<Measured> Voicing::partial(std::uint8_t key, double velocity, std::size_t n, double freq) const {
    // p counts the notes whose key is at or below key; in the middle case notes[lo] has a key at
    // most key and notes[hi] a larger one, so the divisor of t is positive even when two notes
    // share a key.
    const std::size_t p = tables::position(notes.size(), [&](std::size_t i) { return key >= notes[i].first; });
    std::size_t lo = 0, hi = 0;
    double t = 0;
    if (p == 0) {
        lo = hi = 0;
    } else if (p == notes.size()) {
        lo = hi = notes.size() - 1;
    } else {
        lo = p - 1;
        hi = p;
        // Key 30 between measured keys 27 and 33 gives t = 0.5.
        t = static_cast<double>(key - notes[lo].first) / static_cast<double>(notes[hi].first - notes[lo].first);
    }
    const NoteData& a_note = notes[lo].second;
    const NoteData& b_note = notes[hi].second;

    const auto a = amp(a_note.amp_db, velocities, velocity, n);
    const auto b = amp(b_note.amp_db, velocities, velocity, n);
    double level = 0;
    // Where only one neighbour has the partial, its level stands alone, unscaled by t; decays are
    // chosen separately, so they may still blend both keys.
    if (a && b)
        level = *a + t * (*b - *a);
    else if (a || b)
        level = a ? *a : *b;
    else
        return std::nullopt;

    const auto da = decay_at(a_note, velocities, velocity, freq);
    const auto db = decay_at(b_note, velocities, velocity, freq);
    Decay d;
    if (da && db)
        d = blend(*da, *db, t);
    else if (da || db)
        d = da ? *da : *db;
    else
        return std::nullopt;
    return Measured{level, d.sigma_after, d.prompt_ratio, d.after_db};
}

namespace {

// One-argument adapter so tables::load can call parse_with without a top text.
Result<Voicing> parse_main(std::string_view text) { return Voicing::parse_with(text, std::nullopt); }

}  // namespace

const Voicing* Voicing::c5() {
    static const Voicing* const table = tables::load<Voicing>("CORVALUNE_VOICING", tables::Embedded::voicing, parse_main);
    return table;
}

const Voicing* Voicing::c5_top() {
    // Skips tables::load because two texts are needed: each of the main and the top text comes
    // from its override when one is given and from the embedded table otherwise, and any parse
    // failure gives nullptr.
    static const Voicing* const table = [] {
        tables::count_load();
        const auto main = tables::override_text("CORVALUNE_VOICING");
        const auto top = tables::override_text("CORVALUNE_VOICING_TOP");
        Result<Voicing> v =
            parse_with(main ? std::string_view(*main) : tables::embedded(tables::Embedded::voicing),
                       top ? std::string_view(*top) : tables::embedded(tables::Embedded::voicing_top));
        return v ? new Voicing(std::move(v).value()) : nullptr;
    }();
    return table;
}

const Voicing* Voicing::every_key() {
    static const Voicing* const table =
        tables::load<Voicing>("CORVALUNE_VOICING_EVERY", tables::Embedded::voicing_every, parse_main);
    return table;
}

const Voicing* Voicing::c5_clean() {
    // Each derived table is computed once, from its base table, on its first call.
    static const Voicing* const table = tables::derive(c5(), [](const Voicing& v) { return v.cleaned(); });
    return table;
}

const Voicing* Voicing::c5_evened() {
    static const Voicing* const table = tables::derive(c5(), [](const Voicing& v) { return v.evened(); });
    return table;
}

const Voicing* Voicing::c5_top_clean() {
    static const Voicing* const table = tables::derive(c5_top(), [](const Voicing& v) { return v.cleaned(); });
    return table;
}

const Voicing* Voicing::c5_top_evened() {
    static const Voicing* const table = tables::derive(c5_top(), [](const Voicing& v) { return v.evened(); });
    return table;
}

const Voicing* Voicing::c5_clean_evened() {
    // Cleaning runs first, so the decay records it removes are null and are skipped by qualifying
    // when evened averages neighbours.
    static const Voicing* const table = tables::derive(c5_clean(), [](const Voicing& v) { return v.evened(); });
    return table;
}

const Voicing* Voicing::c5_top_clean_evened() {
    static const Voicing* const table =
        tables::derive(c5_top_clean(), [](const Voicing& v) { return v.evened(); });
    return table;
}

}  // namespace corvalune
