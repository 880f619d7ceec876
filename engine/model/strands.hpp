#pragma once
// The strand model: the first 20 partials of every note are strands, points in
// the unit disc whose distance from the centre sets a partial's strength and
// whose angle sets its phase. Strands gather into groups that share an onset,
// a detune, a decay tilt and a grain; while a note sounds, neighbouring strands
// trade energy and drive each other. Everything follows from seeds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/model/note.hpp"

namespace corvalune::strands {

inline constexpr std::size_t kStrands = 20;
inline constexpr std::size_t kFrames = 9;
inline constexpr std::size_t kKeys = 88;

struct Point {
    double x = 0.0;
    double y = 0.0;
    bool operator==(const Point&) const = default;
};

// A point outside the unit disc moved onto its rim.
Point disc_clamp(Point p);

struct Group {
    double weight = 1.0;      // [0.2, 2.0), after a variation [0.1, 3.0]
    double detune = 0.0;      // cents, [-3, 3), after a variation [-4, 4]
    double decay_tilt = 0.0;  // [-1, 1]
    bool operator==(const Group&) const = default;
};

using Frame = std::array<Point, kStrands>;

// One seed's shared arrangement of the strands.
struct Layout {
    std::array<std::optional<std::size_t>, kStrands> group_of{};  // none = free strand
    std::array<Frame, kFrames> frames{};  // frame f is the layout at key index 12 f
    std::vector<Group> groups;            // 1 to 4

    Layout() = default;
    Layout(std::uint64_t seed, double attractor);
};

// One linked pair of strands of a note.
struct Link {
    std::size_t a = 0;  // a < b < 20
    std::size_t b = 0;
    double exchange = 0.0;  // at most 0.85
    double exchange_rate = 0.0;   // Hz
    double exchange_phase = 0.0;  // rad
    double drive = 0.0;
    double sway = 0.0;  // at most 0.5
    double drive_rate = 0.0;   // Hz
    double drive_phase = 0.0;  // rad
    bool operator==(const Link&) const = default;
};

// (lift, time constant in seconds) of each strand's onset.
using Onsets = std::array<std::pair<double, double>, kStrands>;

// The strand effects of one sounding note.
struct Interaction {
    std::vector<Link> links;
    Onsets onset{};

    // Gain factor and pitch drive (cents) of every strand at time t (seconds
    // since the note's start) for the strands' current energies. Both outputs
    // are overwritten completely; nothing is allocated.
    void at(double t, std::span<const double, kStrands> energies, std::span<double, kStrands> gains,
            std::span<double, kStrands> drive) const;
};

// What a voice's strand and drift fields start with at its note-on. The
// kernel glides strand gains from `gain` and divides by them, so they start at
// 1; `energy_ref` 0 tells the kernel that it has not yet measured the voice.
struct VoiceStart {
    std::uint32_t mode = 2;  // 2 none, 0 interaction, 1 interaction with drift
    std::array<double, kStrands> freq{};
    std::array<double, kStrands> gain{};
    std::array<double, kStrands> target{};
    double energy_ref = 0.0;
    double drift_smooth = 0.0;
    double drift_loud_smooth = 0.0;
    double drift_scale = 0.0;
    double drift_loud_scale = 0.0;
    double drift_loud_gain = 0.0;
    double drift_loud_pitch = 0.0;
    std::array<std::array<double, 2>, kStrands> drift_depth{};  // (gain, pitch in cents)
    std::array<std::array<double, 6>, kStrands> drift_state{};
    std::uint64_t drift_seed = 0;
};

class Strands {
public:
    // The neutral piano: no links, no onset shaping, no grain.
    Strands();

    static Strands build(std::uint64_t layout_seed, std::uint64_t variation_seed, double variation,
                         std::uint64_t key_seed, double spread, double key_variation, double attractor,
                         double depth, double texture);

    // The strand's position for a key index (keys past 87 extend the line from
    // frame 7 to frame 8). strand < 20.
    Point point(std::size_t key, std::size_t strand) const;

    // The links of one note: f0 is the key's fundamental, draw a uniform [0, 1)
    // drawn per note.
    std::vector<Link> links(std::size_t key, double f0, double draw) const;

    Onsets onsets(std::size_t key, double f0) const;

    // The start values of a voice's strand and drift fields. `freq` holds
    // each strand's frequency (see strand_freqs); `interaction` says whether
    // the voice got an Interaction; `rattle` is the strike's drive of the
    // string rattle, velocity / 127 x the "rattle" knob (0: no rattle). Same
    // note, seed and settings give the same values.
    VoiceStart voice_start(const std::array<double, kStrands>& freq, bool interaction,
                           std::uint64_t note_seed, double sample_rate, double rattle = 0.0) const;

    std::array<std::optional<std::size_t>, kStrands> group_of{};
    std::array<Frame, kFrames> frames{};
    std::vector<Group> groups;
    std::array<std::array<Point, kStrands>, kKeys> key_offsets{};
    std::array<std::pair<double, double>, kKeys> key_motion{};  // (phase, rate factor)
    std::array<std::array<double, kStrands>, kKeys> key_lift{};
    double strength = 0.0;
    double key_variation = 0.0;
    std::array<double, kStrands> lift{};
    std::array<double, kStrands> onset_time{};
    double depth = 0.0;
    std::array<double, kStrands> grain{};
};

// The frequency of every strand of a note: that of the first partial marked
// with the strand, or (s + 1) f0 for a strand whose partials were all cut.
std::array<double, kStrands> strand_freqs(std::span<const Partial> partials,
                                          std::span<const std::uint8_t> strand_of, double f0);

}  // namespace corvalune::strands
