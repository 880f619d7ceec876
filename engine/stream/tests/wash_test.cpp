// The pedal wash from a voice's wash reach, made with the voice, sets the
// same strings ringing, bit for bit, as the wash worked out in full from the
// oscillators alone: for voices that have lost oscillators, at the levels and
// pedal depths they reached, with strings already ringing in the bank.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/params/params.hpp"
#include "engine/stream/synth_engine.hpp"
#include "engine/stream/tests/paths.hpp"
#include "engine/stream/wash.hpp"

namespace corvalune::stream {
namespace {

constexpr double kRate = 48000.0;

void expect_same_banks(const Bank& a, const Bank& b) {
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(a.keys(), b.keys());
    for (std::size_t i = 0; i < a.size(); ++i) {
        const BankRecord& x = a.records()[i];
        const BankRecord& y = b.records()[i];
        EXPECT_TRUE(test::same(x.osc.state, y.osc.state)) << i;
        EXPECT_TRUE(test::same(x.osc.step, y.osc.step)) << i;
        EXPECT_TRUE(test::same(x.osc.step_damped, y.osc.step_damped)) << i;
        EXPECT_EQ(x.osc.left_gain, y.osc.left_gain) << i;
        EXPECT_EQ(x.osc.right_sin, y.osc.right_sin) << i;
        EXPECT_EQ(x.osc.right_cos, y.osc.right_cos) << i;
        EXPECT_EQ(x.hold, y.hold) << i;
        EXPECT_EQ(x.landing.damped, y.landing.damped) << i;
    }
}

TEST(Wash, FromTheVoicesReachAsInFull) {
    struct Case {
        const char* what;
        std::uint8_t sustain;  // where the pedal stands before the wash
        int blocks;            // rendered since the notes started
    };
    const Case cases[] = {{"fresh notes, pedal up", 0, 2}, {"ringing notes, pedal half down", 40, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SynthEngine e(params::preset("default").value(), kRate, QualityLevel::Final, 5);
        std::vector<float> l(kBlock), r(kBlock);
        e.event(0, EventKind::sustain(c.sustain));
        for (const std::uint8_t k : {29, 41, 48, 55, 60, 64, 67, 72, 88, 100}) e.event(k, EventKind::note_on(k, 90));
        e.event(700, EventKind::note_on(43, 30));
        for (int b = 0; b < c.blocks; ++b) e.process(l, r);

        const synth::Kernel& k = e.kernel();
        ASSERT_TRUE(k.bank.has_value());
        const synth::WashSettings s{k.settings.rebuilt_resonance, k.settings.resonance, k.settings.resonance_corner,
                                    k.settings.mics(), k.rate};
        ASSERT_TRUE(synth::washes(s));
        Bank reached = *k.bank;
        Bank full = *k.bank;
        Dampers dampers = k.dampers;
        dampers.apply(EventKind::sustain(127));
        synth::WashLists lists;
        std::size_t thinned = 0;
        for (const synth::Voice& v : k.voices) {
            ASSERT_TRUE(v.wash_reach.whole);
            ASSERT_EQ(v.wash_ids.size(), v.oscs.size());
            if (v.oscs.size() < v.wash_reach.freq.size()) ++thinned;
            synth::Voice a = v;
            synth::Voice b = v;
            b.wash_ids.clear();  // worked out in full
            synth::wash_voice(a, dampers.openness(), v.level, &reached, dampers, s, lists);
            synth::wash_voice(b, dampers.openness(), v.level, &full, dampers, s, lists);
            EXPECT_EQ(a.washed_at, b.washed_at);
        }
        if (c.blocks > 10) {
            EXPECT_GT(thinned, 0u) << "voices that lost oscillators are washed too";
        }
        EXPECT_GT(reached.size(), k.bank->size() + 100);
        expect_same_banks(reached, full);
    }
}

}  // namespace
}  // namespace corvalune::stream
