/*
 * Defines the Piano, Style and Space selectors: lists of knob names with preset choices that each
 * set some knobs, plus the selector's level knob. Selector::find matches a wanted name against the
 * choices after both pass through plain, which keeps only letters and digits, lowercased.
 * Selector::values builds a full knob list from the defaults, then writes the reverb type's six
 * knobs, then the choice's pairs, then its level, each later write winning. apply pushes that list
 * into Params and stops through fatal on any error. dsp::reverb_types lists the rooms of the room
 * table in display order after an "Off" entry.
 */
#include "engine/params/selections.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "engine/params/rooms.hpp"
#include "engine/util/fatal.hpp"

namespace corvalune::selections {
namespace {

constexpr std::array<std::string_view, 2> kPianoGroups = {"Build", "Character"};
constexpr std::array<std::string_view, 17> kPianoKnobs = {
    "piano_level", "size", "strike_position", "hammer_weight", "build_model", "seed", "character", "variation", "variation_seed", "seed_knobs", "template", "seed_spread", "seed_range", "attractor", "seed_depth", "seed_texture", "key_variation"};
// Each Pair is a knob name and the value a choice gives it. Knobs a choice leaves out are reset to
// their defaults by Selector::values.
constexpr std::array<Pair, 2> kPiano1 = {{{"size", 1.5}, {"hammer_weight", 1.3}}};
constexpr std::array<Pair, 2> kPiano2 = {{{"size", 0.7}, {"hammer_weight", 0.9}}};
constexpr std::array<Pair, 2> kPiano3 = {{{"size", 0.55}, {"hammer_weight", 1.15}}};
constexpr std::array<Pair, 3> kPiano4 = {{{"size", 0.45}, {"strike_position", 0.135}, {"hammer_weight", 0.85}}};
// Each Choice gives, in order, a name, a description, its pairs, an optional reverb type name and
// the value written to the selector's level knob. "Grand" sets only that level, 0.
const std::array<Choice, 5> kPianoChoices = {{
    {"Grand", "the piano as measured: a 2 m grand, no character added", {}, std::nullopt, 0},
    {"Concert Grand", "the longest strings and heavier hammers: a cleaner, fuller bass, a longer ring, a rounder strike", kPiano1, std::nullopt, -0.7},
    {"Baby Grand", "a short grand: a little quicker, a lighter bottom", kPiano2, std::nullopt, 0.7},
    {"Upright", "a full-size upright", kPiano3, std::nullopt, 0.9},
    {"Small Upright", "a short upright: thin bass, short ring, light hammers", kPiano4, std::nullopt, 1.4},
}};

constexpr std::array<std::string_view, 5> kStyleGroups = {"Hammer", "Strike", "Strings", "Sustain", "Body & ring"};
// Every knob named in a style's pairs must appear in this list; otherwise Selector::values calls
// fatal when that style is used.
constexpr std::array<std::string_view, 56> kStyleKnobs = {
    "style_level", "tone", "hardness", "hammer_model", "tone_match", "between_keys", "attack", "onset", "transient", "strike", "strike_level", "unison_strike", "even_keys", "even_tone", "impact", "knock", "hammer_noise", "residual", "ping", "measured_strike", "age", "stretch", "unison", "beating", "treble_motion", "purity", "unison_register", "polarization", "rattle", "phantom", "purity_model", "key_phases", "sustain", "hf_ceiling", "hf_sustain", "hf_register", "prompt_ratio", "prompt_model", "aftersound", "bell", "treble_fall", "resonance_mix", "body", "body_low", "body_ring", "soundboard", "phase_scatter", "resonance", "resonance_tone", "resonance_model", "irregularity", "resonance_wash", "bass_taper", "treble_taper", "decay_register", "string_ring"};
constexpr std::array<Pair, 5> kStyle1 = {{{"tone", 0.45}, {"impact", 0.3}, {"knock", 0.2975}, {"sustain", 0.4725}, {"resonance", 0.75}}};
constexpr std::array<Pair, 5> kStyle2 = {{{"hardness", 0.38}, {"tone", 0.47}, {"impact", 0.3}, {"knock", 0.2975}, {"ping", 0.7}}};
constexpr std::array<Pair, 3> kStyle3 = {{{"tone", 0.57}, {"ping", 0.9}, {"impact", 0.6}}};
constexpr std::array<Pair, 8> kStyle4 = {{{"tone", 0.55}, {"ping", 0.8}, {"purity", 0.85}, {"impact", 0.7}, {"unison", 1.15}, {"beating", 0.36}, {"resonance_mix", 0.8}, {"phantom", 0.1}}};
constexpr std::array<Pair, 9> kStyle5 = {{{"hardness", 0.58}, {"attack", 0.95}, {"strike", 1.56}, {"impact", 1}, {"knock", 0.49}, {"hammer_noise", 0.6}, {"ping", 0.8}, {"bell", 0.4}, {"phantom", 0.3}}};
constexpr std::array<Pair, 8> kStyle6 = {{{"hardness", 0.45}, {"tone", 0.48}, {"impact", 0.4}, {"knock", 0.4375}, {"hammer_noise", 0.6}, {"ping", 0.6}, {"bell", 0.7}, {"resonance", 0.75}}};
constexpr std::array<Pair, 10> kStyle7 = {{{"hardness", 0.38}, {"tone", 0.43}, {"attack", 0.6}, {"impact", 0.2}, {"ping", 0.7}, {"sustain", 0.5265}, {"aftersound", -18.99}, {"resonance_mix", 1.4}, {"resonance", 0.85}, {"body_ring", 1.6}}};
constexpr std::array<Pair, 7> kStyle8 = {{{"tone", 0.57}, {"bell", 1.2}, {"sustain", 0.5445}, {"purity", 0.9}, {"impact", 0.3}, {"hf_sustain", 1.4}, {"beating", 0.7}}};
constexpr std::array<Pair, 10> kStyle9 = {{{"tone", 0.25}, {"hardness", 0.1}, {"attack", 0.4}, {"transient", 0.3}, {"strike", 0.48}, {"impact", 0}, {"ping", 0}, {"knock", 0.6125}, {"hammer_noise", 0.9}, {"sustain", 0.4095}}};
constexpr std::array<Pair, 11> kStyle10 = {{{"tone", 0.57}, {"hardness", 0.14}, {"hammer_model", 0.71}, {"attack", 0}, {"onset", 0.29}, {"transient", 1}, {"impact", 2.57}, {"knock", 1}, {"age", 1}, {"rattle", 0.86}, {"bell", 0.57}}};
constexpr std::array<Pair, 8> kStyle11 = {{{"tone", 0.55}, {"hardness", 0.58}, {"unison", 5}, {"beating", 1}, {"age", 0.6}, {"purity", 0.3}, {"rattle", 0.2}, {"bell", 0.3}}};
const std::array<Choice, 12> kStyleChoices = {{
    {"Natural", "as voiced by ear: the default", {}, std::nullopt, 0},
    {"Classical", "the piano as measured, plainly: a quieter strike, a longer ring, more of the strings ringing along", kStyle1, std::nullopt, -0.2},
    {"Warm", "softer felt, a gentler strike: less of the upper middle, the top kept", kStyle2, std::nullopt, 0.1},
    {"Bright", "a brighter voicing: more ping and sparkle at the top, the middle kept", kStyle3, std::nullopt, -0.5},
    {"Pop", "clear, even and clean, a little dry", kStyle4, std::nullopt, -0.1},
    {"Rock", "a strike that cuts through: firmer felt, more knock and impact, the bass kept full", kStyle5, std::nullopt, -0.2},
    {"Jazz", "round and close, between Warm and Natural: softer felt, a present knock, more ring between the strings", kStyle6, std::nullopt, 0.2},
    {"Cinematic", "dark, soft and lingering, the body ringing on", kStyle7, std::nullopt, -1.9},
    {"New Age", "clear and bell-like, long and pure", kStyle8, std::nullopt, -1.9},
    {"Felt", "a felt strip under the hammers: muffled, close, the action heard", kStyle9, std::nullopt, 0.9},
    {"Worn", "an old instrument: packed felt, keys out of tune, rattling, a hard knock", kStyle10, std::nullopt, -1.2},
    {"Honky-tonk", "unisons far apart, firm hammers, an old instrument", kStyle11, std::nullopt, -0.3},
}};

constexpr std::array<std::string_view, 2> kSpaceGroups = {"Mics", "Reverb & output"};
constexpr std::array<std::string_view, 16> kSpaceKnobs = {
    "space_level", "mic_inside", "mic_player", "mic_side", "mic_ambient", "mic_width", "stereo_low", "presence", "stereo_spread", "width", "reverb_amount", "reverb_decay", "reverb_size", "reverb_predelay", "reverb_brightness", "reverb_character"};
constexpr std::array<Pair, 2> kSpace1 = {{{"mic_inside", 0.6}, {"mic_side", 0.7}}};
constexpr std::array<Pair, 5> kSpace2 = {{{"mic_player", 1}, {"mic_side", 0}, {"mic_width", 1.7}, {"stereo_low", 0.72}, {"presence", 6.9}}};
constexpr std::array<Pair, 2> kSpace3 = {{{"mic_side", 0.8}, {"mic_ambient", 0.3}}};
constexpr std::array<Pair, 4> kSpace4 = {{{"mic_inside", 1}, {"mic_side", 0.5}, {"mic_ambient", 0.3}, {"presence", 9}}};
constexpr std::array<Pair, 2> kSpace5 = {{{"mic_inside", 0.4}, {"mic_side", 0.8}}};
constexpr std::array<Pair, 2> kSpace6 = {{{"mic_inside", 0.25}, {"mic_side", 0.85}}};
constexpr std::array<Pair, 1> kSpace7 = {{{"mic_ambient", 0.2}}};
constexpr std::array<Pair, 2> kSpace8 = {{{"mic_side", 0.85}, {"mic_ambient", 0.35}}};
constexpr std::array<Pair, 3> kSpace9 = {{{"mic_side", 0.85}, {"mic_ambient", 0.4}, {"mic_width", 1.3}}};
constexpr std::array<Pair, 2> kSpace10 = {{{"mic_side", 0.7}, {"mic_ambient", 0.6}}};
// Cavern's reverb_amount 0.5 replaces the amount its reverb type sets, because pairs are written
// after the reverb knobs.
constexpr std::array<Pair, 4> kSpace11 = {{{"mic_side", 0.5}, {"mic_ambient", 0.9}, {"mic_width", 1.5}, {"reverb_amount", 0.5}}};
// Each reverb name must equal a name from dsp::reverb_types() exactly, since values compares
// without plain and calls fatal when none matches.
const std::array<Choice, 12> kSpaceChoices = {{
    {"Dry", "the side microphones alone, no room: the piano as it is measured", {}, std::nullopt, 0},
    {"Close", "microphones over the strings too: bright, wide, right in front", kSpace1, "Ambience", 0.1},
    {"At the Keys", "heard from the bench in a small room: forward and wide", kSpace2, "Small Room", -3.3},
    {"Living Room", "a home piano, heard from a few steps away", kSpace3, "Living Room", -0.1},
    {"Studio", "a treated recording room, microphones over the strings and at the side, and a few steps back: where the player starts", kSpace4, "Studio", -0.2},
    {"Pop Plate", "close microphones and a bright plate", kSpace5, "Plate", 0},
    {"Jazz Club", "low ceiling, close and dark", kSpace6, "Jazz Club", -0.7},
    {"Chamber Hall", "a mid-size hall for solo piano", kSpace7, "Chamber Hall", 0},
    {"Concert Hall", "the classic concert sound, from the stalls", kSpace8, "Concert Hall", -0.9},
    {"Scoring Stage", "wide and detailed: the film-score room", kSpace9, "Scoring Stage", -1.7},
    {"Cathedral", "huge and very long, heard from far back", kSpace10, "Cathedral", -1.1},
    {"Cavern", "vaster than a cathedral: the piano far off in a long dark tail", kSpace11, "Cavern", -4.5},
}};

// The order matches the six values that Selector::values reads from a ReverbType, and index i of
// one list is written to index i of the other.
constexpr std::array<std::string_view, 6> kReverbKnobs = {"reverb_amount",   "reverb_decay",      "reverb_size",
                                                          "reverb_predelay", "reverb_brightness", "reverb_character"};

// A character counts if it has the Unicode Alphabetic property or falls in one of the three number
// categories: decimal digit, letter number or other number.
bool alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(c)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Each level knob also appears in its selector's knob list, which the final write in values
// depends on.
const Selector PIANO_LIST{"Piano", kPianoGroups, "piano_level", kPianoKnobs, kPianoChoices};
const Selector STYLE_LIST{"Style", kStyleGroups, "style_level", kStyleKnobs, kStyleChoices};
const Selector SPACE_LIST{"Space", kSpaceGroups, "space_level", kSpaceKnobs, kSpaceChoices};

// Each code point is read in turn, advancing one UTF-16 unit or two for a surrogate pair. Anything
// that is not a letter or number is dropped, so "Honky-tonk", "honky tonk" and "HONKYTONK" all
// become "honkytonk". The root locale keeps the lowercasing free of any one language's rules.
std::string plain(std::string_view text) {
    const icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString out;
    for (int32_t i = 0; i < in.length();) {
        const UChar32 c = in.char32At(i);
        i += U16_LENGTH(c);
        if (!alphanumeric(c)) continue;
        // One character at a time, so no neighbour changes the mapping (a
        // capital sigma stays the ordinary small sigma at a word's end).
        icu::UnicodeString one(c);
        one.toLower(icu::Locale::getRoot());
        out += one;
    }
    std::string key;
    out.toUTF8String(key);
    return key;
}

// The first choice whose name normalizes to the same key wins, and nullptr means no choice
// matched.
const Choice* Selector::find(std::string_view wanted) const {
    const std::string key = plain(wanted);
    for (const Choice& c : choices)
        if (plain(c.name) == key) return &c;
    return nullptr;
}

// The list starts with every knob of the selector at its default from PARAMS, in knob-list order.
// So a choice also resets the knobs it does not name.
std::vector<Pair> Selector::values(const Choice& choice) const {
    std::vector<Pair> entries;
    entries.reserve(knobs.size());
    for (const std::string_view k : knobs) entries.emplace_back(k, PARAMS[knob_index(k)].default_value);

    // The lookup is linear, and a knob outside this selector's list calls fatal instead of being
    // added. A knob written twice keeps the last value.
    const auto write = [&](std::string_view knob, double value) {
        const auto at = std::find_if(entries.begin(), entries.end(), [&](const Pair& e) { return e.first == knob; });
        if (at == entries.end()) {
            fatal(std::string(choice.name) + ": " + std::string(knob) + " is not a knob of " + std::string(name));
        }
        at->second = value;
    };

    if (choice.reverb) {
        // The reverb type list is rebuilt on every call.
        const std::vector<dsp::ReverbType> types = dsp::reverb_types();
        const auto type = std::find_if(types.begin(), types.end(),
                                       [&](const dsp::ReverbType& t) { return t.name == *choice.reverb; });
        if (type == types.end()) {
            fatal(std::string(choice.name) + ": no reverb type " + std::string(*choice.reverb));
        }
        const std::array<double, 6> v = {type->amount,   type->decay,      type->size,
                                         type->predelay, type->brightness, type->character};
        for (std::size_t i = 0; i < kReverbKnobs.size(); ++i) write(kReverbKnobs[i], v[i]);
    }
    for (const auto& [knob, value] : choice.pairs) write(knob, value);
    write(level_knob, choice.level);
    return entries;
}

// Knobs are set in the order values returns them, which is the selector's knob-list order. The
// first failing set calls fatal with the choice's name.
void Selector::apply(const Choice& choice, Params& params) const {
    for (const auto& [knob, value] : values(choice)) {
        const Status s = params.set(knob, value);
        if (!s.ok()) fatal(std::string(choice.name) + ": " + s.error());
    }
}

}  // namespace corvalune::selections

namespace corvalune::dsp {
namespace {

// The display order of the room names, used only for sorting in reverb_types.
constexpr std::array<std::string_view, 28> kDisplayOrder = {
    "Ambience", "Practice Room", "Small Room", "Living Room", "Wood Room", "Studio", "Live Room", "Salon", "Jazz Club", "Banquet Hall", "Chamber", "Scoring Stage", "Chamber Hall", "Opera House", "Shoebox Hall", "Concert Hall", "Modern Hall", "Bright Hall", "Dark Hall", "Large Hall", "School Gym", "Chapel", "Church", "Cathedral", "Cavern", "Stadium", "Plate", "Dark Plate"};

}  // namespace

// Each room's character is its row index plus 1, as the room table defines. Names missing from
// kDisplayOrder get position 28, past every listed room. The stable sort keeps such rooms in table
// order among themselves. "Off" always comes first, with amount 0.
std::vector<ReverbType> reverb_types() {
    std::vector<ReverbType> rooms;
    for (std::size_t i = 0; i < reverb::REVERB_ROOMS.size(); ++i) {
        const reverb::RoomRow& r = reverb::REVERB_ROOMS[i];
        rooms.push_back({r.name, r.description, r.amount, r.decay, r.size, r.predelay, r.brightness,
                         static_cast<double>(i + 1)});
    }
    // Rooms the display order does not list would come after all listed ones.
    const auto position = [](const ReverbType& t) {
        return static_cast<std::size_t>(std::find(kDisplayOrder.begin(), kDisplayOrder.end(), t.name) -
                                        kDisplayOrder.begin());
    };
    std::stable_sort(rooms.begin(), rooms.end(),
                     [&](const ReverbType& a, const ReverbType& b) { return position(a) < position(b); });
    // "Off" holds the knobs' defaults: amount 0 switches the room off.
    std::vector<ReverbType> types{{"Off", "no reverb", 0.0, 1.6, 0.5, 12.0, 0.5, 15.0}};
    types.insert(types.end(), rooms.begin(), rooms.end());
    return types;
}

}  // namespace corvalune::dsp
