// The voice cap: which voice a note-on past the cap lets go, that it goes by
// the release glide and not at once, that fading voices are bounded too, and
// that an engine flooded with note-ons keeps its voices within the cap while
// every note-on still sounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/params/params.hpp"
#include "engine/stream/synth_engine.hpp"
#include "engine/stream/voice_cap.hpp"

using namespace corvalune;
using namespace corvalune::stream;
using synth::Voice;

namespace {

// A sounding voice of a key (index 0..87), or one already on its way out.
Voice made(std::size_t key, bool fading = false) {
    Voice v;
    v.key = key;
    v.oscs.resize(1);
    if (fading) v.release_target = 0.0f;
    return v;
}

std::vector<std::size_t> keys_of(const std::vector<Voice>& voices) {
    std::vector<std::size_t> out;
    for (const Voice& v : voices) out.push_back(v.key);
    return out;
}

std::vector<bool> fading_of(const std::vector<Voice>& voices) {
    std::vector<bool> out;
    for (const Voice& v : voices) out.push_back(synth::fading(v));
    return out;
}

}  // namespace

TEST(VoiceCap, APastTheCapNoteOnReleasesTheOldestReleasedVoice) {
    struct Case {
        const char* what;
        std::vector<Voice> voices;  // oldest first
        std::vector<std::size_t> held;
        std::vector<bool> fading_after;
    };
    const Case cases[] = {
        {"below the cap nothing changes", {made(1), made(2), made(3)}, {}, {false, false, false}},
        {"every key up: the oldest", {made(1), made(2), made(3), made(4)}, {}, {true, false, false, false}},
        {"held keys are passed over", {made(1), made(2), made(3), made(4)}, {1, 2}, {false, false, true, false}},
        {"a key struck again since counts as released",
         {made(1), made(2), made(1), made(4)},
         {1, 2, 4},
         {true, false, false, false}},
        {"fading voices neither count nor are chosen",
         {made(1, true), made(2), made(3), made(4), made(5)},
         {},
         {true, true, false, false, false}},
        {"fading voices leave room: three sounding of four kept is below the cap",
         {made(1, true), made(2), made(3), made(4)},
         {},
         {true, false, false, false}},
        {"every key held and none struck again: the oldest",
         {made(1), made(2), made(3), made(4)},
         {1, 2, 3, 4},
         {true, false, false, false}},
    };
    for (const Case& c : cases) {
        std::vector<Voice> voices = c.voices;
        Dampers dampers;
        for (const std::size_t k : c.held) dampers.held[k] = 1;
        synth::make_room(voices, dampers, 4, 8);
        EXPECT_EQ(fading_of(voices), c.fading_after) << c.what;
        EXPECT_EQ(voices.size(), c.voices.size()) << c.what << ": a released voice stays to fade out";
    }
}

TEST(VoiceCap, AFullListDropsTheOldestVoiceThatWasFadingAlready) {
    // Four sounding voices and four fading: the cap releases the oldest
    // sounding one (key 10), and the list, full at eight, loses its oldest
    // fading voice (key 11), not the one just released.
    std::vector<Voice> voices = {made(10), made(11, true), made(12, true), made(13),
                                 made(14, true), made(15), made(16), made(17, true)};
    synth::make_room(voices, Dampers{}, 4, 8);
    EXPECT_EQ(keys_of(voices), (std::vector<std::size_t>{10, 12, 13, 14, 15, 16, 17}));
    EXPECT_EQ(fading_of(voices), (std::vector<bool>{true, true, false, true, false, false, true}));
}

TEST(VoiceCap, AFloodOfNoteOnsWithThePedalHeldStaysWithinTheCap) {
    // Restrikes keep the earlier strike sounding, so voices pile up as fast
    // as notes come.
    Params keep = params::preset("default").value();
    ASSERT_TRUE(keep.set("restrike", 1.0).ok());
    SynthEngine e(keep, 48000, QualityLevel::Draft, 3);
    std::vector<float> l(kBlock), r(kBlock);
    e.event(0, EventKind::sustain(127));
    const std::size_t notes = synth::kMostVoices + 600;
    std::size_t most_kept = 0;
    for (std::size_t i = 0; i < notes; ++i) {
        const auto key = static_cast<std::uint8_t>(21 + i % 88);
        e.event(i % kBlock, EventKind::note_on(key, 90));
        e.event(i % kBlock, EventKind::note_off(key));
        if (i % 200 == 199) {
            e.process(l, r);
            most_kept = std::max(most_kept, e.active_voices());
        }
    }
    e.process(l, r);
    const auto& voices = e.kernel().voices;
    const auto sounding = static_cast<std::size_t>(
        std::count_if(voices.begin(), voices.end(), [](const Voice& v) { return !synth::fading(v); }));
    EXPECT_LE(sounding, synth::kMostVoices);
    EXPECT_LE(std::max(most_kept, voices.size()), synth::kMostKept + 1);
    // Every note-on sounded: the newest voice is the last note's.
    EXPECT_EQ(voices.back().key, (notes - 1) % 88);
    EXPECT_FALSE(synth::fading(voices.back()));
    for (const float x : l) EXPECT_TRUE(std::isfinite(x));
}
