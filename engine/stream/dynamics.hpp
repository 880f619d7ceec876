#pragma once
// The measured dynamics of the instrument as configured: how loud each MIDI
// velocity plays, relative to velocity 127, as a loudness meter reads it. The
// "dynamics" knob needs it to set the range from the softest strike to the
// hardest. It is measured by playing test notes through whole engines, which
// takes seconds, so results are kept in a process-wide map and in files of
// the per-user cache folder, both keyed by the parameter set, the rate, the
// quality and the seed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/model/note.hpp"
#include "engine/params/params.hpp"
#include "engine/stream/event.hpp"

namespace corvalune::stream::dynamics {

// Levels in dB by MIDI velocity 0..127, velocity 127 at 0 dB.
using Levels = std::array<double, 128>;

// The keys measured and the velocities played on each, in order.
inline constexpr std::array<std::uint8_t, 3> kKeys = {36, 60, 84};
inline constexpr std::array<std::uint8_t, 9> kVelocities = {1, 12, 24, 40, 56, 72, 88, 108, 127};

// The levels in dB of the nine test notes of one key, in velocity order.
using KeyLevels = std::array<double, 9>;

// The knobs set to their defaults before measuring and before forming a key:
// none changes the dry piano's level from one velocity to another, and
// "dynamics" itself keeps the measuring engines from asking for levels.
inline constexpr std::array<std::string_view, 20> kResetKnobs = {
    "dynamics", "reverb_amount", "reverb_decay", "reverb_size", "reverb_predelay", "reverb_character", "reverb_brightness",
    "gain",     "piano_level",   "style_level",  "space_level", "eq_63",           "eq_125",           "eq_250",
    "eq_500",   "eq_1k",         "eq_2k",        "eq_4k",       "eq_8k",           "presence"};

// A copy with the knobs of the reset list at their defaults.
Params reset(const Params& params);

// The key of the caches: the reset set's text, the rate in shortest form, the
// quality name and the seed, joined by "|".
std::string key_text(const Params& params, double rate, QualityLevel quality, std::uint64_t seed);

// The levels for this configuration: from the process-wide map, else from the
// cache file, else measured (and then kept in both).
std::shared_ptr<const Levels> levels(const Params& params, double rate, QualityLevel quality, std::uint64_t seed);

// Measures the levels: the three keys on three threads, their levels relative
// to velocity 127 averaged, made to rise with velocity and interpolated to
// all 128 velocities. The caller passes a set already reset.
Levels measure(const Params& params, double rate, QualityLevel quality, std::uint64_t seed);

// The cache file of a key: a 64-bit SipHash-1-3 of the key, the running
// program file's size and time and the program version, in the folder
// "corvalune-dynamics" of the per-user cache. None when caching is off or the
// program file or the folder cannot be had.
std::optional<std::filesystem::path> kept_file(std::string_view key);

// The pieces of a measurement, for whoever checks them.

// The test sequence of one key: the nine velocities 0.8 s apart, each
// released 0.45 s after its strike, on channel 0.
std::vector<Event> test_sequence(std::uint8_t key);

// The nine note levels of one key's render from its K-weighted power per
// frame: the loudest mean power over 0.4 s windows stepped by 10 ms within
// 0.6 s of the note's start, in dB; -300 dB when not one window fits.
KeyLevels note_levels(std::span<const double> power, double rate);

// Builds a dry engine and measures one key's nine notes.
KeyLevels measure_key(const Params& params, double rate, QualityLevel quality, std::uint64_t seed,
                      std::uint8_t key);

// Runs one measurement per key at once, each on its own thread, and returns
// the results in key order, whatever order the threads finish in. A
// measurement that fails stops the program.
std::array<KeyLevels, 3> each_key(const std::function<KeyLevels(std::uint8_t)>& measure_one);

// The 128 levels from the three keys' measurements.
Levels curve(const std::array<KeyLevels, 3>& keys);

// The cache file's bytes: the key, a line feed, the 128 levels as
// little-endian f64.
std::vector<std::uint8_t> file_bytes(std::string_view key, const Levels& levels);

// The levels of a cache file's bytes when they are whole, hold exactly this
// key on their first line and every level is finite.
std::optional<Levels> from_file_bytes(std::span<const std::uint8_t> bytes, std::string_view key);

// The process-wide map of measured levels: at most 64 entries, emptied when a
// 65th would join. Its lock is held only to look up and to insert.
class Kept {
public:
    static constexpr std::size_t kMost = 64;

    std::shared_ptr<const Levels> find(const std::string& key) const;
    // Inserts (or replaces) the entry; returns the shared levels.
    std::shared_ptr<const Levels> insert(const std::string& key, const Levels& levels);
    std::size_t size() const;

    static Kept& process();

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const Levels>> map_;
};

}  // namespace corvalune::stream::dynamics
