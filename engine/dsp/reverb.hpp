#pragma once
// Reverb settings and the room impulse responses the room stage convolves with.
// "reverb_character" 1..28 picks a modelled room (four responses, true
// stereo); 0 and everything above 28 the plain stereo generator (two
// responses). Built responses are shared through a small process-wide cache,
// so engines, layers and repeated renders with equal settings build them once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/params/rooms.hpp"
#include "engine/util/random.hpp"

namespace corvalune::dsp {

// The six reverb knobs as one value.
struct ReverbSpec {
    double amount = 0;      // wet level, always above 0 in a spec
    double decay = 0;       // reverberation time, s
    double size = 0;        // room size 0..1
    double predelay = 0;    // s (the knob is in ms)
    double brightness = 0;  // 0..1
    unsigned character = 0; // generator and room row

    // None when "reverb_amount" is not above 0 (the reverb is off).
    static std::optional<ReverbSpec> from_params(std::span<const double> values);

    // One channel of the plain generator: early taps and a noise tail whose
    // colour darkens as it decays, of unit energy.
    std::vector<double> ir(double rate, std::uint64_t seed) const;

    // "ReverbSpec { amount: 0.22, decay: 0.9, ... character: 6 }": part of the
    // room key, so every float is written to read back to the same bits.
    std::string text() const;

    bool operator==(const ReverbSpec&) const = default;
};

}  // namespace corvalune::dsp

namespace corvalune::reverb {

inline constexpr std::size_t kBandCount = 9;
// Octave-band centres of the modelled rooms, Hz.
inline constexpr std::array<double, kBandCount> kBandHz = {63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};

// The responses of one room, shared read-only by everyone who uses it.
struct Irs {
    // Plain generator: left, right. Modelled room: left-to-left, left-to-right,
    // right-to-left, right-to-right (source to microphone). Equal lengths.
    std::vector<std::vector<float>> responses;
    bool quad() const { return responses.size() == 4; }
};

// Reverberation time per octave band, s.
std::array<double, kBandCount> band_rt(const RoomRow& row, double decay, double brightness);

// n samples of noise confined to octave band k, drawing from rng.
std::vector<double> band_noise(SplitMix64& rng, std::size_t n, double rate, std::size_t k);

// How many uniforms band_noise draws for these arguments.
std::uint64_t band_noise_draws(std::size_t n, double rate, std::size_t k);

struct Vec3 {
    double x, y, z;
};

// The modelled room's box as the image sources and the tail see it.
struct Geometry {
    bool plate = false;
    bool open_air = false;  // no ceiling, an absorbing floor
    double lx = 0, ly = 0, lz = 0;  // m
    double volume = 0;              // m^3
    double t_mid = 0;               // mid-band reverberation time, s
    double r_wall = 0, r_floor = 0;  // reflection factors
    double critical = 0;  // critical distance, m
    double distance = 0;  // source to microphone, m
    double t_diffuse = 0;  // s
    double t_early = 0;    // early-reflection window, s
    std::array<Vec3, 2> source{};  // left, right
    std::array<Vec3, 2> mic{};     // left, right
    double colour = 0;  // one-pole coefficient of the diffuse bursts' low-pass
};

Geometry geometry(const RoomRow& row, const dsp::ReverbSpec& spec, double rate);

// The modelled room of row character (1..28), uncached.
Irs modelled_room(const dsp::ReverbSpec& spec, double rate, std::uint64_t seed);

// The room's responses, uncached: the modelled room for characters 1..28, the
// plain pair otherwise.
Irs build(const dsp::ReverbSpec& spec, double rate, std::uint64_t seed);

// build through the process-wide cache of the last six distinct requests. The
// amount is not part of the key: it only scales the wet signal.
std::shared_ptr<const Irs> irs(const dsp::ReverbSpec& spec, double rate, std::uint64_t seed);

}  // namespace corvalune::reverb
