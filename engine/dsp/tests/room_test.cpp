/*
 * Tests the streaming reverb room: the key string built from the reverb knobs, rate and seed;
 * which responses Room::create picks; the guard that sets the tail; and the output of Room::run.
 * The output tests compare Room::run, over whole blocks or pieces, against an f64 FFT convolution
 * routed per response plus the dry input, and check when the room rests after quiet output and
 * wakes again. They also check that renders are bit-identical across repeated runs, plain CPU
 * paths and side-by-side convolvers. The helpers build seeded noise, decaying responses and
 * bursts, drive a Room, and compute the reference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/dsp/dsp.hpp"
#include "engine/dsp/reverb.hpp"
#include "engine/dsp/room.hpp"
#include "engine/params/params.hpp"
#include "engine/util/cpu.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/fpmode.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;
using stream::room::kBlock;
using stream::room::kQuiet;
using stream::room::Room;

namespace {

// Sample rate for most tests; the minimum tail checked below is 9600 samples here and 8820 at
// 44100, a fifth of a second at both.
constexpr double kRate = 48000;

// Noise whose peak falls by `per_block` every 1024 samples, scaled to unit
// energy like the room generators' responses.
std::vector<float> decaying(std::size_t blocks, double per_block, std::uint64_t seed) {
    SplitMix64 r(seed);
    std::vector<double> v(blocks * kBlock);
    double energy = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The envelope is per_block raised to the block position, so with per_block 0.5 the sample
        // at i = 2 * kBlock (2048) has envelope 0.25, and samples within a block fall smoothly
        // between those values.
        v[i] = (2 * r.uniform() - 1) * dm::pow(per_block, static_cast<double>(i) / kBlock);
        energy += v[i] * v[i];
    }
    std::vector<float> out(v.size());
    // Normalising in double before rounding to float makes the sum of squares 1 up to float
    // rounding.
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] / std::sqrt(energy));
    return out;
}

std::vector<float> noise(std::size_t n, std::uint64_t seed, float scale) {
    SplitMix64 r(seed);
    std::vector<float> v(n);
    // 2u - 1 maps a value in [0, 1) onto [-1, 1), which is then scaled to [-scale, scale).
    for (auto& x : v) x = static_cast<float>(2 * r.uniform() - 1) * scale;
    return v;
}

// Sound for `on` blocks, then silence up to `total` blocks.
std::vector<float> burst(std::size_t on, std::size_t total, std::uint64_t seed) {
    // For example burst(3, 8, s) gives 3072 noise samples at half amplitude followed by 5120
    // zeros.
    auto v = noise(on * kBlock, seed, 0.5f);
    v.resize(total * kBlock, 0.0f);
    return v;
}

// Both channels travel by value: the run helpers take a copy, process it in place and return it as
// the output.
struct Stereo {
    std::vector<float> left, right;
};

// Runs the room over the whole signal in whole blocks; also records, per
// block, whether the room was busy after it.
Stereo run_whole(Room& room, Stereo x, std::vector<bool>* busy = nullptr, bool spread = false) {
    // The third argument false selects whole-block mode, which the death test shows stops on a
    // span shorter than a block.
    for (std::size_t s = 0; s < x.left.size(); s += kBlock) {
        room.run(std::span(x.left).subspan(s, kBlock), std::span(x.right).subspan(s, kBlock), false, spread);
        // Pushed after each call, so busy[k] is the room's state once block k has been processed.
        if (busy) busy->push_back(room.busy());
    }
    return x;
}

// Runs the room in pieces whose lengths cycle through the pattern.
Stereo run_pieces(Room& room, Stereo x, const std::vector<std::size_t>& pattern, bool spread = false) {
    std::size_t at = 0;
    for (std::size_t k = 0; at < x.left.size(); ++k) {
        // The pattern's piece length, cut to what remains; {1, 7, 1016} sums to 1024 and realigns
        // to a block boundary every three pieces, while {129, 1024, 5, 687} sums to 1845 and keeps
        // straddling boundaries.
        const std::size_t n = std::min(pattern[k % pattern.size()], x.left.size() - at);
        room.run(std::span(x.left).subspan(at, n), std::span(x.right).subspan(at, n), true, spread);
        at += n;
    }
    return x;
}

std::vector<double> convolve(const std::vector<float>& x, const std::vector<float>& h) {
    const std::vector<double> xd(x.begin(), x.end()), hd(h.begin(), h.end());
    auto y = dsp::fft_convolve(xd, hd);
    // The full linear convolution has x.size() + h.size() - 1 samples; only the first x.size() are
    // kept because the room's output is as long as its input.
    y.resize(x.size());
    return y;
}

// The room's wet signal, exactly, in f64: a pair filters each channel by its
// own response, four responses route left and right into both outputs.
Stereo wet_reference(const reverb::Irs& irs, const Stereo& x) {
    const auto& h = irs.responses;
    std::vector<double> l, r;
    // Four responses route h[0] left to left, h[1] left to right, h[2] right to left and h[3]
    // right to right; a pair applies h[0] to left and h[1] to right only.
    if (irs.quad()) {
        l = convolve(x.left, h[0]);
        r = convolve(x.left, h[1]);
        const auto rl = convolve(x.right, h[2]), rr = convolve(x.right, h[3]);
        for (std::size_t i = 0; i < l.size(); ++i) {
            l[i] += rl[i];
            r[i] += rr[i];
        }
    } else {
        l = convolve(x.left, h[0]);
        r = convolve(x.right, h[1]);
    }
    return {{l.begin(), l.end()}, {r.begin(), r.end()}};
}

double max_difference(const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0;
    // Runs over a's length, so b must be at least as long as a.
    for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(static_cast<double>(a[i]) - b[i]));
    return d;
}

std::vector<double> studio_values() {
    Params p;
    // Predelay is given here as 6 and appears in the key as 0.006.
    const std::pair<const char*, double> knobs[] = {{"reverb_amount", 0.22},    {"reverb_decay", 0.9},
                                                    {"reverb_size", 0.3},       {"reverb_predelay", 6.0},
                                                    {"reverb_brightness", 0.55}, {"reverb_character", 6.0}};
    for (const auto& [name, value] : knobs) {
        // Checking each set ensures every knob name exists, so the tests below start from these
        // exact values.
        EXPECT_TRUE(p.set(name, value).ok()) << name;
    }
    return p.values;
}

std::vector<double> with(std::vector<double> values, std::string_view knob, double value) {
    // The knob is located through knob_index; values is a copy, so the caller's vector is left
    // unchanged.
    values[knob_index(knob)] = value;
    return values;
}

}  // namespace

TEST(RoomKey, SettingsRateAndSeed) {
    const std::string studio =
        "ReverbSpec { amount: 0.22, decay: 0.9, size: 0.3, predelay: 0.006, brightness: 0.55, character: 6 }";
    const auto values = studio_values();
    struct Case {
        std::vector<double> values;
        double rate;
        std::uint64_t seed;
        std::string key;
    };
    // The key is the spec followed by " at <rate> seed <seed>": the rate keeps its fraction
    // (44100.5), the largest 64-bit seed prints in full, and amount 0 or NaN both give "off"
    // whatever the rate and seed.
    const std::vector<Case> cases = {
        {values, 48000, 7, studio + " at 48000 seed 7"},
        {values, 44100.5, 18446744073709551615u, studio + " at 44100.5 seed 18446744073709551615"},
        {values, 96000, 0, studio + " at 96000 seed 0"},
        {with(values, "reverb_amount", 0), 48000, 7, "off"},
        {with(values, "reverb_amount", std::nan("")), 48000, 7, "off"},
        {with(values, "reverb_character", 0), 44100, 1,
         "ReverbSpec { amount: 0.22, decay: 0.9, size: 0.3, predelay: 0.006, brightness: 0.55, character: 0 } at "
         "44100 seed 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(stream::room::key(c.values, c.rate, c.seed), c.key);

    // Only the reverb knobs, the rate and the seed tell rooms apart.
    const auto base = stream::room::key(values, kRate, 3);
    // The "seed" knob is among those that do not change the key: only the seed argument does.
    for (const auto knob : {"gain", "eq_1k", "seed", "space_level", "presence"}) {
        EXPECT_EQ(stream::room::key(with(values, knob, 1.0), kRate, 3), base) << knob;
    }
    for (const auto knob : {"reverb_amount", "reverb_decay", "reverb_size", "reverb_predelay", "reverb_brightness",
                            "reverb_character"}) {
        EXPECT_NE(stream::room::key(with(values, knob, 0.5), kRate, 3), base) << knob;
    }
    EXPECT_NE(stream::room::key(values, 44100, 3), base);
    EXPECT_NE(stream::room::key(values, kRate, 4), base);
}

TEST(Room, CreatedFromTheReverbSettings) {
    const auto values = studio_values();
    // Amount 0 means no room at all rather than a silent one.
    EXPECT_FALSE(Room::create(with(values, "reverb_amount", 0), kRate, 1).has_value());

    // Character 0 and everything above the room table: the plain pair.
    for (const double character : {0.0, 29.0}) {
        const auto room = Room::create(with(values, "reverb_character", character), kRate, 1);
        ASSERT_TRUE(room.has_value());
        EXPECT_EQ(room->stage().convolvers.size(), 2u);
        // Wet is 0.8 times the amount, rounded to float: 0.8 * 0.22 = 0.176, with the dry level
        // staying at 1.
        EXPECT_EQ(room->wet(), static_cast<float>(0.8 * 0.22));
        EXPECT_EQ(room->dry(), 1.0f);
        EXPECT_EQ(room->minimum_tail(), 9600u);
        // At least the 9600-sample minimum tail rounded up to ten whole blocks.
        EXPECT_GE(room->tail(), 10240u);
        EXPECT_FALSE(room->busy());
    }
    // A row of the room table: four responses, true stereo.
    const auto room = Room::create(with(with(values, "reverb_character", 2), "reverb_decay", 0.35), 44100, 1);
    ASSERT_TRUE(room.has_value());
    EXPECT_TRUE(room->stage().quad());
    EXPECT_EQ(room->minimum_tail(), 8820u);
}

TEST(Room, PhasesAndTailOfAPairAndOfFourResponses) {
    reverb::Irs pair{{decaying(30, 0.6, 1), decaying(30, 0.6, 2)}};
    reverb::Irs quad{{decaying(30, 0.6, 1), decaying(30, 0.6, 2), decaying(30, 0.6, 3), decaying(30, 0.6, 4)}};
    // The second argument is the amount, so the wet level here is 0.8 * 0.3 = 0.24.
    const Room two = Room::with_responses(pair, 0.3, kRate);
    const Room four = Room::with_responses(quad, 0.3, kRate);
    // The late stages' work windows open at phases 0 and 2, or 0 to 3.
    std::vector<std::size_t> starts;
    for (const auto* room : {&two, &four}) {
        for (const auto& c : room->stage().convolvers) {
            ASSERT_NE(c.late(), nullptr);
            starts.push_back(c.late()->work_start());
        }
        // Smoothly decaying responses: the tail is the minimum tail rounded up
        // to whole blocks.
        EXPECT_EQ(room->tail(), 10240u);
    }
    // Each start is 256 + 512 * phase: the pair opens at phases 0 and 2 (256, 1280), the four
    // responses at 0, 1, 2 and 3 (256, 768, 1280, 1792).
    EXPECT_EQ(starts, (std::vector<std::size_t>{256, 1280, 256, 768, 1280, 1792}));
}

TEST(RoomGuard, WalksBackUntilTheTailStandsOut) {
    // Responses by their per-block peaks (the rest of each block is smaller).
    const auto shaped = [](const std::vector<float>& peaks, std::size_t last_len = kBlock) {
        std::vector<float> v;
        for (std::size_t b = 0; b < peaks.size(); ++b) {
            // Every block is kBlock long except possibly the last, whose length is last_len.
            const std::size_t len = b + 1 == peaks.size() ? last_len : kBlock;
            // The middle sample carries the block's peak and all the others half of it.
            for (std::size_t i = 0; i < len; ++i) v.push_back(i == len / 2 ? peaks[b] : 0.5f * peaks[b]);
        }
        return v;
    };
    std::vector<float> smooth, echo;
    // Peaks fall by 0.7 per block over forty blocks.
    for (int b = 0; b < 40; ++b) smooth.push_back(dm::pow(0.7f, static_cast<float>(b)));
    echo = smooth;
    // Block 25 is set to twenty times block 15's peak, so it stands out against the ten blocks
    // before it.
    echo[25] = 20.0f * echo[15];  // louder than ten times the ten blocks before it
    auto nan_block = smooth;
    // The peak and the half-peak samples both become NaN, so the whole of block 30 is NaN.
    nan_block[30] = std::nan("");
    auto loud_end = smooth;
    loud_end.back() = 1.0f;

    struct Case {
        const char* what;
        std::vector<float> response;
        std::uint64_t minimum_tail;
        std::uint64_t guard;
    };
    // The guard window is the minimum tail rounded up to blocks (9600 gives 10, 2049 gives 3, 1
    // gives 1) and capped at the response's length (three blocks give 3, empty gives 0). It
    // reaches back further to include a block that stands out, as the echo at block 25 gives 26,
    // and a loud last block keeps all 40.
    const std::vector<Case> cases = {
        {"empty", {}, 9600, 0},
        {"smooth decay", shaped(smooth), 9600, 10 * kBlock},
        {"smooth decay, short last block", shaped(smooth, 17), 9600, 10 * kBlock},
        {"fewer blocks than the window", shaped({1, 0.5f, 0.25f}), 9600, 3 * kBlock},
        {"a late echo", shaped(echo), 9600, 26 * kBlock},
        {"a NaN block is ignored", shaped(nan_block), 9600, 10 * kBlock},
        {"a loud last block keeps all of it", shaped(loud_end), 9600, 40 * kBlock},
        {"window of one block", shaped(smooth), 1, 1 * kBlock},
        {"window of exactly two blocks", shaped(smooth), 2048, 2 * kBlock},
        {"window rounded up", shaped(smooth), 2049, 3 * kBlock},
    };
    for (const auto& c : cases) EXPECT_EQ(stream::room::guard(c.response, c.minimum_tail), c.guard) << c.what;
}

TEST(Room, WetIsTheConvolutionRoutedPerResponse) {
    // Four responses of different shapes: a swapped route would show.
    const reverb::Irs quad{{decaying(3, 0.5, 11), decaying(2, 0.3, 12), decaying(4, 0.6, 13), decaying(1, 0.2, 14)}};
    const reverb::Irs pair{{decaying(3, 0.5, 11), decaying(2, 0.3, 12)}};
    for (const auto* irs : {&quad, &pair}) {
        Room room = Room::with_responses(*irs, 0.5, kRate);
        // The left channel falls silent after three of its eight blocks while the right carries
        // noise throughout, so both inputs feed every route.
        const Stereo x{burst(3, 8, 21), noise(8 * kBlock, 22, 0.25f)};
        const Stereo y = run_whole(room, x);
        const Stereo wet = wet_reference(*irs, x);
        for (auto [out, in, w] : {std::tuple{&y.left, &x.left, &wet.left}, std::tuple{&y.right, &x.right, &wet.right}}) {
            std::vector<float> expected(in->size());
            // The wet level is 0.8 * 0.5 = 0.4 and the dry input passes at 1.
            for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = (*w)[i] * 0.4f + (*in)[i];
            EXPECT_LT(max_difference(*out, expected), 2e-6) << (irs->quad() ? "quad" : "pair");
        }
    }
}

TEST(Room, RestsAfterSilenceWithoutCuttingTheTailAndReArms) {
    for (const bool quad : {false, true}) {
        // Forty blocks, inaudible long before their end: only resting can
        // make the room idle before the responses have run out.
        constexpr std::size_t kLength = 40;
        // Halving per block over forty blocks: the responses reach below audibility long before
        // their end.
        reverb::Irs irs{{decaying(kLength, 0.5, 1), decaying(kLength, 0.5, 2)}};
        if (quad) {
            irs.responses.push_back(decaying(kLength, 0.5, 3));
            irs.responses.push_back(decaying(kLength, 0.5, 4));
        }
        Room room = Room::with_responses(irs, 0.4, kRate);
        ASSERT_EQ(room.tail(), 10240u);
        const std::size_t total = 60;
        // Sound in the left channel for blocks 0 to 3 and in the right for blocks 0 to 2.
        const Stereo x{burst(4, total, 5), burst(3, total, 6)};
        std::vector<bool> busy;
        const Stereo y = run_whole(room, x, &busy);

        // Index of the first block after which the room was idle.
        const auto rest = static_cast<std::size_t>(std::find(busy.begin(), busy.end(), false) - busy.begin());
        ASSERT_LT(rest, 4 + kLength) << "the room never rested";
        // Once resting, silent input never wakes the room again.
        EXPECT_TRUE(std::all_of(busy.begin() + static_cast<std::ptrdiff_t>(rest), busy.end(), [](bool b) { return !b; }));
        // Not before the tail has passed over silent input (input stops after
        // block 3), and not before the output stayed quiet for the minimum
        // tail.
        EXPECT_GE((rest + 1 - 4) * kBlock, room.tail());
        std::size_t quiet_run = 0;
        // Counts the quiet run that ends with block rest, requiring both channels to be below
        // kQuiet.
        for (std::size_t i = 0; i < (rest + 1) * kBlock; ++i) {
            const bool q = std::fabs(y.left[i]) < kQuiet && std::fabs(y.right[i]) < kQuiet;
            quiet_run = q ? quiet_run + 1 : 0;
        }
        EXPECT_GE(quiet_run, room.minimum_tail());
        // After resting the output is the dry input: silence.
        for (std::size_t i = (rest + 1) * kBlock; i < y.left.size(); ++i) {
            ASSERT_EQ(y.left[i], 0.0f);
            ASSERT_EQ(y.right[i], 0.0f);
        }
        // Everything the room left out was below the quiet level.
        const Stereo wet = wet_reference(irs, x);
        for (std::size_t i = 0; i < y.left.size(); ++i) {
            // 0.32 is 0.8 * 0.4; the tolerance is 2e-6 for the first four blocks and 2 * kQuiet
            // afterwards, because the boolean multiplies to 0 or 1.
            ASSERT_NEAR(y.left[i], x.left[i] + 0.32 * wet.left[i], std::max(2e-6, 2.0 * kQuiet * (i > 4 * kBlock)));
            ASSERT_NEAR(y.right[i], x.right[i] + 0.32 * wet.right[i], std::max(2e-6, 2.0 * kQuiet * (i > 4 * kBlock)));
        }

        // One non-zero sample in the right channel wakes it; it rests again.
        Stereo again{std::vector<float>(total * kBlock, 0.0f), std::vector<float>(total * kBlock, 0.0f)};
        // A single sample at index 100 of the right channel, with everything else zero.
        again.right[100] = 0.5f;
        busy.clear();
        const Stereo z = run_whole(room, again, &busy);
        EXPECT_TRUE(busy.front());
        EXPECT_NE(std::find_if(z.right.begin() + 101, z.right.end(), [](float v) { return v != 0.0f; }), z.right.end());
        if (quad) {
            // With four responses the right input also reaches the left output through h[2].
            EXPECT_NE(std::find_if(z.left.begin() + 101, z.left.end(), [](float v) { return v != 0.0f; }), z.left.end());
        }
        const auto second = static_cast<std::size_t>(std::find(busy.begin(), busy.end(), false) - busy.begin());
        // Measured on the second run's own busy record, which was cleared above.
        EXPECT_LT(second, 1 + kLength) << "the room did not rest again";
    }
}

TEST(Room, AudibleOutputKeepsTheRoomAwakePastItsTail) {
    // A slow decay: the guard stops at ten blocks, yet the output is still
    // audible well after that much silent input.
    const reverb::Irs irs{{decaying(24, 0.85, 7), decaying(24, 0.85, 8)}};
    // Amount 1.0 gives a wet level of 0.8.
    Room room = Room::with_responses(irs, 1.0, kRate);
    ASSERT_EQ(room.tail(), 10240u);
    const std::size_t total = 60;
    // Sound in the right channel only: the left one's quiet must not count
    // for both.
    const Stereo x{std::vector<float>(total * kBlock, 0.0f), burst(2, total, 10)};
    std::vector<bool> busy;
    const Stereo y = run_whole(room, x, &busy);
    std::size_t last_loud = 0;
    for (std::size_t i = 0; i < y.left.size(); ++i) {
        if (std::fabs(y.left[i]) >= kQuiet || std::fabs(y.right[i]) >= kQuiet) last_loud = i;
    }
    // Precondition for the check below: audible output continues past the two input blocks plus
    // the tail.
    ASSERT_GT(last_loud, 2 * kBlock + room.tail());
    const auto rest = static_cast<std::size_t>(std::find(busy.begin(), busy.end(), false) - busy.begin());
    ASSERT_LT(rest, total);
    // The end of block rest lies at least a minimum tail beyond the last audible sample, so quiet
    // on one channel alone never ended the room.
    EXPECT_GE((rest + 1) * kBlock, last_loud + 1 + room.minimum_tail());
}

TEST(Room, PiecesGiveTheWholeBlocksOutput) {
    const reverb::Irs irs{{decaying(26, 0.7, 1), decaying(26, 0.7, 2), decaying(26, 0.7, 3), decaying(26, 0.7, 4)}};
    const std::size_t total = 100;
    Stereo x{burst(5, total, 31), burst(2, total, 32)};
    // A second burst once the room has rested.
    const auto late = noise(3 * kBlock, 33, 0.3f);
    // The second burst starts 77 samples into block 50, off a block boundary.
    std::copy(late.begin(), late.end(), x.left.begin() + 50 * kBlock + 77);

    Room whole = Room::with_responses(irs, 0.5, kRate);
    std::vector<bool> busy;
    const Stereo a = run_whole(whole, x, &busy);
    // The whole-block room rested somewhere in its first fifty blocks, so the late burst also
    // tests waking in the middle of a piece.
    ASSERT_NE(std::find(busy.begin(), busy.begin() + 50, false), busy.begin() + 50);
    for (const auto& pattern : std::vector<std::vector<std::size_t>>{{1, 7, 1016}, {129, 1024, 5, 687}, {1024}}) {
        Room pieces = Room::with_responses(irs, 0.5, kRate);
        const Stereo b = run_pieces(pieces, x, pattern);
        EXPECT_LT(max_difference(a.left, {b.left.begin(), b.left.end()}), 1e-6) << pattern.size();
        EXPECT_LT(max_difference(a.right, {b.right.begin(), b.right.end()}), 1e-6) << pattern.size();
        // Every pieces room ends resting, as the whole-block room does.
        EXPECT_FALSE(pieces.busy());
    }
    // A piece longer than a block takes only a block.
    Room pieces = Room::with_responses(irs, 0.5, kRate);
    Stereo b = x;
    // The spans cover the whole signal, but in pieces mode only the first kBlock samples are
    // processed.
    pieces.run(b.left, b.right, true);
    b.left.resize(2 * kBlock);
    EXPECT_LT(max_difference(std::vector<float>(a.left.begin(), a.left.begin() + kBlock), b.left), 1e-6);
    // Block 1 is left exactly as the input.
    EXPECT_TRUE(std::equal(b.left.begin() + kBlock, b.left.end(), x.left.begin() + kBlock));
}

TEST(Room, SameInputSameBits) {
    auto values = studio_values();
    values = with(with(values, "reverb_character", 2), "reverb_decay", 0.35);
    const Stereo x{burst(3, 12, 41), burst(4, 12, 42)};
    const auto render = [&](std::uint64_t seed, bool plain) {
        // Renders with force_plain on or off must give the same bits for the same seed.
        cpu::force_plain(plain);
        auto room = Room::create(values, kRate, seed);
        const Stereo y = run_whole(*room, x);
        // Resets the setting so later renders in this test and other tests are unaffected.
        cpu::force_plain(false);
        return y;
    };
    const Stereo a = render(5, false);
    const Stereo b = render(5, false);
    const Stereo c = render(5, true);
    const Stereo d = render(6, false);
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
    EXPECT_EQ(a.left, c.left);
    EXPECT_EQ(a.right, c.right);
    // Seed 6 is part of the room's key and gives different output.
    EXPECT_NE(a.left, d.left);
}

TEST(Room, ConvolversSideBySideGiveTheSameBits) {
    // A pair and four responses, whole blocks and pieces, under the engine's
    // flush-to-zero mode with a tail that falls into subnormal range.
    const reverb::Irs pair{{decaying(6, 0.5, 51), decaying(6, 0.5, 52)}};
    const reverb::Irs quad{{decaying(6, 0.5, 53), decaying(5, 0.4, 54), decaying(6, 0.6, 55), decaying(4, 0.3, 56)}};
    Stereo x{burst(3, 16, 57), burst(2, 16, 58)};
    // 1e-39 is below the smallest normal float, so this block lies in subnormal range.
    for (std::size_t i = 4 * kBlock; i < 5 * kBlock; ++i) x.left[i] = 1e-39f;
    // Held for the whole test scope, so every render below runs with flushing on.
    const FlushDenormals ftz;
    for (const auto* irs : {&pair, &quad}) {
        SCOPED_TRACE(irs->quad() ? "quad" : "pair");
        Room one = Room::with_responses(*irs, 0.5, kRate);
        Room beside = Room::with_responses(*irs, 0.5, kRate);
        const Stereo a = run_whole(one, x);
        // The fourth argument true runs the convolvers side by side; the output must match the
        // one-by-one run bit for bit.
        const Stereo b = run_whole(beside, x, nullptr, true);
        EXPECT_EQ(a.left, b.left);
        EXPECT_EQ(a.right, b.right);
        Room one_pieces = Room::with_responses(*irs, 0.5, kRate);
        Room beside_pieces = Room::with_responses(*irs, 0.5, kRate);
        const Stereo c = run_pieces(one_pieces, x, {129, 1024, 5, 687});
        const Stereo d = run_pieces(beside_pieces, x, {129, 1024, 5, 687}, true);
        EXPECT_EQ(c.left, d.left);
        EXPECT_EQ(c.right, d.right);
    }
}

TEST(RoomDeathTest, ShortBuffersStop) {
    const reverb::Irs irs{{decaying(1, 0.5, 1), decaying(1, 0.5, 2)}};
    Room room = Room::with_responses(irs, 0.5, kRate);
    std::vector<float> left(kBlock - 1), right(kBlock);
    // Whole-block mode with a left span one sample short of a block.
    EXPECT_DEATH(room.run(left, right, false), "whole block");
    std::vector<float> piece(10), shorter(9);
    // Pieces mode with a right channel one sample shorter than the left.
    EXPECT_DEATH(room.run(piece, shorter, true), "right channel");
}
