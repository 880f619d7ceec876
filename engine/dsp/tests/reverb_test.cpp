/*
 * Tests the reverb: how knob values become a ReverbSpec and its text form, the room table, the
 * plain generator, how the character picks a plain stereo pair or a modelled quad, the shared
 * cache of built responses, band-limited noise and its draw count, per-band decay times, room
 * geometry, and the modelled room's normalisation, onset, length cap and thread independence.
 * Responses are compared with exact equality to prove the builds deterministic for one seed and
 * different for another.
 */
#include "engine/dsp/reverb.hpp"
#include "engine/util/dmath.hpp"

#include <oneapi/tbb/task_arena.h>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <set>
#include <string>

#include "engine/params/params.hpp"
#include "engine/util/fft.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune {
namespace {

using dsp::ReverbSpec;

// The table gives predelay in milliseconds and the spec in seconds, so a row's 30 becomes 0.03.
ReverbSpec spec_of(const reverb::RoomRow& row, unsigned character) {
    return {row.amount, row.decay, row.size, row.predelay / 1000.0, row.brightness, character};
}

double energy(const std::vector<float>& x) {
    double e = 0;
    for (const float v : x) e += static_cast<double>(v) * v;
    return e;
}

TEST(ReverbSpec, FromParams) {
    Params p;
    // Default amount 0 gives no spec, and so does a NaN amount.
    EXPECT_FALSE(ReverbSpec::from_params(p.values).has_value());  // amount 0 by default
    std::vector<double> values = p.values;
    values[knob_index("reverb_amount")] = std::nan("");
    EXPECT_FALSE(ReverbSpec::from_params(values).has_value());

    ASSERT_TRUE(p.set("reverb_amount", 0.01).ok());
    ASSERT_TRUE(p.set("reverb_predelay", 25).ok());
    ASSERT_TRUE(p.set("reverb_character", 14.5).ok());
    const auto s = ReverbSpec::from_params(p.values);
    ASSERT_TRUE(s.has_value());
    // Knobs left alone keep their defaults: decay 1.6, size 0.5, brightness 0.5.
    EXPECT_EQ(s->amount, 0.01);
    EXPECT_EQ(s->decay, 1.6);
    EXPECT_EQ(s->size, 0.5);
    EXPECT_EQ(s->predelay, 0.025);
    EXPECT_EQ(s->brightness, 0.5);
    EXPECT_EQ(s->character, 15u);  // halves round away from zero

    values = p.values;
    values[knob_index("reverb_character")] = -3;
    // A negative character clamps to 0 and 1e300 saturates to the largest unsigned value.
    EXPECT_EQ(ReverbSpec::from_params(values)->character, 0u);
    values[knob_index("reverb_character")] = 1e300;
    EXPECT_EQ(ReverbSpec::from_params(values)->character, ~0u);
}

TEST(ReverbSpec, TextForm) {
    // Row 5 gives amount 0.22, decay 0.9, size 0.3 and a predelay of 6 ms, printed as 0.006.
    const ReverbSpec studio = spec_of(reverb::REVERB_ROOMS[5], 6);
    EXPECT_EQ(studio.text(),
              "ReverbSpec { amount: 0.22, decay: 0.9, size: 0.3, predelay: 0.006, brightness: 0.55, character: 6 }");
    const ReverbSpec odd{1.0, 10.0, 0.0, 5e-5, 1.0, 64};
    // Whole numbers print with a trailing .0 and 5e-5 in exponent form.
    EXPECT_EQ(odd.text(),
              "ReverbSpec { amount: 1.0, decay: 10.0, size: 0.0, predelay: 5e-5, brightness: 1.0, character: 64 }");
}

TEST(RoomTable, RowsAsGiven) {
    const auto& rooms = reverb::REVERB_ROOMS;
    std::set<std::string_view> names;
    for (const auto& r : rooms) names.insert(r.name);
    // 28 distinct names, and exactly three rows carry a flag: 26 open air, 22 and 23 plate.
    EXPECT_EQ(names.size(), 28u);
    EXPECT_EQ(rooms[0].name, "Ambience");
    EXPECT_EQ(rooms[27].name, "Cavern");
    EXPECT_EQ(rooms[27].description, "vaster than a cathedral: very long, dark, smeared");
    EXPECT_EQ(rooms[27].vol, 8);
    EXPECT_EQ(rooms[27].decay, 7);
    EXPECT_EQ(rooms[26].flags, reverb::kOpenAir);
    EXPECT_EQ(rooms[26].vol, 40);
    EXPECT_EQ(rooms[22].flags, reverb::kPlate);
    EXPECT_EQ(rooms[23].flags, reverb::kPlate);
    EXPECT_EQ(rooms[13].l, 2.4);
    EXPECT_EQ(rooms[18].predelay, 30);
    int flagged = 0;
    for (const auto& r : rooms) flagged += r.flags != 0;
    EXPECT_EQ(flagged, 3);
    // Every knob value the reverb-type list sets lies inside the knob's range.
    Params p;
    for (const auto& r : rooms) {
        EXPECT_TRUE(p.set("reverb_amount", r.amount).ok()) << r.name;
        EXPECT_TRUE(p.set("reverb_decay", r.decay).ok()) << r.name;
        EXPECT_TRUE(p.set("reverb_size", r.size).ok()) << r.name;
        EXPECT_TRUE(p.set("reverb_predelay", r.predelay).ok()) << r.name;
        EXPECT_TRUE(p.set("reverb_brightness", r.brightness).ok()) << r.name;
    }
}

// For each decay and size the length follows a fixed formula and energy stays at 1, with equal
// bits for one seed and different ones for another.
TEST(PlainGenerator, UnitEnergyBoundedLengthSeeded) {
    for (const double decay : {0.2, 1.6, 10.0}) {
        for (const double size : {0.0, 0.5, 1.0}) {
            const ReverbSpec s{0.3, decay, size, 0.08, 0.7, 0};
            const auto a = s.ir(44100, 7);
            EXPECT_LE(a.size(), static_cast<std::size_t>(6 * 44100 + 1));
            const double early = 0.076 * size + 0.014;
            // For decay 1.6 and size 0.5: early is 0.052, 1.76 + 0.08 + 0.052 = 1.892 s, times
            // 44100 is 83437, plus one is 83438; decay 10 hits the 6 s cap, 264601 samples.
            EXPECT_EQ(a.size(), static_cast<std::size_t>(num::min(1.1 * decay + 0.08 + early, 6.0) * 44100) + 1);
            double e = 0;
            for (const double v : a) e += v * v;
            EXPECT_NEAR(e, 1.0, 1e-12);
            EXPECT_EQ(a, s.ir(44100, 7));
            EXPECT_NE(a, s.ir(44100, 8));
        }
    }
}

TEST(RoomIrs, CharacterChoosesGenerator) {
    ReverbSpec s{0.01, 0.5, 0.2, 0.004, 0.5, 0};
    // Character 0 and characters 29, 40 and 64 past the rooms give the plain pair; character 5, a
    // room, gives a quad.
    for (const unsigned c : {0u, 29u, 40u, 64u}) {
        s.character = c;
        const reverb::Irs irs = reverb::build(s, 16000, 3);
        ASSERT_EQ(irs.responses.size(), 2u);
        EXPECT_FALSE(irs.quad());
        // The plain pair is the generator with its two channel salts.
        EXPECT_EQ(irs.responses[0].size(), s.ir(16000, 3 ^ 0x200411).size());
        EXPECT_EQ(irs.responses[0][100], static_cast<float>(s.ir(16000, 3 ^ 0x200411)[100]));
        EXPECT_EQ(irs.responses[1][100], static_cast<float>(s.ir(16000, 3 ^ 0x200422)[100]));
    }
    s.character = 5;
    EXPECT_TRUE(reverb::build(s, 16000, 3).quad());
}

TEST(RoomIrs, CacheSharesByKeyIgnoringAmount) {
    // Settings no other test asks for, so the entries are this test's own.
    const double rate = 8000;
    auto spec = [](int i) { return ReverbSpec{0.5, 0.3 + 0.01 * i, 0.25, 0.001, 0.4, 0}; };
    const auto first = reverb::irs(spec(0), rate, 99);
    ReverbSpec louder = spec(0);
    louder.amount = 0.9;
    // Same pointer means a cache hit: the amount is left out of the key.
    EXPECT_EQ(reverb::irs(louder, rate, 99).get(), first.get());
    EXPECT_NE(reverb::irs(spec(0), rate, 100).get(), first.get());  // the seed is part of the key

    // Six more distinct requests push the first one out.
    std::vector<std::shared_ptr<const reverb::Irs>> held;
    // held keeps every result alive, so eviction only drops the cache's own reference; callers'
    // pointers stay valid.
    for (int i = 1; i <= 6; ++i) held.push_back(reverb::irs(spec(i), rate, 99));
    EXPECT_EQ(reverb::irs(spec(1), rate, 99).get(), held[0].get());  // a hit does not reorder
    const auto again = reverb::irs(spec(0), rate, 99);
    // As hits do not move an entry, the oldest insertion leaves first; the request comes back as a
    // new object with equal responses.
    EXPECT_NE(again.get(), first.get());
    EXPECT_EQ(again->responses, first->responses);
}

TEST(BandNoise, DrawCountMatchesWhatIsDrawn) {
    // Each draw adds the (odd) golden step to the state: its inverse modulo
    // 2^64 turns the state's travel back into a count.
    std::uint64_t inverse = kGolden;
    // For odd kGolden, kGolden squared is 1 modulo 8, so starting at kGolden is right to 3 bits;
    // each Newton step doubles that, and six steps give 192 bits, more than 64.
    for (int i = 0; i < 6; ++i) inverse *= 2 - kGolden * inverse;
    ASSERT_EQ(inverse * kGolden, 1u);
    for (const double rate : {8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
        for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{1025},
                                    std::size_t{5000}, std::size_t{40000}}) {
            for (std::size_t k = 0; k < reverb::kBandCount; ++k) {
                SplitMix64 rng(12345);
                reverb::band_noise(rng, n, rate, k);
                // The state's travel times the inverse gives the number of draws band_noise made.
                const std::uint64_t draws = (rng.state() - 12345) * inverse;
                EXPECT_EQ(draws % 8, 0u);
                // band_noise_draws must predict that count without drawing, for every rate, band
                // and length, zero included.
                EXPECT_EQ(reverb::band_noise_draws(n, rate, k), draws) << rate << " " << n << " " << k;
            }
        }
    }
}

TEST(BandNoise, ConfinedToItsOctaves) {
    const double rate = 48000;
    const std::size_t n = 16384;
    for (std::size_t k = 0; k < reverb::kBandCount; ++k) {
        SplitMix64 rng(5 + k);
        const auto x = reverb::band_noise(rng, n, rate, k);
        ASSERT_EQ(x.size(), n);
        std::vector<std::complex<double>> bins(n / 2 + 1);
        fft::real(n).forward(x, bins);
        double inside = 0, outside = 0;
        // Band k spans 63·2^(k-1) to 63·2^(k+1) Hz, for k = 3 from 252 to 1008 Hz; band 0 is open
        // below and band 8 above.
        const double lo = 63.0 * dm::exp2(static_cast<double>(k) - 1.0);
        const double hi = 63.0 * dm::exp2(static_cast<double>(k) + 1.0);
        for (std::size_t j = 0; j < bins.size(); ++j) {
            const double f = j * rate / n;
            const double e = std::norm(bins[j]);
            (((f > lo && f < hi) || (k == 0 && f < hi) || (k == 8 && f > lo)) ? inside : outside) += e;
        }
        EXPECT_GT(inside, 0.0);
        // Energy outside the band must be under 1e-20 of the energy inside.
        EXPECT_LT(outside, inside * 1e-20) << k;
    }
}

TEST(BandRt, AirAbsorptionAndShape) {
    const auto& hall = reverb::REVERB_ROOMS[14];  // Concert Hall
    const auto rt = reverb::band_rt(hall, 2.0, 0.5);
    // Mid bands: the decay with air absorption added.
    EXPECT_NEAR(rt[3], 1.0 / (1.0 / 2.0 + 0.014913043478260867), 1e-12);
    EXPECT_NEAR(rt[0], 1.0 / (1.0 / (2.0 * dm::pow(1.15, 1.2)) + 0.0004971014492753624), 1e-12);
    EXPECT_NEAR(rt[8], 1.0 / (1.0 / (2.0 * dm::pow(0.75, 2.2)) + 1.715), 1e-12);
    // From band 4 up each band decays strictly faster than the one below.
    for (std::size_t k = 4; k + 1 < rt.size(); ++k) EXPECT_GT(rt[k], rt[k + 1]);
    // A plate has no air; full brightness leaves the treble at the decay.
    const auto plate = reverb::band_rt(reverb::REVERB_ROOMS[22], 1.6, 1.0);
    for (std::size_t k = 3; k < plate.size(); ++k) EXPECT_EQ(plate[k], 1.6);
    // The plate's band 1 is 1.25 times the decay, 2.0.
    EXPECT_EQ(plate[1], 1.6 * 1.25);
    // Very short decays are held at 50 ms.
    EXPECT_EQ(reverb::band_rt(reverb::REVERB_ROOMS[22], 0.01, 1.0)[4], 0.05);
}

TEST(RoomGeometry, BoxesAndPlacements) {
    for (const double size : {0.0, 0.5, 1.0}) {
        for (const auto& row : reverb::REVERB_ROOMS) {
            SCOPED_TRACE(std::string(row.name) + " size " + std::to_string(size));
            dsp::ReverbSpec s{0.3, row.decay, size, 0.01, row.brightness, 1};
            // Checked for every row at sizes 0, 0.5 and 1.
            const reverb::Geometry g = reverb::geometry(row, s, 48000);
            EXPECT_NEAR(g.lx * g.ly * g.lz, g.volume, 1e-9 * g.volume);
            EXPECT_NEAR(g.lx / g.ly, row.l / row.w, 1e-12);
            // The distance clamp is never inverted, and both ends stay in the box.
            EXPECT_GE(0.55 * g.lx, 1.0);
            EXPECT_GE(g.distance, 1.0);
            EXPECT_LE(g.distance, 0.55 * g.lx);
            for (int side = 0; side < 2; ++side) {
                EXPECT_GT(g.source[side].y, 0.0);
                EXPECT_LT(g.source[side].y, g.ly);
                EXPECT_LT(g.mic[side].x, g.lx);
                EXPECT_LT(g.mic[side].z, g.lz);
            }
            // The two sources and the two microphones are each ordered along y.
            EXPECT_LT(g.source[0].y, g.source[1].y);
            EXPECT_LT(g.mic[0].y, g.mic[1].y);
            EXPECT_GE(g.t_early, 0.06);
        }
    }
    // Open air: a floor that swallows 97 %, a volume forty times the size
    // knob's own.
    const auto& stadium = reverb::REVERB_ROOMS[26];
    const reverb::Geometry open = reverb::geometry(stadium, spec_of(stadium, 27), 48000);
    EXPECT_TRUE(open.open_air);
    // The square root because energy goes with the square of the amplitude reflected.
    EXPECT_NEAR(open.r_floor, std::sqrt(0.03), 1e-15);
    // The expected volume is 900 × 40 × 30, that is 1,080,000.
    EXPECT_NEAR(open.volume, dm::pow(900.0, 1.0) * 40 * 30, 1e-6);
    const auto& plate = reverb::REVERB_ROOMS[22];
    const reverb::Geometry p = reverb::geometry(plate, spec_of(plate, 23), 48000);
    EXPECT_TRUE(p.plate);
    EXPECT_EQ(p.t_diffuse, 0.002);
}

// Every room builds a finite quad whose two outputs, fed one signal at both
// inputs, average unit energy; the same settings give the same bits.
TEST(ModelledRoom, EveryRowNormalisedAndDeterministic) {
    const double rate = 16000;
    // Characters 1 onward each model the table row one below them.
    for (unsigned c = 1; c <= reverb::kRoomCount; ++c) {
        const auto& row = reverb::REVERB_ROOMS[c - 1];
        SCOPED_TRACE(std::string(row.name));
        const ReverbSpec s = spec_of(row, c);
        const reverb::Irs irs = reverb::modelled_room(s, rate, 11);
        ASSERT_EQ(irs.responses.size(), 4u);
        const std::size_t len = irs.responses[0].size();
        for (const auto& r : irs.responses) {
            ASSERT_EQ(r.size(), len);
            for (const float v : r) ASSERT_TRUE(std::isfinite(v));
            EXPECT_GT(energy(r), 0.0);
            EXPECT_LT(std::fabs(r.back()), 1e-6f);  // the faded end, seen through the high-pass
        }
        double e1 = 0, e2 = 0;
        for (std::size_t i = 0; i < len; ++i) {
            // Left output sums responses 0 and 2, right 1 and 3, as when both inputs carry the
            // same signal.
            const double l = static_cast<double>(irs.responses[0][i]) + irs.responses[2][i];
            const double r = static_cast<double>(irs.responses[1][i]) + irs.responses[3][i];
            e1 += l * l;
            e2 += r * r;
        }
        EXPECT_NEAR((e1 + e2) / 2.0, 1.0, 1e-5);
        // Determinism and seed dependence are checked only for c = 1, 10, 19 and so on, to keep
        // the test short.
        if (c % 9 == 1) {
            EXPECT_EQ(reverb::modelled_room(s, rate, 11).responses, irs.responses);
            EXPECT_NE(reverb::modelled_room(s, rate, 12).responses, irs.responses);
        }
    }
}

TEST(ModelledRoom, PlateStartsAfterPredelayWithBandDispersion) {
    const double rate = 48000;
    const auto& row = reverb::REVERB_ROOMS[22];
    const ReverbSpec s = spec_of(row, 23);
    const reverb::Irs irs = reverb::modelled_room(s, rate, 1);
    // The top band starts first: its dispersion delay is the smallest. Its
    // envelope is 0 at its first sample.
    const std::size_t s0 = static_cast<std::size_t>(s.predelay * rate);
    // sqrt(1000/16000) is 0.25, so at 48 kHz the top band's delay is 48·(size + 0.5) samples, 48
    // for size 0.5.
    const std::size_t top = static_cast<std::size_t>(std::sqrt(1000.0 / 16000.0) * (s.size + 0.5) * 0.004 * rate);
    for (const auto& r : irs.responses) {
        std::size_t first = 0;
        while (first < r.size() && r[first] == 0.0f) ++first;
        EXPECT_EQ(first, s0 + top + 1);
    }
}

TEST(ModelledRoom, LengthCappedAtFourteenSeconds) {
    const double rate = 8000;
    ReverbSpec s = spec_of(reverb::REVERB_ROOMS[27], 28);  // Cavern
    s.decay = 10;
    // At 8 kHz the 14 s cap is 112001 samples.
    EXPECT_EQ(reverb::modelled_room(s, rate, 1).responses[0].size(), static_cast<std::size_t>(14 * rate) + 1);
    // An early room is as long as its longest band asks for.
    const ReverbSpec small = spec_of(reverb::REVERB_ROOMS[1], 2);
    // Row 1's room stays under one second, 8000 samples.
    EXPECT_LT(reverb::modelled_room(small, rate, 1).responses[0].size(), static_cast<std::size_t>(1 * rate));
}

// The build runs on the pool; one thread or many give the same bits.
TEST(ModelledRoom, SameBitsOnOneThread) {
    const ReverbSpec s = spec_of(reverb::REVERB_ROOMS[20], 21);
    const auto many = reverb::modelled_room(s, 22050, 4);
    tbb::task_arena one(1);
    const auto single = one.execute([&] { return reverb::modelled_room(s, 22050, 4); });
    // The build on the default pool and in a one-thread arena must give identical responses.
    EXPECT_EQ(single.responses, many.responses);
}

}  // namespace
}  // namespace corvalune
