/*
 * Holds the knob table and the Params value set built on it. kRows fixes each knob's name, help
 * text, range and default. Compile-time checks reject a wrong row count, an empty name or help, a
 * default outside its range and a repeated name. PARAMS copies the table, and its order gives each
 * knob's index into Params::values. Presets are override lists applied over the defaults, and
 * per-key curves add an interpolated offset to a knob in on_key. resolved spreads the tone and
 * resonance_mix knobs onto the knobs they steer, and the apply_* methods parse key=value text into
 * set and set_curve.
 */
#include "engine/params/params.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "engine/util/dmath.hpp"
#include "engine/util/fatal.hpp"
#include "engine/util/number_text.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/text.hpp"

namespace corvalune {
namespace {

// The rows live in a plain array first so that the compiler checks the count:
// a std::array would quietly zero-fill a missing row.
constexpr ParamSpec kRows[] = {
    {"size",
     "Size of the instrument. 1 is the measured 2 m grand; lower values move toward a small upright with a smaller body and shorter treble ring, higher values toward a concert grand.",
     0.0, 1.5, 1.0},  // 0
    {"hammer_weight",
     "Mass of the hammers compared with the measured piano. Heavier hammers stay longer on the string and give a darker, rounder tone.",
     0.5, 2.0, 1.0},  // 1
    {"build_model",
     "Chooses how size, strike point and hammer weight act. 1 applies them to the measured piano; 0 keeps the older behaviour, where size changes only inharmonicity and body.",
     0.0, 1.0, 1.0},  // 2
    {"hardness",
     "Hardness of the hammer felt. Lower is soft and warm, higher is hard and bright.",
     0.0, 1.0, 0.5},  // 3
    {"velocity_brightness",
     "How much brighter a note gets the harder you play. Higher makes loud notes brighter compared with soft ones.",
     0.0, 1.0, 0.8},  // 4
    {"dynamic_range",
     "Loudness difference in dB between the softest and the hardest strike. Higher gives a wider range from pianissimo to fortissimo.",
     12.0, 54.0, 25.0},  // 5
    {"unison",
     "Detune spread of the strings of one note, in cents. Higher gives a more chorused, beating sound.",
     0.0, 6.0, 1.5},  // 6
    {"sustain",
     "How slowly notes ring away. 0.45 follows the measured grands key by key, 0 gives no ring and higher values ring longer.",
     0.0, 2.5, 0.45},  // 7
    {"prompt_ratio",
     "How much faster the first, prompt decay falls than the aftersound. Higher makes the initial drop quicker.",
     1.5, 14.0, 5.0},  // 8
    {"prompt_model",
     "How the first fall of the measured partials is shaped. 2 uses the recording on every key scaled by the strike knob, 1 slows it with the ring through sustain, 0 is the older rule.",
     0.0, 2.0, 2.0},  // 9
    {"aftersound",
     "Level of the slow aftersound compared with the prompt sound, in dB. Higher makes the long tail louder.",
     -36.0, -6.0, -21.99},  // 10
    {"damper",
     "Strength of the dampers. At 1 a released note stops at once; lower values let it ring on, down to no damper at 0.",
     0.0, 1.0, 1.0},  // 11
    {"damper_scale",
     "Chooses how the damper knob is read. 1 squares it for the damper strength; 0 keeps the older linear reading.",
     0.0, 1.0, 1.0},  // 12
    {"release_cutoff",
     "Level in dB below the strike at which a released, damped note is stopped. Lower lets released notes fade further; -90 never stops them.",
     -90.0, -20.0, -34.0},  // 13
    {"stretch",
     "Amount of stretch tuning. 1 is a typical concert tuning, 0 is none and higher stretches the octaves wider.",
     0.0, 1.5, 1.0},  // 14
    {"phantom",
     "Level of the phantom partials heard in loud bass and tenor notes. Higher makes them stronger.",
     0.0, 0.6, 0.2},  // 15
    {"resonance_mix",
     "Overall level of body, soundboard and string resonance together. 1 leaves them as set, 0 makes the piano dry and 2 doubles them.",
     0.0, 2.0, 1.0},  // 16
    {"body",
     "Amount of soundboard and body resonance. Higher gives a fuller, more resonant body.",
     0.0, 1.0, 0.45},  // 17
    {"knock",
     "Level of the hammer knock and the thump of the attack. Higher makes the strike more percussive.",
     0.0, 1.0, 0.35},  // 18
    {"body_low",
     "Share of the strings' sound below 300 Hz that drives the body. 0 sends none of it, 1 sends all of it.",
     0.0, 1.0, 0.0},  // 19
    {"body_ring",
     "Ring time (T60) of the lowest body modes, in seconds. Higher makes the body ring longer; higher modes ring shorter.",
     0.1, 3.0, 1.0},  // 20
    {"resonance",
     "Strength of the sympathetic resonance of the other strings. Higher rings louder; at 1 the rebuilt model rings as loud as the partials that drive it.",
     0.0, 1.0, 0.65},  // 21
    {"stereo_spread",
     "Stereo spread of each partial as picked up by spaced microphones. 1 is full spaced-pair stereo, 0 is panned mono.",
     0.0, 1.0, 1.0},  // 22
    {"resonance_wash",
     "Soft wash of the undamped strings after each strike, in the older resonance model only. Higher makes the wash louder.",
     0.0, 1.0, 0.2},  // 23
    {"resonance_model",
     "Chooses the string resonance. 1 is the rebuilt resonance of strings truly in tune with a sounding partial; 0 is the older centred resonance with the wash.",
     0.0, 1.0, 1.0},  // 24
    {"resonance_tone",
     "Colour of the string resonance. Lower is darker, 0.35 reaches up to about 1.3 kHz and 1 is bright up to 8 kHz.",
     0.0, 1.0, 0.35},  // 25
    {"width",
     "Stereo width of the keyboard's spread from bass to treble. Higher spreads the keys wider.",
     0.0, 1.0, 0.6},  // 26
    {"strike_position",
     "Point where the hammer strikes, as a fraction of the string length. 0.12 is the measured piano; lower is brighter, higher is rounder.",
     0.06, 0.2, 0.12},  // 27
    {"hammer_noise",
     "Level of the noise of felt on string in the attack. Higher makes the contact noise louder.",
     0.0, 1.0, 0.5},  // 28
    {"attack",
     "Sharpness of the attack. 0.5 is the measured rise time; higher is snappier, lower softer.",
     0.0, 1.0, 0.75},  // 29
    {"onset",
     "How gradually a note builds up. 0 starts instantly, 1 follows the measured rise.",
     0.0, 1.0, 1.0},  // 30
    {"transient",
     "Level of the bright, fast-dying burst of high partials at the strike. Higher makes the strike more brilliant.",
     0.0, 1.0, 0.8},  // 31
    {"irregularity",
     "Irregularity of the soundboard coupling, which makes partial levels and decays uneven. Higher is less even and more lively.",
     0.0, 1.0, 0.6},  // 32
    {"soundboard",
     "Amount of designed soundboard resonance and bloom. Higher gives more bloom.",
     0.0, 1.0, 0.5},  // 33
    {"string_ring",
     "Level of the always-on ringing of undamped treble and duplex strings. Higher rings louder.",
     0.0, 1.0, 0.4},  // 34
    {"treble_taper",
     "Voicing of the top octave. 1 gives the realistic steep roll-off of high partials, lower values make the top brighter.",
     0.0, 1.0, 1.0},  // 35
    {"hf_ceiling",
     "Frequency in Hz above which string losses stop growing. Higher lets losses grow further up; 0 turns the ceiling off.",
     0.0, 12000.0, 4500.0},  // 36
    {"hf_sustain",
     "How long the high partials ring. Higher makes them ring longer.",
     0.25, 4.0, 1.0},  // 37
    {"hf_register",
     "How upper partials ring across the keyboard. 1 lets them ring longer in bass and middle as measured; 0 uses one rule everywhere.",
     0.0, 1.0, 1.0},  // 38
    {"unison_register",
     "How the unison detune changes across the keyboard. 1 lets it grow toward the treble as measured; 0 keeps it the same on every key.",
     0.0, 1.0, 1.0},  // 39
    {"decay_register",
     "How the two-stage decay changes across the keyboard. 1 follows the measurements; 0 uses the rule.",
     0.0, 1.0, 1.0},  // 40
    {"seed",
     "Tone seed that arranges each note's 20 partial strands, giving the piano its character. 0 is the neutral piano; every other number is a different instrument.",
     0.0, 1e12, 0.0},  // 41
    {"character",
     "How far the tone seed moves the sound. 0 is none, 10 to 25 is slight and 100 the most.",
     0.0, 100.0, 25.0},  // 42
    {"variation",
     "Share of the character that is replaced by the variation seed. Higher lets the variation take over more.",
     0.0, 100.0, 20.0},  // 43
    {"variation_seed",
     "Seed of the character's variation. 0 means no variation.",
     0.0, 1e12, 0.0},  // 44
    {"seed_knobs",
     "Chooses how the six seed settings apply. 0 lets the character knob set them; 1 applies them as set.",
     0.0, 1.0, 0.0},  // 45
    {"seed_spread",
     "How strongly the seed's strands interact. Higher makes them interact more.",
     0.0, 2.0, 1.0},  // 46
    {"seed_range",
     "How far a seed may move the sound from the measured piano. Higher allows a larger departure.",
     0.0, 2.0, 1.0},  // 47
    {"template",
     "Template seed whose strand layout the tone seed varies. 0 means no template.",
     0.0, 1e12, 0.0},  // 48
    {"attractor",
     "How strongly the strands clump toward one main body. Higher clumps them more.",
     0.0, 2.0, 1.0},  // 49
    {"seed_depth",
     "How strongly the seed shapes each note's onset, as a flash or a bloom over 80 to 400 ms. Higher makes the shaping stronger.",
     0.0, 2.0, 1.0},  // 50
    {"seed_texture",
     "Graininess of the grainy strand groups. Higher is grainier.",
     0.0, 2.0, 1.0},  // 51
    {"key_variation",
     "How much each key departs from the seed's shared layout. Higher makes keys differ more from each other.",
     0.0, 4.0, 1.0},  // 52
    {"polarization",
     "Frequency spread between a string's two directions of vibration, in cents. Higher gives more movement within each partial.",
     0.0, 6.0, 2.0},  // 53
    {"rattle",
     "String rattle: random jolts of level and pitch that grow with harder strikes. Higher rattles more; 0 is off.",
     0.0, 1.5, 0.0},  // 54
    {"tone",
     "Overall tone colour. 0 is warm, 0.5 neutral as measured, 1 bright and bell-like.",
     0.0, 1.0, 0.5},  // 55
    {"phase_scatter",
     "How much the soundboard scrambles the phases of the upper partials. Higher scrambles more.",
     0.0, 1.0, 0.8},  // 56
    {"key_phases",
     "Chooses where the phase scramble comes from. 1 gives each key its own fixed scramble; 0 draws a new one at every strike.",
     0.0, 1.0, 1.0},  // 57
    {"bass_taper",
     "Extra high-frequency roll-off of the heavy bass hammers. Higher makes the bass darker.",
     0.0, 1.0, 0.6},  // 58
    {"residual",
     "Chooses the attack noise. 1 uses the measured attack residual (thump, action noise, ring-up); 0 uses rule-based contact noise.",
     0.0, 1.0, 1.0},  // 59
    {"hammer_model",
     "Chooses how the hammer is modelled. 1 is a physical felt hammer against the string; 0 uses spectral rules.",
     0.0, 1.0, 1.0},  // 60
    {"tone_match",
     "How closely notes follow the measured loudness and partial balance by key and velocity. 0 uses the rules alone, 1 matches the measurements.",
     0.0, 1.0, 1.0},  // 61
    {"purity",
     "How much each note's partial levels and decays are evened out. 0 keeps them as measured, higher values make them smoother.",
     0.0, 1.0, 0.6},  // 62
    {"between_keys",
     "How keys between the measured ones are built. 0 blends with placeholders, 1 blends without them, 2 takes the nearest measured key and 3 has every key measured on its own up to G#5.",
     0.0, 3.0, 3.0},  // 63
    {"purity_model",
     "Chooses what purity evens out. 1 is each partial's distance from the note's own slope; 0 pulls each partial toward its neighbours' average.",
     0.0, 1.0, 1.0},  // 64
    {"beating",
     "Depth of the unison strings' movement around each partial. 0 is still, 1 full movement.",
     0.0, 1.0, 0.5},  // 65
    {"stereo_low",
     "Stereo width of the low end below about 250 Hz. Higher is wider.",
     0.35, 1.0, 0.35},  // 66
    {"top_dampers",
     "Chooses whether the top keys have dampers. 1 gives every key a damper; 0 leaves the keys from F6 up undamped.",
     0.0, 1.0, 1.0},  // 67
    {"beat_model",
     "Chooses how fast each partial beats. 1 uses each partial's own measured pace; 0 derives it from the cents detune alone.",
     0.0, 1.0, 1.0},  // 68
    {"ring_model",
     "Chooses the slow-stage ring of the first 12 partials. 1 takes it from the measured ring table; 0 keeps the older rule.",
     0.0, 1.0, 1.0},  // 69
    {"ring_tone",
     "Chooses how far upper partials ring under the fundamental from F5 up. 1 follows the measurements; 0 keeps the older rule.",
     0.0, 1.0, 1.0},  // 70
    {"hardness_model",
     "Chooses how felt hardness acts. 1 lets harder felt add upper partials without taking from the fundamental; 0 keeps the older energy-keeping rule.",
     0.0, 1.0, 1.0},  // 71
    {"damper_drop",
     "Level in dB that a landing damper takes away in the first tenth of a second. Higher makes the damper bite harder.",
     0.0, 20.0, 11.0},  // 72
    {"treble_fall",
     "Chooses how the top two octaves fall. 1 follows the measurement of the first 20 ms from A5 up; 0 keeps the first measurement.",
     0.0, 1.0, 1.0},  // 73
    {"treble_motion",
     "Movement of the high notes from C5 up. 0 is none, 1 is full by C7 and 2 full by C6.",
     0.0, 2.0, 0.25},  // 74
    {"impact",
     "Level of the soundboard knock between and below the partials, from C4 up. 1 is as measured; higher is louder.",
     0.0, 3.0, 0.5},  // 75
    {"measured_strike",
     "Chooses strike timing and knock. 1 uses the newer measurements; 0 keeps the older behaviour.",
     0.0, 1.0, 1.0},  // 76
    {"strike",
     "How fast a note drops right after the hammer strikes. 0 is as recorded, 1 falls 1.7 times as fast and higher values faster still.",
     0.0, 4.0, 1.2},  // 77
    {"even_tone",
     "Chooses each key's partial balance. 1 places it on the register's line; 0 keeps each measured key as fitted.",
     0.0, 1.0, 1.0},  // 78
    {"even_keys",
     "Chooses how keys answer. 1 makes every key answer like its neighbours; 0 keeps the older per-key chance.",
     0.0, 1.0, 1.0},  // 79
    {"strike_level",
     "Level in dB of the fast-dying strike part above the ring. Higher makes the strike stand out more.",
     -6.0, 9.0, 0.0},  // 80
    {"unison_strike",
     "Extra strike of a note's strings moving in step (needs even_keys at 1). Higher makes it stronger.",
     0.0, 1.0, 0.0},  // 81
    {"bell",
     "Moves each note toward a bell or a vibraphone bar. 1 gives bell proportions, 2 goes toward a bar.",
     0.0, 2.0, 0.4},  // 82
    {"ping",
     "Strength of the measured strike ping of the high partials (1.5 to 11 kHz) in the first tenth of a second. Higher makes it louder.",
     0.0, 2.0, 0.5},  // 83
    {"regulation",
     "How evenly the keys speak. 0 leaves the notes as they come, 1 levels them like a regulated grand.",
     0.0, 1.0, 1.0},  // 84
    {"regulation_model",
     "Chooses how notes are levelled. 1 levels each note from its own early level; 0 uses the fitted regulation table.",
     0.0, 1.0, 1.0},  // 85
    {"restrike",
     "Share of a still-sounding note that is kept when the same key is struck again. Higher keeps more of the old note.",
     0.0, 1.0, 0.0},  // 86
    {"attack_len",
     "Seconds of recorded attack before the modelled strings take over, in the hybrid engine. Higher keeps the recording longer.",
     0.08, 1.5, 0.3},  // 87
    {"model_mix",
     "Where the continuation envelopes come from in the hybrid engine. 0 takes them from the recording, 1 is fully modelled.",
     0.0, 1.0, 0.0},  // 88
    {"age",
     "Age of the piano: some keys drift out of tune and unisons are less clean. Higher is older; the tone seed decides which keys drift.",
     0.0, 1.0, 0.0},  // 89
    {"tuning",
     "Concert pitch: the frequency of A4 in Hz. Higher tunes the whole piano sharper.",
     415.0, 466.0, 440.0},  // 90
    {"velocity_curve",
     "Velocity response. Above 0 notes get loud with lighter playing, below 0 they need harder playing.",
     -1.0, 1.0, -0.6},  // 91
    {"una_corda",
     "Depth of the soft pedal (controller 67). Higher makes the soft pedal softer and darker.",
     0.0, 1.0, 0.5},  // 92
    {"mic_inside",
     "Level of the inside microphone over the strings near the hammers. Higher brings it up in the mix.",
     0.0, 1.0, 0.0},  // 93
    {"mic_player",
     "Level of the microphone at the player's head. Higher brings it up in the mix.",
     0.0, 1.0, 0.0},  // 94
    {"mic_side",
     "Level of the side microphone facing the open lid, the reference perspective. Higher brings it up in the mix.",
     0.0, 1.0, 1.0},  // 95
    {"mic_ambient",
     "Level of the ambient microphone several metres away. Higher brings it up in the mix.",
     0.0, 1.0, 0.0},  // 96
    {"mic_width",
     "Stereo width of the microphone mix. 0 is mono, 1 as picked up and 2 extra wide.",
     0.0, 2.0, 1.0},  // 97
    {"eq_63",
     "Equaliser low shelf below about 90 Hz, in dB. Positive boosts, negative cuts.",
     -12.0, 12.0, 0.0},  // 98
    {"eq_125",
     "Equaliser band around 125 Hz, in dB. Positive boosts, negative cuts.",
     -12.0, 12.0, 0.0},  // 99
    {"eq_250",
     "Equaliser band around 250 Hz, in dB. Positive boosts, negative cuts.",
     -12.0, 12.0, 0.0},  // 100
    {"eq_500",
     "Equaliser band around 500 Hz, in dB. Positive boosts, negative cuts.",
     -12.0, 12.0, 0.0},  // 101
    {"eq_1k",
     "Equaliser band around 1 kHz, in dB. Positive boosts, negative cuts.",
     -12.0, 12.0, 0.0},  // 102
    {"eq_2k",
     "Equaliser band around 2 kHz, in dB. Positive boosts, negative cuts.",
     -12.0, 12.0, 0.0},  // 103
    {"eq_4k",
     "Equaliser band around 4 kHz, in dB. Positive boosts, negative cuts.",
     -12.0, 12.0, 0.0},  // 104
    {"eq_8k",
     "Equaliser high shelf above about 5.7 kHz, in dB. Positive boosts, negative cuts.",
     -12.0, 12.0, 0.0},  // 105
    {"presence",
     "Broad lift or cut around 2.5 kHz on the microphone mix, in dB. Positive brings the piano forward, negative sets it back.",
     -6.0, 12.0, 0.0},  // 106
    {"reverb_amount",
     "Amount of reverb added on top of the dry sound. 0 turns the reverb off; higher is wetter.",
     0.0, 1.0, 0.0},  // 107
    {"reverb_decay",
     "Reverb decay time (RT60), in seconds. Higher rings longer.",
     0.2, 10.0, 1.6},  // 108
    {"reverb_size",
     "Size of the space, from a small room at 0 to a large hall at 1.",
     0.0, 1.0, 0.5},  // 109
    {"reverb_predelay",
     "Gap before the reverb starts, in milliseconds. Higher puts more distance between the note and its reverb.",
     0.0, 80.0, 12.0},  // 110
    {"reverb_character",
     "The reverb's room number, set by the reverb type. 0 is the first generator.",
     0.0, 64.0, 15.0},  // 111
    {"reverb_brightness",
     "Brightness of the reverb, from dark at 0 to bright at 1.",
     0.0, 1.0, 0.5},  // 112
    {"gain",
     "Output gain in dB. Higher is louder.",
     -40.0, 12.0, 0.0},  // 113
    {"piano_level",
     "Level in dB set by the choice in the Piano list; it is added to the output gain.",
     -12.0, 12.0, 0.0},  // 114
    {"style_level",
     "Level in dB set by the choice in the Style list; it is added to the output gain.",
     -12.0, 12.0, 0.0},  // 115
    {"space_level",
     "Level in dB set by the choice in the Space list; it is added to the output gain.",
     -12.0, 12.0, 0.0},  // 116
    {"dynamics",
     "Whole-piano dynamic range in dB: how far the softest strike lies under the hardest, as a loudness meter "
     "reads it. 0 keeps the piano's own range; any other value sets the range to that many dB, so a small value "
     "narrows it and a large one widens it.",
     0.0, 60.0, 0.0},  // 117
};

// Adding or removing a row needs kKnobCount changed in step, or the build stops here.
static_assert(std::size(kRows) == kKnobCount, "the knob table has 118 rows");

// Runs at compile time. Each row is compared with every earlier row for duplicate names, which is
// quadratic but costs nothing at run time.
constexpr bool rows_are_sound() {
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        const ParamSpec& r = kRows[i];
        if (r.name.empty() || r.help.empty()) return false;
        // Written as a negated conjunction, so any default that does not compare as within its
        // range fails the check.
        if (!(r.min <= r.default_value && r.default_value <= r.max)) return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (kRows[j].name == r.name) return false;
        }
    }
    return true;
}
static_assert(rows_are_sound(), "every knob has a unique name, a help text and a default within its range");

// An extra name that Params::index maps onto a real knob name.
struct Alias {
    std::string_view name;
    std::string_view knob;
};
// Only Params::index consults these aliases. knob and knob_index look up exact names, so knob(p,
// "room") stops the program.
constexpr Alias kAliases[] = {
    {"room", "reverb_amount"},
    {"reverb_mix", "reverb_amount"},
    {"room_size", "reverb_size"},
};

// A linear scan that returns the first row whose name matches exactly, or nullopt when no row
// does.
std::optional<std::size_t> exact_index(std::string_view name) {
    for (std::size_t i = 0; i < PARAMS.size(); ++i) {
        if (PARAMS[i].name == name) return i;
    }
    return std::nullopt;
}

// Curve points: bar k (1..8) sits at MIDI key 12 * (k + 1), C1 = 24 ... C8 = 108.
constexpr int kFirstPoint = 24;
constexpr int kPointStep = 12;

// The key is clamped to the end bars and linear between neighbouring points. For example, key 60
// is point 4 exactly, so n = 4 and w = 0, giving bars[3]. Key 66 gives w = 0.5, the midpoint of
// bars[3] and bars[4]. Keys below 24 use bars[0], and keys at 108 or above use bars[7].
double curve_offset(const Bars& bars, std::uint8_t key) {
    int n = 0;  // number of curve points at or below the key
    while (n < 8 && kFirstPoint + kPointStep * n <= key) ++n;
    if (n == 0) return bars[0];
    if (n == 8) return bars[7];
    // lo is the highest curve point at or below the key. The uint8_t key is promoted to int, so
    // key - lo cannot wrap.
    const int lo = kFirstPoint + kPointStep * (n - 1);
    const double w = static_cast<double>(key - lo) / static_cast<double>(kPointStep);
    return (1.0 - w) * bars[n - 1] + w * bars[n];
}

// Adds delta and clamps to the knob's range. An unknown name stops the program through knob_index.
void nudge(Params& p, std::string_view name, double delta) {
    const std::size_t i = knob_index(name);
    p.values[i] = num::clamp(p.values[i] + delta, PARAMS[i].min, PARAMS[i].max);
}

// Multiplies the value and clamps it to the knob's range. A factor of 0 sets the knob to 0 when 0
// is inside its range.
void scale(Params& p, std::string_view name, double factor) {
    const std::size_t i = knob_index(name);
    p.values[i] = num::clamp(p.values[i] * factor, PARAMS[i].min, PARAMS[i].max);
}

using text::trim;

// Wraps the text in single quotes for error messages. Reserving the final size up front means at
// most one allocation.
std::string quoted(std::string_view s) {
    // Built by appending: g++ 12 warns falsely (-Wrestrict) on "'" + std::string.
    std::string out;
    out.reserve(s.size() + 2);
    out += '\'';
    out += s;
    out += '\'';
    return out;
}

// Overrides applied in listed order over the defaults through Params::set. Each value must lie
// within its knob's range, or preset() stops the program.
constexpr Override kForwardGrand[] = {
    {"tone_match", 0.0},
    {"even_keys", 0.0},
    {"body_low", 1.0},
    {"presence", 5.0},
    {"damper_drop", 0.0},
    {"stereo_low", 0.35},
    {"resonance_model", 0.0},
    {"resonance", 0.35},
    {"regulation", 0.0},
    {"regulation_model", 0.0},
    {"purity_model", 0.0},
    {"key_phases", 0.0},
    {"impact", 0.0},
    {"measured_strike", 0.0},
    {"build_model", 0.0},
    {"treble_motion", 0.0},
    {"knock", 0.3},
    {"hammer_noise", 0.3},
    {"tone", 0.5},
    {"beat_model", 0.0},
    {"ring_model", 0.0},
    {"hardness_model", 0.0},
};
// Changes only hammer hardness, velocity brightness and knock. Every other knob keeps its default.
constexpr Override kWarmGrand[] = {
    {"hardness", 0.3},
    {"velocity_brightness", 0.5},
    {"knock", 0.15},
};
// The same three knobs as kWarmGrand, pushed the other way.
constexpr Override kBrightGrand[] = {
    {"hardness", 0.75},
    {"velocity_brightness", 0.7},
    {"knock", 0.25},
};
// Sets most knobs explicitly, including many model-choice knobs set to 0. Knobs absent from the
// list, such as the mic and EQ knobs, keep their defaults.
constexpr Override kSatin[] = {
    {"size", 1.0},
    {"hardness", 0.5},
    {"velocity_brightness", 0.6},
    {"velocity_curve", 0.0},
    {"dynamic_range", 34.0},
    {"unison", 0.9},
    {"sustain", 1.0},
    {"top_dampers", 0.0},
    {"between_keys", 0.0},
    {"prompt_ratio", 5.0},
    {"aftersound", -18.0},
    {"damper", 1.0},
    {"stretch", 1.0},
    {"phantom", 0.2},
    {"body", 0.45},
    {"knock", 0.4},
    {"resonance", 0.35},
    {"width", 0.6},
    {"strike_position", 0.12},
    {"gain", 0.0},
    {"hammer_noise", 0.0},
    {"attack", 0.0},
    {"transient", 0.0},
    {"irregularity", 0.0},
    {"soundboard", 0.0},
    {"string_ring", 0.0},
    {"treble_taper", 0.0},
    {"hf_sustain", 1.0},
    {"tone", 0.5},
    {"phase_scatter", 0.0},
    {"bass_taper", 0.0},
    {"onset", 0.0},
    {"reverb_amount", 0.0},
    {"hammer_model", 0.0},
    {"body_ring", 0.3},
    {"body_low", 1.0},
    {"even_keys", 0.0},
    {"hf_register", 0.0},
    {"residual", 0.0},
    {"unison_register", 0.0},
    {"stereo_spread", 0.0},
    {"decay_register", 0.0},
    {"resonance_wash", 0.0},
    {"resonance_model", 0.0},
    {"regulation", 0.0},
    {"regulation_model", 0.0},
    {"purity_model", 0.0},
    {"key_phases", 0.0},
    {"impact", 0.0},
    {"measured_strike", 0.0},
    {"build_model", 0.0},
    {"treble_motion", 0.0},
    {"polarization", 0.69},
    {"rattle", 0.0},
    {"hf_ceiling", 0.0},
    {"presence", 0.0},
    {"tone_match", 0.0},
    {"damper_drop", 0.0},
    {"stereo_low", 0.35},
    {"beat_model", 0.0},
    {"ring_model", 0.0},
    {"hardness_model", 0.0},
};
// Only moves tone. resolved later turns tone 0.25 (t = -0.5) into lower hardness, transient and
// aftersound, and more treble taper.
constexpr Override kWarmConcert[] = {
    {"tone", 0.25},
};
// Tone 0.8 gives t = 0.6 in resolved. For example, hardness goes from 0.5 to 0.65 and treble_taper
// from 1 to 0.79.
constexpr Override kBellConcert[] = {
    {"tone", 0.8},
};
// Five knob changes over the defaults; each lies inside its knob's range.
constexpr Override kUpright[] = {
    {"size", 0.2},
    {"sustain", 0.3},
    {"body", 0.6},
    {"unison", 2.3},
    {"width", 0.4},
};

// Added by "default" only: the dampers weaken toward the treble.
constexpr Bars kDefaultDamperCurve = {-0.1, -0.2, -0.25, -0.3, -0.35, -0.4, -0.45, -0.7};

// Writes the doubles as "[a, b, ...]" through format_repr. A count of 0 writes "[]".
void append_list(std::string& out, const double* first, std::size_t count) {
    out += '[';
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ", ";
        out += num::format_repr(first[i]);
    }
    out += ']';
}

}  // namespace

// The table's order sets each knob's index, so inserting a row in the middle shifts the index of
// every later knob.
const std::array<ParamSpec, kKnobCount> PARAMS = std::to_array(kRows);

// The "default" entry has no overrides; preset() adds its damper curve instead.
const std::array<EnginePreset, kPresetCount> PRESETS = {{
    {"default",
     "Concert grand, balanced voicing",
     {}},
    {"forward_grand",
     "The default before the song-level tone match: rule-based voicing with a +5 dB presence lift (more forward upper mids, heavier bass)",
     {kForwardGrand}},
    {"warm_grand",
     "Concert grand with softer, darker hammers",
     {kWarmGrand}},
    {"bright_grand",
     "Concert grand with hard, bright hammers",
     {kBrightGrand}},
    {"satin",
     "Smooth, warm, slightly electric-piano-like voicing (realism features off)",
     {kSatin}},
    {"warm_concert",
     "Concert grand leaning warm and mellow (realism features on)",
     {kWarmConcert}},
    {"bell_concert",
     "Concert grand leaning bright, with bell-like ring and a crisper strike",
     {kBellConcert}},
    {"upright",
     "Upright piano: shorter strings, boxier body, shorter sustain",
     {kUpright}},
}};

// One value per table row, in table order, so values[i] always belongs to PARAMS[i].
Params::Params() {
    values.reserve(PARAMS.size());
    for (const ParamSpec& row : PARAMS) values.push_back(row.default_value);
}

// Aliases are checked first, so an alias resolves to its target's index. Any other name must match
// a row exactly.
std::optional<std::size_t> Params::index(std::string_view name) {
    for (const Alias& a : kAliases) {
        if (a.name == name) return exact_index(a.knob);
    }
    return exact_index(name);
}

// Accepts aliases, unlike knob. An unknown name stops the program instead of returning a Status.
double Params::get(std::string_view name) const {
    const auto i = index(name);
    if (!i) fatal("unknown param " + std::string(name));
    return values.at(*i);
}

// Out-of-range values are rejected, not clamped. For example, tuning = 500 fails with "out of
// range [415, 466]" and leaves the value as it was.
Status Params::set(std::string_view name, double value) {
    // "pattern" is accepted and stores nothing, so it never reaches the unknown-name error.
    if (name == "pattern") return Status::success();
    const auto i = index(name);
    if (!i) {
        return Error{"unknown parameter " + quoted(name) + " (see `corvalune-cli params`)"};
    }
    const ParamSpec& row = PARAMS[*i];
    // isfinite rejects NaN and both infinities before the range test.
    if (!std::isfinite(value) || value < row.min || value > row.max) {
        return Error{"parameter " + quoted(name) + " = " + num::format_plain(value) +
                     " out of range [" + num::format_plain(row.min) + ", " +
                     num::format_plain(row.max) + "]"};
    }
    values.at(*i) = value;
    return Status::success();
}

std::vector<std::pair<const ParamSpec*, double>> Params::iter() const {
    // Pairs rows with values only up to the shorter length, so a short values vector yields fewer
    // pairs rather than reading past its end.
    const std::size_t n = std::min(PARAMS.size(), values.size());
    std::vector<std::pair<const ParamSpec*, double>> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(&PARAMS[i], values[i]);
    return out;
}

// Returns a copy with every curve's offset for this key added and clamped to range. For example,
// the default damper curve at key 60 gives 1 + (-0.3) = 0.7.
Params Params::on_key(std::uint8_t key) const {
    Params out = *this;
    // The copy carries no curves, so passing the result through on_key again does not add the
    // offsets twice.
    out.curves.clear();
    for (const Curve& c : curves) {
        // A curve's knob index must fit both the table and this value vector. Otherwise the
        // program stops instead of writing out of bounds.
        if (c.knob >= PARAMS.size() || c.knob >= out.values.size()) {
            fatal("a curve names knob index " + std::to_string(c.knob) + ", beyond the knob table");
        }
        const ParamSpec& row = PARAMS[c.knob];
        out.values[c.knob] = num::clamp(out.values[c.knob] + curve_offset(c.bars, key), row.min, row.max);
    }
    return out;
}

// Reads tone and resonance_mix from *this and writes the changes into a copy. Both knobs stay in
// the result, so resolving an already resolved set applies them again.
Params Params::resolved() const {
    Params out = *this;
    // Maps tone from 0..1 to t in -1..1. The default 0.5 gives t = 0 and leaves every knob
    // untouched.
    const double t = (knob(*this, "tone") - 0.5) * 2.0;
    if (t != 0.0) {
        nudge(out, "hardness", 0.25 * t);
        nudge(out, "transient", 0.3 * t);
        nudge(out, "string_ring", 0.3 * t);
        nudge(out, "aftersound", 4.0 * t);
        nudge(out, "treble_taper", -0.35 * t);
        nudge(out, "hammer_noise", 0.15 * t);
        const std::size_t hf = knob_index("hf_sustain");
        // hf_sustain is scaled instead of nudged, and clamped to its own range [0.25, 4]. For
        // example, tone 1 multiplies it by 2^1.3 ≈ 2.46, and tone 0 by about 0.41.
        out.values[hf] = num::clamp(dm::pow(2.0, 1.3 * t) * out.values[hf], 0.25, 4.0);
    }
    // Runs after the tone nudges, so string_ring is nudged first and then scaled.
    const double m = knob(*this, "resonance_mix");
    // Mix 0 zeroes all four knobs, and mix 2 doubles them within range. For example, body 0.45
    // becomes 0.9, while resonance 0.65 becomes 1.3 and is clamped to 1.
    if (m != 1.0) {
        scale(out, "body", m);
        scale(out, "soundboard", m);
        scale(out, "resonance", m);
        scale(out, "string_ring", m);
    }
    return out;
}

// Sums four dB knobs. For example, gain -3 with piano_level +2 gives -1 dB.
double Params::output_gain_db() const {
    return knob(*this, "gain") + knob(*this, "piano_level") + knob(*this, "style_level") +
           knob(*this, "space_level");
}

// Curves are listed by knob index, not by name, each as (index, [bars]).
std::string Params::text() const {
    std::string out = "Params { values: ";
    append_list(out, values.data(), values.size());
    out += ", curves: [";
    for (std::size_t i = 0; i < curves.size(); ++i) {
        if (i > 0) out += ", ";
        out += '(';
        out += std::to_string(curves[i].knob);
        out += ", ";
        append_list(out, curves[i].bars.data(), curves[i].bars.size());
        out += ')';
    }
    out += "] }";
    return out;
}

// The name must appear in kCurveKnobs spelled exactly as given, since this check runs before alias
// resolution. The error lists the knobs that accept a curve.
Status Params::set_curve(std::string_view name, const Bars& bars) {
    if (std::find(kCurveKnobs.begin(), kCurveKnobs.end(), name) == kCurveKnobs.end()) {
        std::string list;
        for (const std::string_view k : kCurveKnobs) {
            if (!list.empty()) list += ", ";
            list += k;
        }
        return Error{quoted(name) + " takes no curve (those that do: " + list + ")"};
    }
    const auto i = index(name);
    if (!i) return Error{"unknown parameter " + quoted(name)};
    // Each bar may move the knob by at most its full slider span, with a 1e-9 tolerance. For
    // example, the damper's span is 1, so a bar of 1.2 is rejected.
    const double range = PARAMS[*i].max - PARAMS[*i].min;
    for (const double bar : bars) {
        // The negated comparison also rejects NaN, which isfinite catches first.
        if (!std::isfinite(bar) || !(std::fabs(bar) <= range + 1e-9)) {
            return Error{"curve of " + quoted(name) + ": a bar beyond the slider's range of " +
                         num::format_plain(range)};
        }
    }
    // Replaces any earlier curve for this knob, so each knob holds at most one curve.
    std::erase_if(curves, [&](const Curve& c) { return c.knob == *i; });
    // An all-zero curve only removes the knob's existing curve and stores nothing.
    if (std::any_of(bars.begin(), bars.end(), [](double b) { return b != 0.0; })) {
        curves.push_back({*i, bars});
        // Keeps curves ordered by knob index, so text() and on_key walk them in table order.
        std::stable_sort(curves.begin(), curves.end(),
                         [](const Curve& a, const Curve& b) { return a.knob < b.knob; });
    }
    return Status::success();
}

// Splits at the first '=' and then at each comma, trimming every field. Every field must parse as
// a number, and there must be exactly as many numbers as Bars holds. The name is trimmed and
// passed to set_curve, which checks it and the bar ranges.
Status Params::apply_curve(std::string_view text) {
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        return Error{"expected knob=b1,...,b" + std::to_string(Bars{}.size()) + ", got " + quoted(text)};
    }
    std::vector<double> numbers;
    std::string_view rest = text.substr(eq + 1);
    // A text with no comma still yields one number, which the count check below rejects.
    for (;;) {
        const std::size_t comma = rest.find(',');
        const auto number = num::parse_double(trim(rest.substr(0, comma)));
        if (!number) return Error{"invalid number in " + quoted(text)};
        numbers.push_back(*number);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    Bars bars{};
    if (numbers.size() != bars.size()) {
        return Error{"a curve has " + std::to_string(bars.size()) + " bars (C1 to C8): " + quoted(text)};
    }
    std::copy(numbers.begin(), numbers.end(), bars.begin());
    return set_curve(trim(text.substr(0, eq)), bars);
}

// Splits at the first '=' and trims both sides. The name and range checks, alias handling and the
// "pattern" exemption all come from set.
Status Params::apply_override(std::string_view text) {
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return Error{"expected key=value, got " + quoted(text)};
    const auto value = num::parse_double(trim(text.substr(eq + 1)));
    if (!value) return Error{"invalid number in " + quoted(text)};
    // A value that fails to parse is reported here, before set runs, so the knob keeps its old
    // value.
    return set(trim(text.substr(0, eq)), *value);
}

namespace params {

// Presets are found by exact name. The result starts from the table defaults, so knobs not named
// in the list keep them. If a list named a knob twice, the later entry would win.
Result<Params> preset(std::string_view name) {
    const auto row = std::find_if(PRESETS.begin(), PRESETS.end(),
                                  [&](const EnginePreset& p) { return p.name == name; });
    if (row == PRESETS.end()) {
        return Error{"unknown preset " + quoted(name) + " (see `corvalune-cli presets`)"};
    }
    Params out;
    for (const Override& o : row->overrides) {
        const Status s = out.set(o.knob, o.value);
        if (!s) fatal("preset values must be valid: " + s.error());
    }
    // Only "default" receives the damper curve. The bars weaken the damper from -0.1 at C1 to -0.7
    // at C8 and above, leaving 0.3 at the top.
    if (row->name == "default") {
        const Status s = out.set_curve("damper", kDefaultDamperCurve);
        if (!s) fatal("the default's curves must be valid: " + s.error());
    }
    return out;
}

}  // namespace params

// Exact names only, with no aliases. An unknown name stops the program, and values.at throws if
// the vector is shorter than the table.
double knob(const Params& params, std::string_view name) {
    return params.values.at(knob_index(name));
}

// Exact names only, with no aliases. Used wherever a missing knob means broken code rather than
// bad user input.
std::size_t knob_index(std::string_view name) {
    const auto i = exact_index(name);
    if (!i) fatal("unknown param " + std::string(name));
    return *i;
}

}  // namespace corvalune
