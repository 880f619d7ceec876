#pragma once
// Selection lists: Piano, Style and Space. A list owns a group of knobs;
// choosing an entry sets every knob of the group, to the entry's value or back
// to the knob's default, plus a level knob that keeps the entries equally
// loud. Space entries may name a reverb type: a row of the room table.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/params/params.hpp"

namespace corvalune::selections {

using Pair = std::pair<std::string_view, double>;

struct Choice {
    std::string_view name;
    std::string_view description;
    std::span<const Pair> pairs;  // knob, value; in order
    std::optional<std::string_view> reverb;  // name of a reverb type
    double level;  // dB, written to the list's level knob
};

struct Selector {
    std::string_view name;
    std::span<const std::string_view> groups;
    std::string_view level_knob;
    std::span<const std::string_view> knobs;  // the level knob first
    std::span<const Choice> choices;

    // The first choice whose plain key equals the name's; none when no choice has it.
    const Choice* find(std::string_view name) const;

    // Every knob of the list with the value the choice gives it, in the order
    // of knobs: defaults, then the reverb type, the pairs and the level.
    std::vector<Pair> values(const Choice& choice) const;

    // Sets every value of values(choice) on the set.
    void apply(const Choice& choice, Params& params) const;
};

extern const Selector PIANO_LIST;
extern const Selector STYLE_LIST;
extern const Selector SPACE_LIST;

// The matching key of a name: its letters and digits (any script), each
// lower-cased by the full mapping, everything else dropped. "Living-Room",
// "LIVING ROOM" and "livingroom" share the key of "Living Room".
std::string plain(std::string_view text);

}  // namespace corvalune::selections

namespace corvalune::dsp {

// A reverb type: a name, a description and the six reverb knob values
// ("reverb_amount", "reverb_decay" s, "reverb_size", "reverb_predelay" ms,
// "reverb_brightness", "reverb_character").
struct ReverbType {
    std::string_view name;
    std::string_view description;
    double amount;
    double decay;
    double size;
    double predelay;
    double brightness;
    double character;
};

// "Off" and then every room of the room table, in display order.
std::vector<ReverbType> reverb_types();

}  // namespace corvalune::dsp
