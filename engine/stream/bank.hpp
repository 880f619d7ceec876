#pragma once
// The strings bank: the undamped strings of the instrument that other notes
// set ringing (sympathetic resonance, the pedal wash, the rings a note leaves
// on its neighbours). Each record is an oscillator with how its damper holds
// it and its gain glide. Records of equal frequency and decay rate merge, and
// records are dropped as soon as they fall below hearing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/model/note.hpp"
#include "engine/model/sympathetic.hpp"
#include "engine/stream/dampers.hpp"
#include "engine/stream/osc.hpp"
#include "engine/stream/record_index.hpp"
#include "engine/stream/weights.hpp"

namespace corvalune::stream {

// How a damper holds a string: never (free), by the sustain pedal only
// (pedal), or as the string of a key (damped by the pedal unless the key is
// down or latched, and only for keys up to index 67).
enum class HoldMode : std::uint8_t { Free = 0, Pedal = 1, Key = 2 };

struct Hold {
    HoldMode mode = HoldMode::Free;
    std::size_t key = 0;  // for HoldMode::Key

    static constexpr Hold free() { return {HoldMode::Free, 0}; }
    static constexpr Hold pedal() { return {HoldMode::Pedal, 0}; }
    static constexpr Hold key_string(std::size_t k) { return {HoldMode::Key, k}; }
    bool operator==(const Hold&) const = default;
};

inline constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};

struct Landing {
    Cx step_now;             // rotation of the current segment
    float damped = 0.0f;     // highest damper engagement applied so far
    float gain = 1.0f;
    float target = 1.0f;
    std::uint32_t slot = kNoSlot;  // row in this segment's gain curves
};

struct BankRecord {
    Osc osc;
    Hold hold;
    Landing landing;
};

// What the strings stage reads of its engine.
struct BankPass {
    const Dampers* dampers = nullptr;
    float drop = 1.0f;    // damper drop factor per unit of travel
    float smooth = 0.0f;  // one-pole coefficient of the gain glide (70 ms)
    bool stereo = false;
    bool vector = false;  // AVX2 path
};

// The cached powers of a record for a segment of n samples and whether its
// output at the segment's end is still audible (amplitude 1e-5 or more).
struct LanePowers {
    Steps steps;
    bool audible = false;
};
LanePowers lane_powers(std::size_t n, BankRecord& r);

class Bank {
public:
    // sens: the damper sensitivity per key; keys past its end use 1.
    Bank(sympathetic::StringTable strings, std::vector<float> sens);

    // Adds a partial as a string, or merges it into the string of the same
    // frequency and decay rate (bit for bit): the partial's complex amplitude
    // adds to the record's state with the record's gain folded in; the record
    // keeps its hold and weights, takes `damped`, and its glide restarts at 1.
    void add(const Partial& p, Hold hold, const Weights& w, float damped, double rate);
    // add() with the cos and sin of the partial's phase given, and the turn
    // of its frequency when known.
    void add(const Partial& p, const Turn& phase, const Turn* turn, Hold hold, const Weights& w, float damped,
             double rate);

    // What a ring of a table string needs that depends on its frequency
    // alone: the string's turn at the sample rate and its stereo weights.
    struct StringLook {
        Turn turn;
        Weights weights;
    };
    // Works out every table string's look once for these settings (the
    // engine does, when it is built).
    void look_up_strings(const MicSettings& mics, double rate);
    // The look of the table string of frequency freq, when worked out for
    // these settings; else none.
    const StringLook* string_look(double freq, const MicSettings& mics, double rate) const;

    // Renders every record over one segment into left and right (n = len
    // left; right as long), dropping those that fell below hearing. Mono
    // writes left only.
    void render(const BankPass& pass, std::span<float> left, std::span<float> right);

    std::size_t size() const { return records_.size(); }
    const std::vector<BankRecord>& records() const { return records_; }
    const std::vector<std::pair<double, double>>& keys() const { return keys_; }
    const sympathetic::StringTable& strings() const { return strings_; }
    std::span<const float> sens() const { return sens_; }
    // The position of the record of (freq, rate), or none.
    std::optional<std::size_t> find(double freq, double rate) const;

private:
    static RecordIndex::Key key_of(double freq, double rate);

    void prepare(const BankPass& pass);
    void render_plain(const BankPass& pass, std::span<float> left, std::span<float> right);
    void render_lanes(const BankPass& pass, std::span<float> left, std::span<float> right);
    // Landing snap: a gain within 0.01 % of its target folds into the state.
    static void snap(BankRecord& r);
    // Removes record i, moving the last one into its place.
    void remove(std::size_t i);
    // The removal test: amplitude below 1e-5 after the segment.
    static bool inaudible(const BankRecord& r);

    sympathetic::StringTable strings_;
    std::vector<std::pair<double, double>> keys_;  // (freq, rate) per record
    std::vector<BankRecord> records_;
    RecordIndex index_;
    std::vector<float> sens_;
    std::vector<StringLook> looks_;  // by table string
    MicSettings looks_mics_;
    double looks_rate_ = 0.0;
    // Working lists: unit-gain buffers of the plain path, the gain curves and
    // the landing list of the vector path.
    std::vector<float> buffer_left_;
    std::vector<float> buffer_right_;
    std::vector<float> gains_;
    std::vector<std::uint32_t> landing_;  // by slot: the record's position
    std::vector<std::uint32_t> curve_;    // by slot: its gain curve's row in gains_
};

// Starts rings in the bank: for every ring whose two amplitudes sum to at
// least 1e-5, each component of positive amplitude becomes the ring's own
// partial plus a copy of negated amplitude decaying at 25/3 per second, so the
// string swells in from zero. A ring with a damped rate is held as its key's
// string, damped so far by the pedal unless its key is down, latched or above
// index 67; one without is free. Weights from `mics` per ring frequency (the
// bank's string looks, when they were worked out for these settings).
void ring_strings(Bank& bank, std::span<const sympathetic::Ring> rings, const Dampers& dampers,
                  const MicSettings& mics, double rate);

}  // namespace corvalune::stream
