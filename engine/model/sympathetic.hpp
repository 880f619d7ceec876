#pragma once
// Sympathetic strings: the strings of a piano that are not struck still ring
// along with what is played. The instrument's table of every string partial
// that can ring that way, and the operations that turn a note's partials into
// ringing strings.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "engine/model/note.hpp"

namespace corvalune {
class Model;
}

namespace corvalune::sympathetic {

// Keys from this index (F6) up are the "upper" strings.
inline constexpr std::size_t kFirstUpper = 68;

struct TableString {
    double freq = 0.0;       // Hz
    std::size_t key = 0;     // key index of the string's key
    double rate = 0.0;       // undamped decay, 1/s
    double damp_rate = 0.0;  // extra while damped, 1/s; at least a 0.9 s ring
    bool operator==(const TableString&) const = default;
};

struct Component {
    double amp = 0.0;
    double rate = 0.0;   // 1/s
    double phase = 0.0;  // radians
    bool operator==(const Component&) const = default;
};

// A merged excitation at one pitch: the two strongest distinct decay rates
// found within 3 cents, the stronger first.
struct Drive {
    double freq = 0.0;
    Component c0;
    Component c1;
    bool operator==(const Drive&) const = default;
};

// One sympathetic string ringing from one drive: sum of amp e^(-rate t)
// sin(2 pi freq t + phase) over the two components.
struct Ring {
    Component c0;
    Component c1;
    double freq = 0.0;
    double damp_rate = 0.0;
    std::size_t key = 0;
    bool operator==(const Ring&) const = default;
};

// A string that a drive reaches: its entry in the string table, the drive's
// position, and its share of the drive (closeness to the drive's pitch times
// the drive's norm) before its key's gain.
struct Reach {
    std::size_t entry = 0;
    std::size_t drive = 0;
    double share = 0.0;
    bool operator==(const Reach&) const = default;
};

// (lower strings, upper strings).
using Split = std::pair<std::vector<Partial>, std::vector<Partial>>;

class StringTable {
public:
    // Every partial up to the 24th and up to 8 kHz of every key's string.
    explicit StringTable(const Model& model);
    // A table of given strings, sorted here (stably, by frequency).
    explicit StringTable(std::vector<TableString> entries);

    // Strings within 4 cents of the note's partials, each as a pair of partials
    // that swells in and then decays with the string.
    Split excite(std::size_t key, std::span<const std::pair<double, double>> partials, double lower_gain,
                 double upper_gain) const;

    // The pedal wash: every string up to 3 kHz within a quarter octave of the
    // note's partials, at a seeded random phase.
    Split wash(std::size_t key, std::span<const std::pair<double, double>> partials, double lower_gain,
               double upper_gain, std::uint64_t seed) const;

    // The strings within 1.5 Hz of each drive, at most 96 rings. `gain` gives
    // each string key's gain. The same as reach() followed by ring_reached().
    std::vector<Ring> ring(std::span<const Drive> drives, std::size_t key, double tone_hz,
                           const std::function<double(std::size_t)>& gain) const;

    // The strings within 1.5 Hz of each drive other than the key's own, in
    // the order ring() makes their rings: what ring() finds of the drives
    // before it asks for the keys' gains.
    std::vector<Reach> reach(std::span<const Drive> drives, std::size_t key, double tone_hz) const;

    // The rings of the reached strings, each at its share times gain[k] for
    // its key index k (a string whose product is not above 0 stays silent),
    // at most 96, into out (emptied first). Takes nothing from the heap once
    // out holds enough.
    void ring_reached(std::span<const Drive> drives, std::span<const Reach> reached, std::span<const double> gain,
                      std::vector<Ring>& out) const;

    const std::vector<TableString>& entries() const { return entries_; }

private:
    // The entries with lo <= freq <= hi (inclusive) or lo < freq < hi.
    std::pair<std::size_t, std::size_t> window(double lo, double hi, bool inclusive) const;

    std::vector<TableString> entries_;
};

// The (freq, amp) pairs with amp > 0 merged into drives when within 3 cents
// of the last kept one (its frequency stays; the larger amplitude wins).
std::vector<std::pair<double, double>> merge(std::span<const std::pair<double, double>> partials);

// A note's partials (freq, amp, rate, phase) merged into drives.
struct DrivePartial {
    double freq = 0.0;
    double amp = 0.0;
    double rate = 0.0;
    double phase = 0.0;
};
std::vector<Drive> drives(std::span<const DrivePartial> partials);

// A partial 3 cents or more from a drive's frequency starts a drive of its
// own (as drives() tells them apart).
bool apart(double freq, double drive_freq);

// drives() one partial at a time: a partial (in frequency order, kept) joins
// the last drive when `joins`, else starts a drive of its own.
void add_to_drives(std::vector<Drive>& out, const DrivePartial& p, bool joins);

// The damped and free stretches of a note window from the sustain pedal's
// changes (time, down), times relative to start.
struct Segment {
    double begin = 0.0;
    double end = 0.0;
    bool damped = false;
    bool operator==(const Segment&) const = default;
};
std::vector<Segment> pedal_segments(std::span<const std::pair<double, bool>> changes, double start, double length);

}  // namespace corvalune::sympathetic
