/*
 * Tests for the selection lists: plain() reduces a name to a lower-cased key of letters and
 * digits, find() looks choices up by that key, apply() writes a choice's room, then its pairs,
 * then its level into a Params, and values() reports each knob of the list with the value it ends
 * at. A list whose knobs, pairs or rooms do not fit together stops the program when its values are
 * asked for.
 */
#include "engine/params/selections.hpp"

#include <gtest/gtest.h>

#include <set>

#include "engine/params/rooms.hpp"

namespace corvalune::selections {
namespace {

// The three lists are gathered so that one loop can check them all and notice a knob claimed by
// two of them.
const std::array<const Selector*, 3> kLists = {&PIANO_LIST, &STYLE_LIST, &SPACE_LIST};

// Looks the knob up through knob_index and returns its default from PARAMS; the reset checks
// compare against this.
double default_of(std::string_view knob) { return PARAMS[knob_index(knob)].default_value; }

TEST(Plain, KeepsLettersAndDigitsLowerCased) {
    const std::string room = plain("Living Room");
    EXPECT_EQ(room, "livingroom");
    // Each spelling differs from the first only in case, spaces, hyphens, underscores or
    // punctuation, so every one reduces to the same key.
    for (const char* spelling : {"living room", "LIVING ROOM", "Living-Room", "LivingRoom", " living_room! "}) {
        EXPECT_EQ(plain(spelling), room) << spelling;
    }
    EXPECT_EQ(plain("Honky-tonk"), "honkytonk");
    EXPECT_EQ(plain("Studio 2"), "studio2");
    EXPECT_EQ(plain(""), "");
    // Punctuation and spaces alone leave nothing, the same key as the empty string.
    EXPECT_EQ(plain("--- !"), "");
    // Any script; the full lower-case mapping may give several characters.
    EXPECT_EQ(plain("Ĉambro Ü"), "ĉambroü");
    EXPECT_EQ(plain("ΣΑΛΑ"), "σαλα");  // no final-sigma context: each letter on its own
    EXPECT_EQ(plain("İ"), "i\u0307");
    EXPECT_EQ(plain("Зал №٣"), "зал٣");  // Arabic-Indic digit kept, the numero sign dropped
    EXPECT_EQ(plain("ハ ー ル"), "ハール");
    // Broken UTF-8 is dropped, not passed through.
    EXPECT_EQ(plain("a\xff" "b"), "ab");
}

TEST(Selector, FindByKey) {
    for (const char* name : {"Living Room", "living room", "LIVING ROOM", "Living-Room"}) {
        // The match is made on the plain key, so every spelling that reduces to "livingroom"
        // returns the choice stored as "Living Room".
        const Choice* c = SPACE_LIST.find(name);
        ASSERT_NE(c, nullptr) << name;
        EXPECT_EQ(c->name, "Living Room");
    }
    EXPECT_EQ(SPACE_LIST.find("Hall"), nullptr);
    EXPECT_EQ(SPACE_LIST.find(""), nullptr);
    // The stored name keeps its hyphen; the search still matches because plain drops it from both
    // sides.
    const Choice* honky = STYLE_LIST.find("Honkytonk");
    ASSERT_NE(honky, nullptr);
    EXPECT_EQ(honky->name, "Honky-tonk");
    EXPECT_EQ(PIANO_LIST.find("concert grand")->name, "Concert Grand");
}

// The static data is consistent: every knob is in the table once, the level
// knob comes first, names are distinct by key, and every choice of every list
// applies without a stop and leaves exactly its values behind.
TEST(Selector, EveryChoiceApplies) {
    // Grows list by list, so while the first list is checked, the knobs of later lists are not yet
    // in it and must stay untouched too.
    std::set<std::string_view> owned;
    for (const Selector* list : kLists) {
        SCOPED_TRACE(std::string(list->name));
        ASSERT_FALSE(list->knobs.empty());
        EXPECT_EQ(list->knobs[0], list->level_knob);
        for (const std::string_view k : list->knobs) {
            EXPECT_TRUE(Params::index(k).has_value()) << k;
            EXPECT_TRUE(owned.insert(k).second) << k << " belongs to two lists";
        }
        // A fresh set for each list: two lists may share a key, one list may not.
        std::set<std::string> keys;
        for (const Choice& c : list->choices) {
            EXPECT_TRUE(keys.insert(plain(c.name)).second) << c.name;
            // The address must match, so find returns the stored element itself, not an equal
            // copy.
            EXPECT_EQ(list->find(c.name), &c);
            // Each choice is applied to a default Params, so nothing from the choice before can
            // hide a knob the choice fails to set.
            Params p;
            list->apply(c, p);
            const auto values = list->values(c);
            ASSERT_EQ(values.size(), list->knobs.size());
            for (std::size_t i = 0; i < values.size(); ++i) {
                EXPECT_EQ(values[i].first, list->knobs[i]);
                EXPECT_EQ(p.get(values[i].first), values[i].second) << c.name << " " << values[i].first;
            }
            EXPECT_EQ(p.get(list->level_knob), c.level);
            for (const auto& [knob, value] : c.pairs) EXPECT_EQ(p.get(knob), value) << c.name << " " << knob;
            // Knobs outside the list are untouched.
            const Params fresh;
            for (std::size_t i = 0; i < kKnobCount; ++i) {
                // Only knobs outside every list seen so far, and outside this one, must still
                // equal a default Params.
                if (owned.count(PARAMS[i].name) == 0 &&
                    std::find(list->knobs.begin(), list->knobs.end(), PARAMS[i].name) == list->knobs.end()) {
                    EXPECT_EQ(p.values[i], fresh.values[i]) << PARAMS[i].name;
                }
            }
        }
    }
}

// Cathedral and then At the Keys change the space knobs; Dry must then bring all of them back to
// their defaults.
TEST(Selector, DryResetsTheWholeSpaceList) {
    Params p;
    SPACE_LIST.apply(*SPACE_LIST.find("Cathedral"), p);
    EXPECT_EQ(p.get("reverb_character"), 22);
    EXPECT_EQ(p.get("mic_ambient"), 0.6);
    SPACE_LIST.apply(*SPACE_LIST.find("At the Keys"), p);
    SPACE_LIST.apply(*SPACE_LIST.find("Dry"), p);
    for (const std::string_view k : SPACE_LIST.knobs) EXPECT_EQ(p.get(k), default_of(k)) << k;
    EXPECT_EQ(p.get("mic_side"), 1);
    EXPECT_EQ(p.get("mic_player"), 0);
    EXPECT_EQ(p.get("reverb_amount"), 0);
    EXPECT_EQ(p.get("space_level"), 0);
    // The whole Params equals a default one, so nothing written by the earlier choices outlives
    // Dry.
    EXPECT_EQ(p, Params{});
}

TEST(Selector, RoomThenPairsThenLevel) {
    Params p;
    SPACE_LIST.apply(*SPACE_LIST.find("Cavern"), p);
    // Row 27 is Cavern, and its character is 28, one above its index, as the reverb type check
    // below also assumes.
    const auto& cavern = reverb::REVERB_ROOMS[27];
    EXPECT_EQ(p.get("reverb_amount"), 0.5);  // the pair overrides the room's amount
    EXPECT_EQ(p.get("reverb_decay"), cavern.decay);
    EXPECT_EQ(p.get("reverb_size"), cavern.size);
    EXPECT_EQ(p.get("reverb_predelay"), cavern.predelay);
    EXPECT_EQ(p.get("reverb_brightness"), cavern.brightness);
    EXPECT_EQ(p.get("reverb_character"), 28);
    EXPECT_EQ(p.get("space_level"), -4.5);

    // Close is applied over Cavern, so each of these values must replace the one Cavern left.
    SPACE_LIST.apply(*SPACE_LIST.find("Close"), p);
    EXPECT_EQ(p.get("reverb_character"), 1);
    EXPECT_EQ(p.get("reverb_amount"), 0.15);
    EXPECT_EQ(p.get("mic_inside"), 0.6);
    EXPECT_EQ(p.get("mic_player"), 0);
    EXPECT_EQ(p.get("mic_width"), 1);

    // Small Upright and a hand-set seed are written first; Grand must still leave all five knobs
    // at their defaults, including seed, which it never names.
    Params q;
    PIANO_LIST.apply(*PIANO_LIST.find("Small Upright"), q);
    ASSERT_TRUE(q.set("seed", 1234).ok());
    PIANO_LIST.apply(*PIANO_LIST.find("Grand"), q);
    for (const char* k : {"size", "hammer_weight", "strike_position", "seed", "piano_level"}) {
        EXPECT_EQ(q.get(k), default_of(k)) << k;
    }
}

// The display order is not table order: types[25] is Cavern, which is row 27 of REVERB_ROOMS.
TEST(ReverbTypes, DisplayOrder) {
    const auto types = dsp::reverb_types();
    ASSERT_EQ(types.size(), 29u);
    EXPECT_EQ(types[0].name, "Off");
    EXPECT_EQ(types[0].description, "no reverb");
    EXPECT_EQ(types[0].amount, 0);
    EXPECT_EQ(types[0].character, 15);
    // "Off" is the knobs' defaults.
    EXPECT_EQ(types[0].decay, default_of("reverb_decay"));
    EXPECT_EQ(types[0].size, default_of("reverb_size"));
    EXPECT_EQ(types[0].predelay, default_of("reverb_predelay"));
    EXPECT_EQ(types[0].brightness, default_of("reverb_brightness"));
    EXPECT_EQ(types[0].character, default_of("reverb_character"));
    EXPECT_EQ(types[1].name, "Ambience");
    EXPECT_EQ(types[10].name, "Banquet Hall");
    EXPECT_EQ(types[10].character, 26);
    EXPECT_EQ(types[28].name, "Dark Plate");
    EXPECT_EQ(types[28].character, 24);
    EXPECT_EQ(types[25].name, "Cavern");
    // Every room once, with its own row's values.
    std::set<double> characters;
    // Character c selects row c - 1; 28 distinct characters, all in 1..28, over 28 rooms means
    // each room is shown once.
    for (std::size_t i = 1; i < types.size(); ++i) {
        const auto c = static_cast<std::size_t>(types[i].character);
        ASSERT_GE(c, 1u);
        ASSERT_LE(c, 28u);
        characters.insert(types[i].character);
        const auto& row = reverb::REVERB_ROOMS[c - 1];
        EXPECT_EQ(types[i].name, row.name);
        EXPECT_EQ(types[i].decay, row.decay);
        EXPECT_EQ(types[i].predelay, row.predelay);
    }
    EXPECT_EQ(characters.size(), 28u);
}

// A list whose data does not hold together stops the program.
TEST(SelectorDeathTest, InconsistentDataStops) {
    static constexpr std::array<std::string_view, 2> knobs = {"space_level", "mic_side"};
    static constexpr std::array<Pair, 1> stray = {{{"mic_inside", 0.5}}};
    static const std::array<Choice, 3> choices = {{
        {"Bad Pair", "", stray, std::nullopt, 0},
        {"Bad Room", "", {}, "Ballroom", 0},
        {"Room Outside", "", {}, "Studio", 0},
    }};
    // Each choice carries one fault, and values() is the call that must stop, naming the choice,
    // the fault and the list.
    const Selector list{"Test", {}, "space_level", knobs, choices};
    EXPECT_DEATH(list.values(choices[0]), "Bad Pair: mic_inside is not a knob of Test");
    EXPECT_DEATH(list.values(choices[1]), "Bad Room: no reverb type Ballroom");
    // Studio is a known room, but a room writes reverb_amount, which Test does not hold, so it
    // stops as well.
    EXPECT_DEATH(list.values(choices[2]), "Room Outside: reverb_amount is not a knob of Test");
}

}  // namespace
}  // namespace corvalune::selections
