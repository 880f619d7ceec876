// The modelled-piano engine as a whole: construction by quality and knobs,
// the block loop's event order and piece rule, note-on handling, the string
// rattle, and the same bits whatever the block split, the engine instance or
// the processor path.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>
#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "engine/params/params.hpp"
#include "engine/stream/offline.hpp"
#include "engine/stream/synth_engine.hpp"
#include "engine/stream/tests/paths.hpp"
#include "engine/stream/tests/performances.hpp"
#include "engine/util/dmath.hpp"

using namespace corvalune;
using namespace corvalune::stream;
using corvalune::stream::test::first_difference;
using corvalune::stream::test::fixture_events;
using corvalune::stream::test::PathScope;

namespace {

constexpr double kRate = 48000.0;

Params preset_with(std::initializer_list<std::pair<const char*, double>> knobs) {
    Params p = params::preset("default").value();
    for (const auto& [name, value] : knobs) {
        const Status s = p.set(name, value);
        if (!s.ok()) ADD_FAILURE() << s.error();
    }
    return p;
}

// Blocks of a fresh engine fed the same events, as one f32 stream per side.
struct Render {
    std::vector<float> left;
    std::vector<float> right;
};

// Renders `blocks` whole blocks; before block b, feed(b, engine) queues events.
template <class Feed>
Render blocks(SynthEngine& e, std::size_t count, Feed feed) {
    Render r;
    std::vector<float> l(kBlock), rr(kBlock);
    for (std::size_t b = 0; b < count; ++b) {
        feed(b, e);
        e.process(l, rr);
        r.left.insert(r.left.end(), l.begin(), l.end());
        r.right.insert(r.right.end(), rr.begin(), rr.end());
    }
    return r;
}

Render offline(SynthEngine& e, const std::vector<Event>& events, double tail) {
    auto raw = render_offline_timed(e, events, kRate, tail, nullptr);
    EXPECT_TRUE(raw.ok());
    Render r;
    for (double x : raw->left) r.left.push_back(static_cast<float>(x));
    for (double x : raw->right) r.right.push_back(static_cast<float>(x));
    return r;
}

// FNV-1a over the bit patterns of both channels.
std::uint64_t hash_of(const Render& r) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const std::vector<float>* side : {&r.left, &r.right})
        for (const float x : *side) {
            h ^= std::bit_cast<std::uint32_t>(x);
            h *= 0x100000001b3ULL;
        }
    return h;
}

double energy(std::span<const float> x) {
    double s = 0.0;
    for (float v : x) s += static_cast<double>(v) * v;
    return s;
}

const EventKind kC4 = EventKind::note_on(60, 100);

}  // namespace

TEST(SynthEngineBuild, QualityAndKnobsChooseTheStages) {
    struct Case {
        const char* what;
        QualityLevel q;
        std::initializer_list<std::pair<const char*, double>> knobs;
        bool body, law, bank, even;
    };
    const Case cases[] = {
        {"draft never builds body, law or bank", QualityLevel::Draft, {{"resonance", 1}, {"string_ring", 1}}, false,
         false, false, false},
        {"regular neither", QualityLevel::Regular, {{"resonance", 1}}, false, false, false, false},
        {"final with even keys", QualityLevel::Final, {{"even_keys", 1}}, true, true, true, true},
        {"final without even keys or regulation", QualityLevel::Final,
         {{"even_keys", 0}, {"regulation", 0}, {"resonance", 0}, {"string_ring", 0}}, false, false, false, false},
        {"final with regulation only", QualityLevel::Final, {{"even_keys", 0}, {"regulation", 0.5}}, true, true, true,
         false},
        {"final without the law model", QualityLevel::Final, {{"regulation_model", 0}}, true, false, true, true},
    };
    for (const Case& c : cases) {
        const SynthEngine e(preset_with(c.knobs), kRate, c.q, 3);
        EXPECT_EQ(e.body().has_value(), c.body) << c.what;
        EXPECT_EQ(e.level_law().has_value(), c.law) << c.what;
        EXPECT_EQ(e.kernel().bank.has_value(), c.bank) << c.what;
        EXPECT_EQ(e.even_body(), c.even) << c.what;
    }
}

TEST(SynthEngineBuild, RoomKeyLowSplitAndTheRoomHandOver) {
    SynthEngine dry(preset_with({{"reverb_amount", 0}, {"body_low", 1}, {"release_cutoff", -90}}), kRate,
                    QualityLevel::Draft, 1);
    EXPECT_FALSE(dry.has_room());
    EXPECT_EQ(dry.room_key(), "off");
    EXPECT_EQ(dry.low_split(), 0.0f);
    EXPECT_EQ(dry.kernel().settings.release_floor, 0.0f);

    SynthEngine wet(preset_with({{"reverb_amount", 0.3}, {"reverb_character", 16}}), kRate, QualityLevel::Draft, 7);
    ASSERT_TRUE(wet.has_room());
    EXPECT_NE(wet.room_key().find(" at 48000 seed 7"), std::string::npos) << wet.room_key();
    const auto first = wet.take_room();
    const auto second = wet.take_room();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->room.has_value());
    EXPECT_FALSE(second->room.has_value());
    EXPECT_EQ(first->key, second->key);
    EXPECT_EQ(first->output_gain, second->output_gain);
    EXPECT_EQ(first->output_gain, wet.output_gain());
}

TEST(SynthEngineLoop, ANoteOnAnOffsetPastTheBlockPlaysOnItsLastFrame) {
    SynthEngine a(params::preset("default").value(), kRate, QualityLevel::Draft, 5);
    SynthEngine b(params::preset("default").value(), kRate, QualityLevel::Draft, 5);
    const Render ra = blocks(a, 4, [](std::size_t i, SynthEngine& e) {
        if (i == 0) e.event(5000, kC4);
    });
    const Render rb = blocks(b, 4, [](std::size_t i, SynthEngine& e) {
        if (i == 0) e.event(1023, kC4);
    });
    EXPECT_EQ(first_difference(ra.left, rb.left), -1);
    EXPECT_EQ(first_difference(ra.right, rb.right), -1);
    EXPECT_GT(energy(ra.left), 0.0);
    // Nothing sounds before frame 1023 (the room and body have nothing yet).
    EXPECT_EQ(energy(std::span<const float>(ra.left).first(1023)), 0.0);
}

TEST(SynthEngineLoop, EventsApplyInOffsetOrderBetweenSegments) {
    MEASURING = true;
    SynthEngine e(params::preset("default").value(), kRate, QualityLevel::Draft, 5);
    e.event(900, EventKind::note_on(64, 80));
    e.event(100, EventKind::note_on(60, 90));
    e.event(100, EventKind::note_off(60));
    std::vector<float> l(kBlock), r(kBlock);
    e.process(l, r);
    const Parts last = e.last_piece();
    MEASURING = false;
    EXPECT_EQ(last.segments, 3u);
    EXPECT_EQ(last.note_ons, 2u);
    EXPECT_EQ(last.blocks, 1u);
    EXPECT_EQ(last.timed, 1u);
    // Both notes sound; the second, keyed later, is the later voice.
    ASSERT_EQ(e.active_voices(), 2u);
    EXPECT_EQ(e.kernel().voices[0].key, 60u - 21u);
    EXPECT_EQ(e.kernel().voices[1].key, 64u - 21u);
    EXPECT_EQ(e.kernel().dampers.held[60 - 21], 0u);
}

TEST(SynthEngineLoop, PiecesOfAnyLengthEqualWholeBlocks) {
    const Params p = preset_with({{"reverb_amount", 0.25}, {"reverb_character", 4}});
    SynthEngine whole(p, kRate, QualityLevel::Regular, 11);
    SynthEngine pieces(p, kRate, QualityLevel::Regular, 11);
    ASSERT_TRUE(pieces.pieces());
    constexpr std::size_t kFrames = 6 * kBlock;
    const Render w = blocks(whole, 6, [](std::size_t i, SynthEngine& e) {
        if (i == 0) {
            e.event(10, kC4);
            e.event(700, EventKind::note_on(67, 70));
        }
        if (i == 2) e.event(300, EventKind::sustain(127));
        if (i == 3) e.event(5, EventKind::note_off(60));
    });
    // The same events at their absolute frames, pieces of uneven length.
    const std::vector<std::pair<std::size_t, EventKind>> at = {{10, kC4},
                                                               {700, EventKind::note_on(67, 70)},
                                                               {2 * kBlock + 300, EventKind::sustain(127)},
                                                               {3 * kBlock + 5, EventKind::note_off(60)}};
    Render pr;
    std::vector<float> l(kBlock), r(kBlock);
    const std::size_t lengths[] = {1, 7, 128, 1000, 1024, 333, 64, 2};
    std::size_t pos = 0, next = 0;
    for (std::size_t i = 0; pos < kFrames; ++i) {
        const std::size_t n = std::min(lengths[i % std::size(lengths)], kFrames - pos);
        for (; next < at.size() && at[next].first < pos + n; ++next) pieces.event(at[next].first - pos, at[next].second);
        pieces.process_piece(std::span<float>(l).first(n), std::span<float>(r).first(n));
        pr.left.insert(pr.left.end(), l.begin(), l.begin() + static_cast<long>(n));
        pr.right.insert(pr.right.end(), r.begin(), r.begin() + static_cast<long>(n));
        pos += n;
    }
    // The segments' f32 lanes restart from the f64 phasors at every piece
    // boundary and the body convolver takes pieces through its direct head, so
    // pieces match whole blocks to rounding, not bit for bit.
    ASSERT_EQ(w.left.size(), pr.left.size());
    float peak = 0.0f, worst = 0.0f;
    for (std::size_t i = 0; i < w.left.size(); ++i) {
        peak = std::max({peak, std::fabs(w.left[i]), std::fabs(w.right[i])});
        worst = std::max({worst, std::fabs(w.left[i] - pr.left[i]), std::fabs(w.right[i] - pr.right[i])});
    }
    EXPECT_GT(peak, 0.0f);
    EXPECT_LT(worst, 2e-5f * peak);
}

TEST(SynthEngineLoop, AnEmptyPieceRendersNothingAndDropsItsEvents) {
    SynthEngine e(params::preset("default").value(), kRate, QualityLevel::Draft, 2);
    std::vector<float> l(8, 7.0f), r(8, 7.0f);
    e.event(0, kC4);
    e.process_piece(std::span<float>(l).first(0), std::span<float>(r).first(0));
    EXPECT_EQ(l[0], 7.0f);
    EXPECT_EQ(e.active_voices(), 0u);
    e.process_piece(l, r);
    EXPECT_EQ(e.active_voices(), 0u);
    EXPECT_TRUE(e.idle());
}

TEST(SynthEngineLoop, TheFloatingPointControlWordIsRestored) {
    SynthEngine e(params::preset("default").value(), kRate, QualityLevel::Draft, 2);
    const unsigned before = _mm_getcsr();
    std::vector<float> l(kBlock), r(kBlock);
    e.event(0, kC4);
    e.process(l, r);
    EXPECT_EQ(_mm_getcsr(), before);
}

TEST(SynthEngineLoop, WithoutTheTimingSwitchNoTimeIsRecorded) {
    SynthEngine e(params::preset("default").value(), kRate, QualityLevel::Draft, 2);
    std::vector<float> l(kBlock), r(kBlock);
    e.event(0, kC4);
    e.event(3, EventKind::note_on(72, 60));
    e.process(l, r);
    const Parts p = e.take_parts();
    EXPECT_EQ(p.synth_ns + p.body_ns + p.mics_ns + p.eq_ns + p.room_ns + p.note_on_ns, 0u);
    EXPECT_EQ(p.blocks, 0u);
    EXPECT_EQ(p.built_here, 2u);
    const Parts again = e.take_parts();
    EXPECT_EQ(again.built_here, 0u);
    EXPECT_EQ(again.body_sounding, 1u);  // the body convolvers still ring
}

TEST(SynthEngineNotes, OnlyNoteOnsMakeVoicesAndIdleWaitsForThemToGo) {
    SynthEngine e(params::preset("default").value(), kRate, QualityLevel::Draft, 9);
    std::vector<float> l(kBlock), r(kBlock);
    e.event(0, EventKind::sustain(127));
    e.event(0, EventKind::note_off(61));
    e.event(0, EventKind::soft(100));
    e.event(0, EventKind::level_db(-6));
    e.process(l, r);
    EXPECT_EQ(e.active_voices(), 0u);
    EXPECT_TRUE(e.kernel().dampers.soft_down);
    EXPECT_EQ(e.kernel().dampers.sustain, 127);

    e.event(0, EventKind::note_on(40, 1));
    e.process(l, r);
    EXPECT_EQ(e.active_voices(), 1u);
    EXPECT_FALSE(e.idle());
    // With the pedal up and the key released, the note dies away and the
    // engine falls idle on its own.
    e.event(0, EventKind::sustain(0));
    e.event(0, EventKind::note_off(40));
    std::size_t guard = 0;
    while (!e.idle() && guard++ < 4000) e.process(l, r);
    EXPECT_TRUE(e.idle());
    EXPECT_EQ(e.active_voices(), 0u);
}

TEST(SynthEngineNotes, RestrikeKeepsOrFadesTheEarlierStrike) {
    for (const double restrike : {0.0, 0.5, 1.0}) {
        SynthEngine e(preset_with({{"restrike", restrike}}), kRate, QualityLevel::Draft, 4);
        std::vector<float> l(kBlock), r(kBlock);
        e.event(0, kC4);
        e.process(l, r);
        e.event(0, kC4);
        e.event(0, EventKind::note_on(62, 100));
        e.process(l, r);
        const auto& voices = e.kernel().voices;
        ASSERT_EQ(voices.size(), 3u);
        EXPECT_EQ(voices[0].release_target, static_cast<float>(restrike));
        EXPECT_EQ(voices[1].release_target, 1.0f);
        EXPECT_EQ(voices[2].release_target, 1.0f);
        // At 0 the earlier strike's partials glide out (8 ms time constant)
        // and are dropped; only its attack extras may still be playing.
        for (int b = 0; b < 5; ++b) e.process(l, r);
        const auto sounding_c4 = std::count_if(voices.begin(), voices.end(),
                                               [](const synth::Voice& v) { return v.key == 60 - 21 && !v.oscs.empty(); });
        EXPECT_EQ(sounding_c4, restrike == 0.0 ? 1 : 2);
    }
}

TEST(SynthEngineNotes, LawLevelsFollowTheVelocitySegments) {
    std::vector<LawRow> law(kKeyCount, LawRow{-40, -30, -20, -10, 0});
    struct Case {
        std::uint8_t v;
        double level;
    };
    const Case cases[] = {
        {45, -30.0},                            // segment 1, t = 0
        {120, 0.0},                             // segment 3, t = 1
        {1, -45.0},                             // segment 0, t clamped to -0.5
        {127, -10.0 + 10.0 * (32.0 / 25.0)},    // segment 3, t = 1.28
        {70, -20.0},
        {94, -20.0 + 10.0 * (24.0 / 25.0)},
    };
    for (const Case& c : cases) EXPECT_NEAR(law_level(law, 10, c.v), c.level, 1e-12) << int(c.v);
}

TEST(SynthEngineNotes, TheLawIsSmoothedOverThirteenKeys) {
    // Row k of the raw table holds k in every column, but for a spike at key
    // index 40 in column 2.
    std::vector<LawRow> raw(kKeyCount);
    for (std::size_t k = 0; k < kKeyCount; ++k) raw[k].fill(static_cast<double>(k));
    raw[40][2] += 13.0;
    const std::vector<LawRow> law = smooth_law(raw);
    ASSERT_EQ(law.size(), kKeyCount);
    // Inside the keyboard a straight line stays as it is.
    EXPECT_NEAR(law[20][0], 20.0, 1e-12);
    EXPECT_NEAR(law[81][4], 81.0, 1e-12);
    // Key 21 counts its own row 7 times with rows 1..6 once: (0 + 21) / 13.
    EXPECT_NEAR(law[0][1], 21.0 / 13.0, 1e-12);
    // Key 108 likewise at the top: (7 x 87 + 81 + ... + 86) / 13.
    EXPECT_NEAR(law[87][3], (7.0 * 87.0 + (81 + 82 + 83 + 84 + 85 + 86)) / 13.0, 1e-12);
    // The spike spreads as 1 dB over keys 34..46 of its column only.
    for (std::size_t k = 30; k < 50; ++k) {
        const double lift = k >= 34 && k <= 46 ? 1.0 : 0.0;
        EXPECT_NEAR(law[k][2], static_cast<double>(k) + lift, 1e-12) << k;
        EXPECT_NEAR(law[k][1], static_cast<double>(k), 1e-12) << k;
    }
}

TEST(SynthEngineNotes, TheLawsCorrectionIsLimitedAndTakenToTheRegulationPower) {
    struct Case {
        double law, own, regulation, gain;
    };
    const Case cases[] = {
        {-20.0, -20.0, 1.0, 1.0},
        {-20.0, -32.0, 1.0, 2.5},                 // 12 dB below: limited to 2.5
        {-20.0, -32.0, 0.5, std::sqrt(2.5)},
        {-32.0, -20.0, 1.0, 0.4},                 // 12 dB above: limited to 0.4
        {-20.0, -26.0, 1.0, dm::pow(10.0, 0.3)},  // 6 dB below, inside the limits
        {-20.0, -40.0, 0.0, 1.0},                 // regulation 0 levels nothing
    };
    for (const Case& c : cases)
        EXPECT_NEAR(law_gain(c.law, c.own, c.regulation), c.gain, 1e-12) << c.law << " " << c.own << " " << c.regulation;
}

TEST(SynthEngineNotes, TheSoftPedalSurvivesTheLevelLaw) {
    // Same note with and without the soft pedal at Final: the law levels both
    // from the unsoftened note, so the soft one stays quieter.
    const Params p = preset_with({{"reverb_amount", 0}});
    double level[2] = {};
    for (const bool soft : {false, true}) {
        SynthEngine e(p, kRate, QualityLevel::Final, 21);
        ASSERT_TRUE(e.level_law().has_value());
        std::vector<float> l(kBlock), r(kBlock);
        if (soft) e.event(0, EventKind::soft(127));
        e.event(0, EventKind::note_on(55, 90));
        double sum = 0.0;
        for (int b = 0; b < 20; ++b) {
            e.process(l, r);
            sum += energy(l) + energy(r);
        }
        level[soft] = sum;
    }
    EXPECT_GT(level[0], level[1] * 1.05);
}

TEST(SynthEngineRender, TwoEnginesBothPathsAndTheWorkSpreadOrNotGiveTheSameBits) {
    // A dense, pedalled passage: offline, the voices of a segment and the
    // convolvers run side by side on the pool; block by block on this
    // thread (as live), in turn.
    const std::vector<Event> events = fixture_events("wq296df7434.mid", 6.0);
    ASSERT_FALSE(events.empty());
    for (const QualityLevel q : {QualityLevel::Draft, QualityLevel::Regular, QualityLevel::Final}) {
        const Params p = preset_with({{"reverb_amount", 0.2}, {"reverb_character", 6}});
        std::vector<Render> renders;
        for (const bool vector : test::paths()) {
            const PathScope scope(vector);
            SynthEngine e(p, kRate, q, 77);
            renders.push_back(offline(e, events, 1.0));
        }
        {
            SynthEngine e(p, kRate, q, 77);
            renders.push_back(offline(e, events, 1.0));
        }
        {
            SynthEngine e(p, kRate, q, 77);
            std::size_t next = 0;
            Render r = blocks(e, (renders[0].left.size() + kBlock - 1) / kBlock, [&](std::size_t b, SynthEngine& en) {
                for (; next < events.size(); ++next) {
                    const auto frame = static_cast<std::size_t>(std::llround(events[next].time * kRate));
                    if (frame >= (b + 1) * kBlock) break;
                    en.event_on(frame < b * kBlock ? 0 : frame - b * kBlock, events[next].channel, events[next].kind);
                }
            });
            r.left.resize(renders[0].left.size());
            r.right.resize(renders[0].right.size());
            renders.push_back(std::move(r));
        }
        for (std::size_t i = 1; i < renders.size(); ++i) {
            EXPECT_EQ(first_difference(renders[0].left, renders[i].left), -1) << quality_name(q) << " render " << i;
            EXPECT_EQ(first_difference(renders[0].right, renders[i].right), -1) << quality_name(q) << " render " << i;
        }
        EXPECT_GT(energy(renders[0].left), 0.0);
    }
}

TEST(SynthEngineRender, GoldenFinalRenderOfARealPerformance) {
    // A change to this hash is a change to the sound: re-pin it on purpose only.
    const std::vector<Event> events = fixture_events("gc795vb4435.mid", 4.0);
    SynthEngine e(params::preset("default").value(), kRate, QualityLevel::Final, 1);
    const Render r = offline(e, events, 0.5);
    EXPECT_EQ(hash_of(r), 0xa777f96bba648a19ull) << std::hex << "0x" << hash_of(r);
}

namespace {

// How much a held A4 (Draft: no strings bank, whose rings of other keys would
// blur partial 1) jolts from 0.2 s to 1.5 s after its strike: the RMS step
// between the levels (dB) of successive 512-frame windows, and the standard
// deviation (cents) of partial 1's frequency, read from its phase in
// 2048-frame Hann windows every 512 frames.
struct Jolts {
    double level_db = 0.0;
    double cents = 0.0;
};

Jolts jolts(double rattle, std::uint8_t velocity) {
    constexpr std::uint8_t kKey = 69;
    constexpr std::size_t kHop = 512;
    constexpr std::size_t kWindow = 2048;
    const auto from = static_cast<std::size_t>(0.2 * kRate);
    SynthEngine e(preset_with({{"rattle", rattle}, {"reverb_amount", 0.0}}), kRate, QualityLevel::Draft, 5);
    const Render r = blocks(e, 71, [velocity](std::size_t b, SynthEngine& en) {
        if (b == 0) en.event(0, EventKind::note_on(kKey, velocity));
    });
    const std::vector<float>& x = r.left;

    std::vector<double> db;
    for (std::size_t s = from; s + kHop <= x.size(); s += kHop)
        db.push_back(10.0 * std::log10(energy(std::span<const float>(x).subspan(s, kHop)) / kHop));
    double steps = 0.0;
    for (std::size_t i = 1; i < db.size(); ++i) steps += (db[i] - db[i - 1]) * (db[i] - db[i - 1]);

    const double f1 = e.model().fundamental(kKey - 21);
    std::vector<double> phase;
    for (std::size_t s = from; s + kWindow <= x.size(); s += kHop) {
        std::complex<double> z;
        for (std::size_t i = 0; i < kWindow; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kWindow);
            const double t = static_cast<double>(s + i) / kRate;
            z += w * static_cast<double>(x[s + i]) * std::polar(1.0, -2.0 * std::numbers::pi * f1 * t);
        }
        phase.push_back(std::arg(z));
    }
    std::vector<double> cents;
    for (std::size_t i = 1; i < phase.size(); ++i) {
        const double turn = std::remainder(phase[i] - phase[i - 1], 2.0 * std::numbers::pi);
        cents.push_back(1200.0 * std::log2(1.0 + turn / (2.0 * std::numbers::pi * f1 * kHop / kRate)));
    }
    double mean = 0.0;
    for (const double c : cents) mean += c / static_cast<double>(cents.size());
    double var = 0.0;
    for (const double c : cents) var += (c - mean) * (c - mean) / static_cast<double>(cents.size());
    return {std::sqrt(steps / static_cast<double>(db.size() - 1)), std::sqrt(var)};
}

// A short passage played block by block at Regular quality: notes over the
// keyboard at many velocities, the sustain pedal going down and up. With
// `ahead` every note is announced first, so the prefetch workers build it.
Render passage(const Params& p, bool ahead) {
    SynthEngine e(p, kRate, QualityLevel::Regular, 11);
    return blocks(e, 110, [ahead](std::size_t b, SynthEngine& en) {
        if (b % 6 != 0 || b > 84) return;
        const auto key = static_cast<std::uint8_t>(33 + (b * 7) % 60);
        const auto velocity = static_cast<std::uint8_t>(25 + (b * 11) % 100);
        if (ahead) en.prefetch(key, velocity);
        en.event(b % 5 * 200, EventKind::note_on(key, velocity));
        if (b % 12 == 0) en.event(600, EventKind::sustain(b % 24 == 0 ? 127 : 0));
    });
}

}  // namespace

TEST(SynthEngineRattle, HarderStrikesJoltLevelAndPitchMore) {
    const Jolts still = jolts(0.0, 120);
    const Jolts soft = jolts(1.5, 40);
    const Jolts medium = jolts(1.5, 80);
    const Jolts hard = jolts(1.5, 120);
    EXPECT_GT(hard.level_db, 3.0 * still.level_db) << hard.level_db << " dB against " << still.level_db;
    EXPECT_GT(hard.cents, 5.0 * still.cents) << hard.cents << " cents against " << still.cents;
    EXPECT_GT(medium.level_db, 1.2 * soft.level_db);
    EXPECT_GT(hard.level_db, 1.2 * medium.level_db);
    EXPECT_GT(medium.cents, 1.2 * soft.cents);
    EXPECT_GT(hard.cents, 1.2 * medium.cents);
}

TEST(SynthEngineRattle, RattleZeroKeepsTheSoundBitForBit) {
    // A seeded piano's strands already drift (their grain); at "rattle" 0 the
    // drift and every other bit stay as they were before the rattle existed.
    // The default piano is pinned by the golden render above.
    const std::vector<Event> events = fixture_events("wq296df7434.mid", 3.0);
    SynthEngine e(preset_with({{"seed", 8080}, {"rattle", 0.0}}), kRate, QualityLevel::Regular, 4);
    const Render r = offline(e, events, 0.5);
    EXPECT_EQ(hash_of(r), 0x654dcd391d0feeadull) << std::hex << "0x" << hash_of(r);
}

TEST(SynthEngineRattle, TheRattleIsTheSameOnEveryRunThreadCountAndPath) {
    const Params rattled = preset_with({{"rattle", 1.5}, {"seed", 8080}});
    std::vector<Render> renders;
    for (const bool vector : test::paths()) {
        const PathScope scope(vector);
        renders.push_back(passage(rattled, false));
        renders.push_back(passage(rattled, true));
    }
    // Built and played with one worker thread in the pool.
    tbb::task_arena one(1);
    one.execute([&] { renders.push_back(passage(rattled, false)); });
    for (std::size_t i = 1; i < renders.size(); ++i) {
        EXPECT_EQ(first_difference(renders[0].left, renders[i].left), -1) << "render " << i;
        EXPECT_EQ(first_difference(renders[0].right, renders[i].right), -1) << "render " << i;
    }
    // The passage does rattle.
    EXPECT_NE(first_difference(renders[0].left, passage(preset_with({{"seed", 8080}}), false).left), -1);
}
