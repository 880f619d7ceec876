#pragma once
// The instrument: everything about the modelled piano that does not depend on
// the key being struck at the moment. Built once per parameter set, sample rate
// and seed, then shared read-only by every thread that builds notes; its only
// mutable part is the strike cache.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/model/board_mode.hpp"
#include "engine/model/note.hpp"
#include "engine/model/strands.hpp"
#include "engine/model/voice.hpp"
#include "engine/params/params.hpp"

namespace corvalune {

// Key indices: MIDI key - 21, 0 = A0 ... 87 = C8.
inline constexpr std::size_t kKeyCount = 88;

struct Soundboard {
    std::vector<BoardMode> modes;  // increasing frequency
    // 1200 points (log2 Hz from 25 Hz to 20 kHz, relative gain about 1).
    std::vector<std::pair<double, double>> response;
};

// The hammer's spectral shape for one key and velocity.
struct HammerShape {
    double cutoff_hz = 0.0;
    double slope = 0.0;
    std::size_t key = 0;
};

struct SustainRates {
    double rate = 0.0;       // undamped amplitude decay, 1/s
    double damp_rate = 0.0;  // extra while the damper rests on the string, 1/s
};

// The strike cache's key: key index, effective velocity, soft pedal, partial
// bound.
struct StrikeKey {
    std::size_t key = 0;
    std::uint8_t velocity = 0;
    bool soft = false;
    std::size_t partials = 0;
    bool operator==(const StrikeKey&) const = default;
};

// A simulated strike as (amplitude, phase) per partial number, shared
// read-only by the cache and every note that uses it.
using StrikeList = std::shared_ptr<const std::vector<std::pair<double, double>>>;

class Model {
public:
    // The caller gives up the parameter set; the instrument keeps its resolved
    // copy.
    Model(Params params, double sample_rate, std::uint64_t seed);
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // The key's fundamental with stretch tuning, Hz.
    double fundamental(std::size_t k) const;
    // B of f_n = n f0 sqrt(1 + B n^2).
    double inharmonicity_of(std::size_t k) const;
    SustainRates sustain_rates(std::size_t k, double f) const;
    // v on the 0..1 scale.
    HammerShape hammer_of(std::size_t k, double v, bool soft, double hardness) const;
    HammerShape hammer(std::size_t k, double v, bool soft) const;
    // Rule amplitude of partial n (>= 1) at f Hz; the key comes from h.
    double excitation(std::size_t n, double f, const HammerShape& h) const;
    double rule_energy(std::size_t k, const HammerShape& h) const;

    // The key's parameter set: its curved copy when curves are in use,
    // otherwise the resolved set.
    const Params& key_set(std::size_t k) const;

    // The strike cache. The lock is held only for a lookup or an insertion,
    // never while a strike is computed: two threads that miss at once both
    // compute, and the later insertion replaces the earlier (they are equal).
    StrikeList strike_lookup(const StrikeKey& key) const;
    void strike_insert(const StrikeKey& key, StrikeList list) const;
    template <class Compute>
    StrikeList strike_cached(const StrikeKey& key, Compute&& compute) const {
        if (StrikeList hit = strike_lookup(key)) return hit;
        StrikeList made = std::make_shared<const std::vector<std::pair<double, double>>>(compute());
        strike_insert(key, made);
        return made;
    }
    std::size_t strike_cache_size() const;

    // Builds one note: MIDI key 21..108, velocity 1..127, the soft pedal at
    // note-on, the quality's detail and the note's seed. Same model, arguments
    // and seed give the same note, bit for bit, on any thread.
    NoteSpec note(std::uint8_t key, std::uint8_t velocity, bool soft, const NoteDetail& detail,
                  std::uint64_t seed) const;

    strands::Strands strands;
    Params params;                  // resolved
    std::vector<Params> key_params;  // 88 curved sets, or empty without curves
    Soundboard soundboard;
    std::vector<std::vector<double>> detunes;  // cents, per key and string
    std::vector<double> key_gains;             // linear, per key
    voice::Voice voice;
    double sample_rate = 0.0;
    std::uint64_t seed = 0;

private:
    struct StrikeHash {
        std::size_t operator()(const StrikeKey& k) const noexcept;
    };
    mutable std::mutex strike_lock_;
    mutable bool strike_broken_ = false;
    mutable std::unordered_map<StrikeKey, StrikeList, StrikeHash> strike_cache_;
};

namespace model {

// The number of unison strings of a key: 1 below index 8, 2 up to 27, then 3.
std::size_t string_count(std::size_t k);

// Stops the program on a key index that cannot come from a MIDI key of 21 or
// more: key index arithmetic is 8-bit, so a key below 21 wraps to a huge index.
void check_key(std::size_t k);

// The time t in [0, 1] at which a unison's coherence first falls to the
// threshold, by bisection.
double unison_share(double a, double b, std::size_t n, double c, double threshold);

// How far the seed's character reaches, 0..2.
double character_share(const Params& set);

// The "seed" knob as the integer the character draws start from.
std::uint64_t character_seed(const Params& set);

// Damper strength of a key from a set's values.
double damper_strength(std::span<const double> values, std::size_t k);

}  // namespace model

}  // namespace corvalune
