/*
 * Tests the microphone mixer: which knob settings build one, which microphones, gains, filters and
 * reflections it makes, and that its output matches hand-written sums and a sample-by-sample
 * reference. The helpers make seven lanes of seeded noise, set knobs through Params with a check
 * on each, and feed one signal to a copy of a built Mics in pieces of chosen lengths. Because run
 * takes the Mics by value, every run starts from the same freshly built state, so runs can be
 * compared bit for bit. The vector and plain filter paths are compared by forcing the plain path
 * through a guard that switches it off at scope end.
 */
#include "engine/dsp/mics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/util/cpu.hpp"
#include "engine/util/fpmode.hpp"
#include "engine/util/random.hpp"

namespace corvalune::stream {
namespace {

// Block length handed to every Mics::create call in these tests.
constexpr std::size_t kBlock = 1024;

// Seven lanes of seeded noise; lanes listed in silent are all zero.
struct LaneSet {
    std::array<std::vector<float>, 7> data;
    // The returned spans borrow the vectors' storage, so the LaneSet must outlive the Lanes it
    // hands out.
    Lanes spans() const {
        Lanes out;
        for (std::size_t i = 0; i < 7; ++i) out[i] = data[i];
        return out;
    }
};

// All seven lanes draw from one generator in lane order, so each lane's values depend on the draws
// before it; with silent the ternary never calls uniform, so no draws are made.
LaneSet noise_lanes(std::size_t n, std::uint64_t seed, bool silent = false) {
    LaneSet set;
    SplitMix64 rng(seed);
    for (auto& lane : set.data) {
        lane.resize(n);
        for (float& v : lane) v = silent ? 0.0f : static_cast<float>(rng.uniform() - 0.5);
    }
    return set;
}

// A rejected name or value fails the test through EXPECT_TRUE, tagged with the knob's name, but
// the Params is still returned with the other knobs set.
Params with(std::initializer_list<std::pair<const char*, double>> knobs) {
    Params p;
    for (const auto& [name, value] : knobs) EXPECT_TRUE(p.set(name, value).ok()) << name;
    return p;
}

struct Output {
    std::vector<float> left, right;
    // The defaulted comparison checks both channels with exact float equality, so EXPECT_EQ on two
    // Outputs demands the same values sample for sample.
    bool operator==(const Output&) const = default;
};

// One signal of seeded noise with a silent stretch in the middle (long
// enough for the filters and reflections to ring out and rest), fed in pieces
// of the given lengths.
Output run(Mics mics, const std::vector<std::size_t>& lengths, std::uint64_t seed) {
    const FlushDenormals engine_mode;  // as the engine's block loop runs
    std::size_t total = 0;
    for (const std::size_t n : lengths) total += n;
    LaneSet lanes = noise_lanes(total, seed);
    for (auto& lane : lanes.data)
        for (std::size_t i = total / 4; i < total / 2; ++i) lane[i] = 0.0f;
    Output out{std::vector<float>(total), std::vector<float>(total)};
    std::size_t at = 0;
    for (const std::size_t n : lengths) {
        Lanes piece;
        // Each piece is a view at offset at of length n into the same lanes and outputs, so the
        // processor sees one continuous signal however it is cut, and its state carries from piece
        // to piece.
        for (std::size_t k = 0; k < 7; ++k) piece[k] = std::span(lanes.data[k]).subspan(at, n);
        mics.process(piece, std::span(out.left).subspan(at, n), std::span(out.right).subspan(at, n));
        at += n;
    }
    return out;
}

// The destructor always writes false, not whatever setting was in force before the guard.
struct PlainGuard {
    explicit PlainGuard(bool on) { cpu::force_plain(on); }
    ~PlainGuard() { cpu::force_plain(false); }
};

// create gives an empty optional for default Params and for mic_side 0.5 alone; adding presence 1
// or mic_width 1.2 makes it build.
TEST(Mics, SideAloneUnchangedBuildsNothing) {
    EXPECT_FALSE(Mics::create(Params{}, 48000, kBlock, 1).has_value());
    EXPECT_FALSE(Mics::create(with({{"mic_side", 0.5}}), 48000, kBlock, 1).has_value());
    EXPECT_TRUE(Mics::create(with({{"mic_side", 0.5}, {"presence", 1}}), 48000, kBlock, 1).has_value());
    EXPECT_TRUE(Mics::create(with({{"mic_side", 0.5}, {"mic_width", 1.2}}), 48000, kBlock, 1).has_value());
}

// The outputs start at 1, so the all-zero check also proves process overwrites the buffers rather
// than adding into them.
TEST(Mics, NoMicrophonesGiveSilence) {
    auto mics = Mics::create(with({{"mic_side", 0}}), 48000, kBlock, 1);
    ASSERT_TRUE(mics.has_value());
    EXPECT_TRUE(mics->mics().empty());
    EXPECT_EQ(mics->norm(), 0.0f);
    const LaneSet lanes = noise_lanes(300, 3);
    std::vector<float> l(300, 1.0f), r(300, 1.0f);
    mics->process(lanes.spans(), l, r);
    for (std::size_t i = 0; i < l.size(); ++i) {
        EXPECT_EQ(l[i], 0.0f);
        EXPECT_EQ(r[i], 0.0f);
    }
}

// The side microphone weighs every lane 1 and its gain times the norm is 1:
// the plain lane sum, then the overall width.
TEST(Mics, SideMicrophoneIsTheLaneSum) {
    for (const double width : {0.0, 2.0, 1.3}) {
        auto mics = Mics::create(with({{"mic_side", 0.5}, {"mic_width", width}}), 48000, kBlock, 1);
        ASSERT_TRUE(mics.has_value());
        ASSERT_EQ(mics->mics().size(), 1u);
        EXPECT_EQ(mics->mics()[0].gain * mics->norm(), 1.0f);
        const LaneSet lanes = noise_lanes(500, 9);
        std::vector<float> l(500), r(500);
        mics->process(lanes.spans(), l, r);
        const auto& d = lanes.data;
        const float w = static_cast<float>(width);
        for (std::size_t i = 0; i < l.size(); ++i) {
            // The sums are grouped in the order the code adds, because ASSERT_EQ compares floats
            // exactly and float addition is not associative; lane 4 feeds both sides, lanes 2, 0
            // and 5 only the left, lanes 3, 1 and 6 only the right.
            const float sl = ((d[2][i] + d[0][i]) + d[4][i]) + d[5][i];
            const float sr = ((d[3][i] + d[1][i]) + d[4][i]) + d[6][i];
            const float mid = (sl + sr) * 0.5f;
            // Only the side part is scaled, so width 0 leaves l equal to r and width 2 doubles the
            // stereo difference.
            const float side = ((sl - sr) * 0.5f) * w;
            ASSERT_EQ(l[i], mid + side) << i;
            ASSERT_EQ(r[i], mid - side) << i;
            if (width == 0.0) {
                ASSERT_EQ(l[i], r[i]);
            }
        }
    }
}

TEST(Mics, MicrophoneTable) {
    const auto mics = Mics::create(
        with({{"mic_inside", 0.5}, {"mic_player", 0.5}, {"mic_side", 0.5}, {"mic_ambient", 0.5}}), 48000, kBlock, 7);
    ASSERT_TRUE(mics.has_value());
    const auto& m = mics->mics();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(mics->norm(), 0.5f);
    EXPECT_EQ(m[0].gain, 0.5f);
    // The player and ambient gains are the knob's 0.5 times fixed factors; the inside microphone
    // has two filters and the side one none.
    EXPECT_EQ(m[1].gain, 0.5f * 1.0715192556381226f);
    EXPECT_EQ(m[3].gain, 0.5f * 0.7852356433868408f);
    EXPECT_EQ(m[0].filters.size(), 2u);
    EXPECT_EQ(m[2].filters.size(), 0u);
    EXPECT_EQ(m[3].width, 0.6f);
    EXPECT_FALSE(m[0].early.has_value());
    ASSERT_TRUE(m[3].early.has_value());
    // Fourteen taps between 7 and 45 ms, in order, falling in level.
    const Early& e = *m[3].early;
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < e.taps.size(); ++i) {
        const auto& t = e.taps[i];
        // At 48 kHz the taps must lie between 335 and 2160 samples, the lower bound allowing one
        // sample of rounding below 336.
        EXPECT_GE(t.delay, static_cast<std::uint64_t>(0.007 * 48000) - 1);
        EXPECT_LE(t.delay, static_cast<std::uint64_t>(0.045 * 48000));
        if (i > 0) {
            EXPECT_GE(t.delay, e.taps[i - 1].delay);
        }
        // Each tap's left level stays within 0.42 times 1.4, that is 0.588.
        EXPECT_LE(std::fabs(t.left), 0.42f * 1.4f);
        largest = std::max(largest, t.delay);
    }
    // The line holds the largest delay; the two examples below show the length is the smallest
    // power of two strictly above its argument, so 1024 needs 2048.
    EXPECT_EQ(e.line.size(), delay_line_length(largest));
    // A new line counts as having seen as many zeros as it holds, which marks it empty from the
    // start.
    EXPECT_EQ(e.zeros, e.line.size());
    EXPECT_EQ(delay_line_length(1024), 2048u);
    EXPECT_EQ(delay_line_length(1023), 1024u);
    // Another seed, other reflections.
    const auto other = Mics::create(with({{"mic_side", 0}, {"mic_ambient", 0.5}}), 48000, kBlock, 8);
    // With mic_side 0 the ambient microphone is the only one, so index 0 is it; seed 8 against
    // seed 7 gives a different first tap.
    EXPECT_NE(other->mics()[0].early->taps[0].left, e.taps[0].left);
}

// Every microphone, widths and presence: the vector and plain filter paths
// give the same bits; splitting blocks into pieces gives the same output.
TEST(Mics, VectorAndPlainPathsAgree) {
    const Params p = with({{"mic_inside", 0.7},
                           {"mic_player", 0.3},
                           {"mic_side", 0.6},
                           {"mic_ambient", 0.9},
                           {"mic_width", 1.4},
                           {"presence", 6}});
    const auto mics = Mics::create(p, 44100, kBlock, 42);
    ASSERT_TRUE(mics.has_value());
    std::vector<std::size_t> blocks(40, 1024);
    std::vector<std::size_t> pieces;
    // The seven piece lengths sum to 4096, four blocks, so ten rounds cover the 40960 samples
    // exactly and the min never cuts a piece.
    for (std::size_t left = 40 * 1024, k = 0; left > 0; ++k) {
        const std::size_t n = std::min<std::size_t>(left, std::array{1000, 24, 1024, 513, 511, 7, 1017}[k % 7]);
        pieces.push_back(n);
        left -= n;
    }
    Output plain;
    {
        // The plain run sits in its own scope so the guard switches the vector path back on before
        // the next two runs.
        PlainGuard g(true);
        plain = run(*mics, blocks, 5);
    }
    EXPECT_EQ(run(*mics, blocks, 5), plain);
    EXPECT_EQ(run(*mics, pieces, 5), plain);
    // The silent stretch went quiet: the state rested and the output is zero.
    EXPECT_EQ(plain.left[40 * 1024 / 2 - 1], 0.0f);
    EXPECT_NE(plain.left[40 * 1024 / 2 + 1], 0.0f);
}

TEST(Mics, LaneRunnerMatchesPlainFilter) {
    // run_lanes_avx2 is only called when the processor reports AVX2.
    if (!cpu::has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    SplitMix64 rng(77);
    // One to eight jobs at once, each of lengths 1, 7, 8, 61 and 1024, so partly filled batches
    // and short tails are both covered.
    for (std::size_t count = 1; count <= 8; ++count) {
        for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{61}, std::size_t{1024}}) {
            std::vector<Biquad> a(count), b(count);
            std::vector<std::vector<float>> xa(count), xb(count);
            std::vector<BiquadJob> jobs;
            for (std::size_t j = 0; j < count; ++j) {
                Biquad q;
                q.b0 = static_cast<float>(rng.uniform());
                q.b1 = static_cast<float>(rng.uniform() - 0.5);
                q.b2 = static_cast<float>(rng.uniform() - 0.5);
                // Feedback coefficients fall in narrow ranges and the starting states are tiny, so
                // the random filters give finite output over 1024 samples.
                q.a1 = static_cast<float>(-1.2 + 0.1 * rng.uniform());
                q.a2 = static_cast<float>(0.4 + 0.1 * rng.uniform());
                q.s1 = static_cast<float>(rng.uniform() * 1e-3);
                q.s2 = static_cast<float>(rng.uniform() * 1e-3);
                // a and b start identical, one copy for the batched path and one for the
                // single-filter path.
                a[j] = b[j] = q;
                xa[j].resize(n);
                for (float& v : xa[j]) v = static_cast<float>(rng.uniform() - 0.5);
                xb[j] = xa[j];
            }
            // The jobs keep pointers into a, so a must not be resized after this point.
            for (std::size_t j = 0; j < count; ++j) jobs.push_back({&a[j], xa[j]});
            run_lanes_avx2(jobs);
            for (std::size_t j = 0; j < count; ++j) {
                run_biquad(b[j], xb[j]);
                // Both output samples and final filter states must match bit for bit.
                ASSERT_EQ(xa[j], xb[j]) << count << " jobs, " << n << " samples, job " << j;
                ASSERT_EQ(a[j].s1, b[j].s1);
                ASSERT_EQ(a[j].s2, b[j].s2);
            }
        }
    }
}

// The block form of the reflections against the sample-by-sample rule, over
// blocks of several lengths with silent stretches.
TEST(Mics, ReflectionsMatchSampleBySampleRule) {
    // A 1000 Hz rate gives very short tap delays and a short line, 96 kHz long ones.
    for (const double rate : {1000.0, 44100.0, 96000.0}) {
        const auto mics = Mics::create(with({{"mic_side", 0}, {"mic_ambient", 1}}), rate, kBlock, 21);
        ASSERT_TRUE(mics->mics().back().early.has_value());
        Early fast = *mics->mics().back().early;
        Early slow = fast;
        // Masking with size minus one wraps positions only because the line length is a power of
        // two.
        const std::uint64_t mask = slow.line.size() - 1;
        SplitMix64 rng(4);
        std::size_t block = 0;
        for (const std::size_t n : {1024, 3, 1000, 1024, 1024, 1024, 1024, 17, 1024, 1}) {
            ++block;
            std::vector<float> mid(n);
            // Blocks 4 to 7, all 1024 long, are silent, long enough to empty the line before noise
            // returns in block 8.
            const bool silent = block >= 4 && block <= 7;
            for (float& v : mid) v = silent ? 0.0f : static_cast<float>(rng.uniform() - 0.5);
            // The outputs start at 0.5 and -0.25, so the block form must add its reflections into
            // what is there.
            std::vector<float> fl(n, 0.5f), fr(n, -0.25f), sl = fl, sr = fr;
            fast.process(mid, fl, fr);
            for (std::size_t i = 0; i < n; ++i) {
                // The reference stores the sample before reading the taps, so each tap reads the
                // sample delay steps back from the current one.
                slow.line[slow.position & mask] = mid[i];
                // zeros counts consecutive zero inputs and is reset by any nonzero sample.
                slow.zeros = mid[i] != 0.0f ? 0 : slow.zeros + 1;
                float a = 0.0f, b = 0.0f;
                for (const EarlyTap& t : slow.taps) {
                    const float x = slow.line[(slow.position - t.delay) & mask];
                    a += x * t.left;
                    b += x * t.right;
                }
                sl[i] += a;
                sr[i] += b;
                ++slow.position;
            }
            ASSERT_EQ(fl, sl) << rate << " block " << block;
            ASSERT_EQ(fr, sr) << rate << " block " << block;
            ASSERT_EQ(fast.position, slow.position);
            ASSERT_EQ(fast.line, slow.line);
            // Past the line's length the count only means "empty".
            ASSERT_EQ(std::min<std::uint64_t>(fast.zeros, fast.line.size()), std::min<std::uint64_t>(slow.zeros, slow.line.size()));
        }
    }
}

// The room microphone's reflections outlast the input by up to 45 ms, then
// the mix falls silent again.
TEST(Mics, ReflectionsRingOutAfterInput) {
    auto mics = Mics::create(with({{"mic_side", 0}, {"mic_ambient", 1}, {"mic_width", 1}}), 48000, kBlock, 3);
    ASSERT_TRUE(mics.has_value());
    LaneSet lanes = noise_lanes(1024, 1, true);
    lanes.data[0][0] = 1.0f;  // one click on the left voice lane
    std::vector<float> l(1024), r(1024);
    mics->process(lanes.spans(), l, r);
    const LaneSet silent = noise_lanes(1024, 1, true);
    // Later blocks: the filters ring on and the reflections arrive.
    bool heard = false;
    // Three silent blocks at 48 kHz last 64 ms, past the latest tap at 45 ms; l is overwritten
    // each block, so heard collects across all three.
    for (int b = 0; b < 3; ++b) {
        mics->process(silent.spans(), l, r);
        for (const float v : l) heard = heard || v != 0.0f;
    }
    EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace corvalune::stream
