/*
 * Replays short event lists through a fresh `Dampers` and checks the per-key strike counts,
 * sostenuto latches, pedal flags and lifted state that result. The table test builds a new
 * `Dampers` per case, so no state carries between cases. Further tests cover the program stopping
 * on keys outside the 88-key range and the sustain-pedal engagement curve with the matching
 * `openness`. The last test checks that `Performance::note_count` counts note-ons.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/stream/dampers.hpp"
#include "engine/stream/midi.hpp"

namespace corvalune::stream {
namespace {

// Maps a MIDI note to its damper index: note 21 gives 0 and note 108 gives 87.
constexpr std::size_t ix(int midi) { return static_cast<std::size_t>(midi - 21); }

TEST(Dampers, EventSequences) {
    struct Case {
        const char* name;
        std::vector<EventKind> events;
        std::function<void(const Dampers&)> check;
    };
    using E = EventKind;
    const Case cases[] = {
        {"two strikes and one release keep the key down",
         {E::note_on(60, 90), E::note_on(60, 30), E::note_off(60)},
         [](const Dampers& d) {
             // Each note-on adds one to the count and each note-off takes one away, so 2 − 1
             // leaves 1 and the key stays lifted.
             EXPECT_EQ(d.held[ix(60)], 1u);
             EXPECT_TRUE(d.lifted(ix(60)));
         }},
        {"a release without a strike stays at zero",
         {E::note_off(60), E::note_off(60), E::note_on(60, 1)},
         [](const Dampers& d) { EXPECT_EQ(d.held[ix(60)], 1u); }},
        {"velocity 0 still counts as a strike", {E::note_on(21, 0)},
         [](const Dampers& d) { EXPECT_EQ(d.held[0], 1u); }},
        {"sostenuto catches the keys down when pressed",
         {E::note_on(60, 80), E::note_on(64, 80), E::sostenuto(100), E::note_off(60), E::note_off(64),
          E::note_on(67, 80), E::note_off(67)},
         [](const Dampers& d) {
             // The pedal at 100 catches keys 60 and 64 while they are down, so they stay latched
             // and lifted after their note-offs.
             EXPECT_TRUE(d.latched[ix(60)]);
             EXPECT_TRUE(d.latched[ix(64)]);
             EXPECT_TRUE(d.lifted(ix(60)));
             EXPECT_FALSE(d.latched[ix(67)]) << "pressed only after the pedal went down";
             EXPECT_FALSE(d.lifted(ix(67)));
             EXPECT_TRUE(d.sostenuto_down);
         }},
        {"sostenuto released clears every latch",
         {E::note_on(60, 80), E::sostenuto(64), E::note_off(60), E::sostenuto(63)},
         [](const Dampers& d) {
             // Value 63 reads as pedal up, which clears the latch; with no strike left, key 60
             // falls back to damped.
             EXPECT_FALSE(d.latched[ix(60)]);
             EXPECT_FALSE(d.sostenuto_down);
             EXPECT_FALSE(d.lifted(ix(60)));
         }},
        {"a second press latches nothing new",
         {E::sostenuto(127), E::note_on(62, 80), E::sostenuto(90), E::note_off(62)},
         [](const Dampers& d) { EXPECT_FALSE(d.latched[ix(62)]); }},
        {"a sustain value above 127 is stored as 127", {E::sustain(200)},
         [](const Dampers& d) { EXPECT_EQ(d.sustain, 127); }},
        {"soft 63 is up", {E::soft(100), E::soft(63)}, [](const Dampers& d) { EXPECT_FALSE(d.soft_down); }},
        {"soft 64 is down", {E::soft(64)}, [](const Dampers& d) { EXPECT_TRUE(d.soft_down); }},
        {"a channel level changes nothing", {E::sustain(40), E::level_db(-6.0f)},
         [](const Dampers& d) {
             EXPECT_EQ(d.sustain, 40);
             EXPECT_FALSE(d.soft_down);
             // A level event must leave every held count at zero, across all `kDamperKeys` keys.
             for (std::size_t k = 0; k < kDamperKeys; ++k) EXPECT_EQ(d.held[k], 0u);
         }},
        {"the keyboard's ends", {E::note_on(21, 1), E::note_on(108, 1)},
         [](const Dampers& d) {
             EXPECT_EQ(d.held[0], 1u);
             EXPECT_EQ(d.held[87], 1u);
         }},
    };
    // `SCOPED_TRACE` tags any failure inside the loop with the case's name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dampers d;
        for (const EventKind& e : c.events) d.apply(e);
        c.check(d);
    }
}

TEST(Dampers, KeysOffTheKeyboardStopTheProgram) {
    Dampers d;
    // Notes 20 and 109 lie one step outside the keyboard's 21..108 range on either side.
    EXPECT_DEATH(d.apply(EventKind::note_on(20, 64)), "outside the keyboard");
    EXPECT_DEATH(d.apply(EventKind::note_off(109)), "outside the keyboard");
}

TEST(Dampers, EngagementFollowsTheSustainPedal) {
    Dampers d;
    d.apply(EventKind::note_on(60, 80));
    EXPECT_EQ(d.engagement(ix(61)), 1.0) << "pedal up: every free key fully damped";
    EXPECT_EQ(d.engagement(ix(60)), 0.0) << "a key that is down is never damped";
    EXPECT_EQ(d.openness(), 0.0f);
    d.apply(EventKind::sustain(127));
    EXPECT_EQ(d.engagement(ix(61)), 0.0);
    EXPECT_EQ(d.openness(), 1.0f);
    d.apply(EventKind::sustain(64));
    // Sustain at 64 leaves a free key about 3% engaged.
    EXPECT_NEAR(d.engagement(ix(61)), 0.0298, 1e-4) << "half pedal: the steep curve near the top";
    // At half pedal the test requires `openness()` to equal 1 minus `pedal()`.
    EXPECT_EQ(d.openness(), 1.0f + static_cast<float>(-d.pedal()));
    // Monotone over the pedal's travel.
    for (int p = 1; p < 128; ++p)
        EXPECT_LT(pedal_engagement(static_cast<std::uint8_t>(p)), pedal_engagement(static_cast<std::uint8_t>(p - 1)));
    // A pedal value above 127 gives the same engagement as 127.
    EXPECT_EQ(pedal_engagement(255), pedal_engagement(127));
}

TEST(Performance, NoteCountCountsEveryNoteOn) {
    midi::Performance p;
    // A velocity-0 note-on and a note-on on channel 3 both count. The note-off and the sustain
    // event do not, which gives 3.
    p.events = {{EventKind::note_on(60, 80), 0.0, 0}, {EventKind::note_on(61, 0), 0.1, 0},
                {EventKind::note_off(60), 0.2, 0},    {EventKind::sustain(127), 0.3, 0},
                {EventKind::note_on(62, 1), 0.4, 3}};
    EXPECT_EQ(p.note_count(), 3u);
    EXPECT_EQ(midi::Performance{}.note_count(), 0u);
}

}  // namespace
}  // namespace corvalune::stream
