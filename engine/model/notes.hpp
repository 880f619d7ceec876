#pragma once
// Note building: from a key, a velocity and the soft pedal to a NoteSpec.
//
// One note is a strictly ordered computation over one note context. Each stage
// below reads what the earlier ones left in the context and adds its own part;
// every stage is a free function so that it can be run alone on a hand-made
// context. The measured tables come in through a Tables bundle, so a stage can
// be fed fixture tables, or none at all (every stage then falls back to its
// rule).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine/model/model.hpp"
#include "engine/model/note.hpp"
#include "engine/params/ping.hpp"
#include "engine/params/regulate.hpp"
#include "engine/params/residual.hpp"
#include "engine/params/ring.hpp"
#include "engine/params/tonematch.hpp"
#include "engine/params/voicing.hpp"
#include "engine/util/random.hpp"

namespace corvalune::notes {

// Where a stage finds one measured table. Asked only when the stage needs the
// table, so a note that never reads a table never loads it; an empty source
// or a null answer means the table is absent.
template <class T>
using Source = std::function<const T*()>;

template <class T>
const T* get(const Source<T>& source) {
    return source ? source() : nullptr;
}

// A source that always answers the same table (for fixtures).
template <class T>
Source<T> fixed(const T* table) {
    return [table] { return table; };
}

struct Tables {
    Source<Voicing> c5, c5_top, every_key, c5_clean, c5_evened, c5_top_clean, c5_top_evened, c5_clean_evened,
        c5_top_clean_evened;
    Source<Regulation> strike, strike_evened, built_in, top_level;
    Source<ToneMatch> tone_c5, tone_even;
    Source<Ping> ping;
    Source<RingTable> ring;
    Source<RingTone> ring_tone;
    Source<Residual> residual;

    // The process-wide measured tables, each loaded on first use.
    static const Tables& process();
};

// One rule-built partial: frequency, amplitude, start phase.
struct RulePartial {
    double freq = 0.0;
    double amp = 0.0;
    double phase = 0.0;
};

// What the first string made of a partial number, for the phantom partials.
struct FirstString {
    double freq = 0.0;
    double amp = 0.0;
    double rate = 0.0;  // prompt rate
};

// Everything the stages of one note share. Filled stage by stage.
struct Context {
    // The call.
    std::uint8_t midi = 60;      // MIDI key
    std::uint8_t velocity = 64;  // effective velocity v' after the velocity curve
    double vel = 0.0;            // v' / 127
    std::size_t k = 0;           // key index
    bool soft = false;
    NoteDetail detail;
    std::uint64_t seed = 0;  // note seed
    const Params* set = nullptr;  // the key's values

    // Pitch and hammer.
    double f0 = 0.0;
    double inharmonicity = 0.0;
    HammerShape hammer;
    double fmax = 0.0;

    // Decay law.
    double sustain = 1.0;  // R
    double sigma0 = 0.0;
    double b3 = 0.0;
    double ceiling = 0.0;      // C, "hf_ceiling"
    double key_ceiling = 0.0;  // Ck
    double ev = 0.0;
    double hv = 0.0;
    double prompt = 1.0;       // P
    double mix = 0.0;          // m
    double after_level = 0.0;  // A, linear
    double damper = 0.0;       // D

    // Level.
    double level = 0.0;        // L
    double table_level = 1.0;  // Lt
    bool tone_table = false;   // the tone-match table was there (and asked)

    // Strings, strike, beating, phases.
    bool measured = false;
    std::size_t strings = 0;  // N
    double bell = 0.0;
    double bellcap = 0.0;
    double strike_db = 0.0;  // S
    double beat = 0.0;
    double share1 = 1.0;
    double irregularity = 0.0;
    double scatter = 0.0;
    std::uint64_t seed_a = 0;
    std::uint64_t seed_b = 0;
    double share_c = 0.0;
    SplitMix64 note_stream{0};

    // Hammer spectrum and rule partials.
    StrikeList strike;
    std::vector<RulePartial> rule;
    double weight = 1.0;   // hw
    double contact = 0.0;  // T, before the hammer weight

    // Measured partial data: one optional entry per rule partial, or empty.
    std::vector<std::optional<Measured>> measured_list;
    bool every_key_used = false;

    // String partials and what the later stages add.
    std::vector<FirstString> first;
    std::vector<Partial> partials;
    std::vector<std::uint8_t> strand_of;
};

// Frequency of partial n of a key: n f0 sqrt(1 + B n^2).
double partial_freq(std::size_t n, double f0, double inharmonicity);

// Set-up: velocity curve, pitch, hammer, decay law, level, strings, strike
// strength, beating and the note's seeds.
Context set_up(const Model& model, const Tables& tables, std::uint8_t midi, std::uint8_t velocity, bool soft,
               const NoteDetail& detail, std::uint64_t seed);

// The felt-hammer strike of the note's key and velocity, from the model's
// cache or computed (outside the cache lock) and inserted.
void fetch_strike(const Model& model, Context& ctx);
// The strike list itself, computed from scratch.
std::vector<std::pair<double, double>> compute_strike(const Model& model, const Context& ctx);
// Hammer weight, contact time and the rule partial list.
void rule_partials(const Model& model, Context& ctx);

// Measured partial data from the voicing tables, with the late-ring, ring-tone
// and size/strike-point corrections.
void measure_partials(const Tables& tables, Context& ctx);
void correct_late_ring(const Tables& tables, Context& ctx);
void correct_ring_tone(const Tables& tables, Context& ctx);
void correct_size_and_strike_point(Context& ctx);

// Decay floors on the measured list.
void floor_decays(Context& ctx);
// Evens each measured partial toward its neighbours.
void even_purity(Context& ctx);
// The instrument's seeded voice on the measured list.
void colour_voice(const Model& model, Context& ctx);
// Moves the rule amplitudes toward the measured levels and tone-match curves.
void match_tone(const Model& model, const Tables& tables, Context& ctx);

// The unison phase offsets of the strings (radians; angle[0] = 0).
std::array<double, 3> unison_angles(std::size_t strings, double c);
// The partials of the note's unison strings.
void string_partials(const Model& model, Context& ctx);

void phantom_partials(const Model& model, Context& ctx);
void transient_partials(const Model& model, Context& ctx);
void ping_partials(const Model& model, const Tables& tables, Context& ctx);
// Keeps the first second's energy as it would be without the strand onsets.
void correct_onset_energy(const Model& model, Context& ctx);

// Attack, noise burst, residual and the finished NoteSpec. Consumes the
// context's partial lists.
NoteSpec assemble(const Model& model, const Tables& tables, Context& ctx);

// The whole pipeline.
NoteSpec build(const Model& model, const Tables& tables, std::uint8_t midi, std::uint8_t velocity, bool soft,
               const NoteDetail& detail, std::uint64_t seed);
// The partials of the note build() makes with the same arguments, bit for
// bit, without the attack, noise burst and residual that assemble() adds:
// rendering the residual is the costliest step of a note, and a caller that
// weighs only the partials (the level law, 440 notes per engine) never hears it.
std::vector<Partial> build_partials(const Model& model, const Tables& tables, std::uint8_t midi,
                                    std::uint8_t velocity, bool soft, const NoteDetail& detail, std::uint64_t seed);

}  // namespace corvalune::notes
