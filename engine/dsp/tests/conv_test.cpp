#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/dsp/conv.hpp"
#include "engine/dsp/dsp.hpp"
#include "engine/util/cpu.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;
using stream::conv::Bin;
using stream::conv::Convolver;

namespace {

std::vector<float> noise(std::size_t n, std::uint64_t seed, float scale = 1.0f) {
    SplitMix64 r(seed);
    std::vector<float> v(n);
    for (auto& x : v) x = static_cast<float>(2.0 * r.uniform() - 1.0) * scale;
    return v;
}

std::vector<double> widen(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// A signal with bursts of noise between stretches of digital silence long
// enough for the convolver to fall idle.
std::vector<float> bursts(std::size_t n, std::size_t on, std::size_t off, std::uint64_t seed) {
    auto v = noise(n, seed);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % (on + off) >= on) v[i] = 0.0f;
    }
    return v;
}

// Reference: the exact linear convolution (in f64), cut to the input length.
std::vector<double> reference(const std::vector<float>& x, const std::vector<float>& h) {
    if (h.empty()) return std::vector<double>(x.size(), 0.0);
    auto y = dsp::fft_convolve(widen(x), widen(h));
    y.resize(x.size());
    return y;
}

std::vector<float> run_whole(Convolver& c, const std::vector<float>& x) {
    const std::size_t b = c.block();
    std::vector<float> in(x), out(x.size());
    in.resize((x.size() + b - 1) / b * b, 0.0f);
    std::vector<float> y(b);
    for (std::size_t s = 0; s < in.size(); s += b) {
        c.process(std::span<const float>(in).subspan(s, b), y);
        std::copy_n(y.begin(), std::min(b, x.size() - s), out.begin() + static_cast<std::ptrdiff_t>(s));
    }
    return out;
}

// Feeds x in pieces whose sizes cycle through the pattern.
std::vector<float> run_pieces(Convolver& c, const std::vector<float>& x, const std::vector<std::size_t>& pattern) {
    std::vector<float> out(x.size());
    std::size_t s = 0;
    for (std::size_t i = 0; s < x.size(); ++i) {
        const std::size_t k = std::min({pattern[i % pattern.size()], c.block(), x.size() - s});
        c.process_chunk(std::span<const float>(x).subspan(s, k), std::span<float>(out).subspan(s, k));
        s += k;
    }
    return out;
}

// Random piece sizes from 0 to a whole block.
std::vector<std::size_t> random_pieces(std::size_t b, std::uint64_t seed) {
    SplitMix64 r(seed);
    std::vector<std::size_t> p(97);
    for (auto& k : p) k = static_cast<std::size_t>(r.uniform() * static_cast<double>(b + 1));
    return p;
}

double rms(const std::vector<double>& v) {
    double e = 0;
    for (double x : v) e += x * x;
    return std::sqrt(e / static_cast<double>(std::max<std::size_t>(v.size(), 1)));
}

// Largest error relative to the reference's RMS level.
double relative_error(const std::vector<float>& y, const std::vector<double>& ref) {
    double worst = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(static_cast<double>(y[i]) - ref[i]));
    const double level = rms(ref);
    return level > 0 ? worst / level : worst;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
    }
    return true;
}

struct PlainGuard {
    explicit PlainGuard(bool on) { cpu::force_plain(on); }
    ~PlainGuard() { cpu::force_plain(false); }
};

}  // namespace

TEST(ConvKernels, Avx2AndPlainGiveTheSameBits) {
    if (!cpu::has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 13u, 1025u, 8193u}) {
        // Operands of mixed magnitude, where a fused multiply-add would round
        // differently from a product followed by a sum.
        const auto raw = noise(6 * n + 4, n + 11);
        std::vector<Bin> acc0(n + 2), a(n), b(n + 1);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = Bin(raw[6 * i] * 1e3f, raw[6 * i + 1]);
            b[i] = Bin(raw[6 * i + 2], raw[6 * i + 3] * 1e-3f);
            acc0[i] = Bin(raw[6 * i + 4] * 1e5f, raw[6 * i + 5]);
        }
        auto plain = acc0, avx = acc0;
        // Lengths differ on purpose: only the shortest of the three counts.
        stream::conv::mac_plain(plain, a, b);
        stream::conv::mac_avx2(avx, a, b);
        for (std::size_t i = 0; i < acc0.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(plain[i]), std::bit_cast<std::uint64_t>(avx[i])) << n << " " << i;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::complex<double> want =
                std::complex<double>(acc0[i]) + std::complex<double>(a[i]) * std::complex<double>(b[i]);
            EXPECT_NEAR(plain[i].real(), want.real(), 1e-6 * std::abs(want) + 1e-3);
            EXPECT_NEAR(plain[i].imag(), want.imag(), 1e-6 * std::abs(want) + 1e-3);
        }
        EXPECT_EQ(plain[n], acc0[n]);
    }
    for (std::size_t n : {0u, 1u, 5u, 31u, 32u, 33u, 64u, 100u, 1024u}) {
        const auto h = noise(n, 3 * n + 1, 100.0f), x = noise(n, 5 * n + 2);
        const float p = stream::conv::dot_plain(h, x);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(p), std::bit_cast<std::uint32_t>(stream::conv::dot_avx2(h, x))) << n;
        double want = 0;
        for (std::size_t i = 0; i < n; ++i) want += static_cast<double>(h[i]) * x[i];
        EXPECT_NEAR(p, want, 1e-4 * (1 + std::abs(want)) * std::sqrt(static_cast<double>(n) + 1));
    }
}

// Every response length class, fed in whole blocks, in the pieces the engine
// uses, and in random pieces: the output follows the exact convolution.
TEST(Convolver, MatchesDirectConvolution) {
    struct Case {
        std::size_t block, length;
        bool late;
    };
    const Case cases[] = {
        {64, 1, false},    {64, 37, false},     {64, 64, false},     {64, 65, false},  {64, 1000, false},
        {64, 1535, true},  {64, 1536, true},    {64, 3089, true},    {64, 6000, true}, {64, 6000, false},
        {1, 40, true},     {3, 200, true},      {1024, 30000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "block " << c.block << " length " << c.length << " late " << c.late);
        const auto h = noise(c.length, c.length * 7 + c.block);
        // Long enough to pass through the whole response several times, with
        // silent gaps that let the convolver fall idle and start again.
        const std::size_t n = 3 * c.length + 40 * c.block + 500;
        const auto x = bursts(n, c.length + 5 * c.block + 3, c.length + 40 * c.block, c.length + 1);
        const auto ref = reference(x, h);
        auto make = [&] { return c.late ? Convolver::with_late(h, c.block, 1) : Convolver(h, c.block); };
        // Rounding in f32 transforms stays near 1e-6 of the level; a lost or
        // misplaced partition costs far more.
        const double tolerance = 1e-5;

        auto whole = make();
        EXPECT_LT(relative_error(run_whole(whole, x), ref), tolerance) << "whole blocks";

        const std::size_t b = c.block;
        const std::vector<std::vector<std::size_t>> patterns{
            {1, 7, b > 8 ? b - 8 : 1}, {std::max<std::size_t>(1, b / 8)}, random_pieces(b, c.length)};
        for (const auto& pattern : patterns) {
            auto pieces = make();
            EXPECT_LT(relative_error(run_pieces(pieces, x, pattern), ref), tolerance) << "pieces " << pattern[0];
        }
    }
}

TEST(Convolver, ImpulseReproducesTheResponseAcrossTheLateBoundary) {
    const std::size_t b = 64;
    const auto h = noise(40 * b + 9, 77);
    ASSERT_NE(Convolver::with_late(h, b, 2).late(), nullptr);
    std::vector<float> x(h.size() + 3 * b, 0.0f);
    x[0] = 1.0f;
    for (int mode = 0; mode < 2; ++mode) {
        auto c = Convolver::with_late(h, b, 2);
        const auto y = mode == 0 ? run_whole(c, x) : run_pieces(c, x, {5, 64, 13});
        for (std::size_t i = 0; i < h.size(); ++i) ASSERT_NEAR(y[i], h[i], 2e-6) << "mode " << mode << " at " << i;
        for (std::size_t i = h.size(); i < y.size(); ++i) ASSERT_NEAR(y[i], 0.0f, 2e-6) << i;
    }
}

TEST(Convolver, ShortAndEmptyResponses) {
    const auto x = bursts(5000, 700, 1500, 9);
    // A one-sample response of 1 is the identity: exact in pieces, where the
    // first partition is done directly, within rounding in whole blocks.
    const std::vector<float> unit{1.0f};
    Convolver p(unit, 64);
    EXPECT_EQ(run_pieces(p, x, {1, 7, 56, 30}), x);
    Convolver w(unit, 64);
    const auto z = run_whole(w, x);
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(z[i], x[i], 1e-6f) << i;

    // An empty response has one silent partition and gives silence.
    Convolver e(std::span<const float>{}, 64);
    EXPECT_EQ(e.partitions(), 1u);
    for (const auto& out : {run_whole(e, x), run_pieces(e, x, {13, 64})}) {
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
    }
}

TEST(Convolver, LateStageOnlyFromTwentyFourBlocks) {
    const auto h = noise(30 * 1024, 5);
    EXPECT_EQ(Convolver::with_late(std::span(h).first(24 * 1024 - 1), 1024, 0).late(), nullptr);
    const auto c = Convolver::with_late(std::span(h).first(24 * 1024), 1024, 0);
    ASSERT_NE(c.late(), nullptr);
    EXPECT_EQ(c.partitions(), 16u);
    EXPECT_EQ(c.late()->partitions(), 1u);
    // The work windows of the four phases at block 1024.
    const std::size_t want[4][2] = {{256, 6400}, {768, 6912}, {1280, 7424}, {1792, 7936}};
    for (unsigned phase = 0; phase < 8; ++phase) {
        const auto d = Convolver::with_late(h, 1024, phase);
        EXPECT_EQ(d.late()->work_start(), want[phase % 4][0]);
        EXPECT_EQ(d.late()->work_end(), want[phase % 4][1]);
    }
}

// The phase moves work between blocks but never changes the sums: every
// phase gives the same bits, and so do the AVX2 and plain kernels.
TEST(Convolver, PhasesAndKernelsGiveTheSameBits) {
    const std::size_t b = 128;
    const auto h = noise(60 * b + 17, 21);
    const auto x = bursts(80 * b, 30 * b, 10 * b, 22);
    const std::vector<std::size_t> pieces{16, 100, 1, 128, 77};
    std::vector<float> first_whole, first_pieces;
    for (unsigned phase = 0; phase < 4; ++phase) {
        for (bool plain : {false, true}) {
            PlainGuard guard(plain);
            auto w = Convolver::with_late(h, b, phase);
            auto p = Convolver::with_late(h, b, phase);
            const auto yw = run_whole(w, x);
            const auto yp = run_pieces(p, x, pieces);
            if (first_whole.empty()) {
                first_whole = yw;
                first_pieces = yp;
                continue;
            }
            EXPECT_TRUE(same_bits(yw, first_whole)) << "whole, phase " << phase << " plain " << plain;
            EXPECT_TRUE(same_bits(yp, first_pieces)) << "pieces, phase " << phase << " plain " << plain;
        }
    }
}

TEST(Convolver, FallsIdleAfterTheTailAndRestForgets) {
    const std::size_t b = 64;
    const auto h = noise(30 * b, 31);
    const auto x = noise(5 * b, 32);
    for (int mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(mode == 0 ? "whole" : "pieces");
        auto c = Convolver::with_late(h, b, 3);
        EXPECT_TRUE(c.idle());
        std::vector<float> signal(x);
        signal.resize(x.size() + h.size() + 64 * b, 0.0f);
        const auto y = mode == 0 ? run_whole(c, signal) : run_pieces(c, signal, {b / 2});
        // The tail lasts the response's length; rounding noise follows while
        // the transforms still run, then exact silence once they stop.
        const std::size_t end = x.size() + h.size() - 1;
        EXPECT_GT(std::abs(y[end - 1]), 1e-3f);
        for (std::size_t i = end; i < y.size(); ++i) ASSERT_LT(std::abs(y[i]), 1e-5f) << i;
        for (std::size_t i = y.size() - 8 * b; i < y.size(); ++i) ASSERT_EQ(y[i], 0.0f) << i;
        EXPECT_TRUE(c.idle());

        // Rest in the middle of a sound forgets it: what follows is the
        // convolution of the new input alone.
        const auto first = noise(7 * b, 33);
        const auto second = noise(50 * b, 34);
        if (mode == 0) {
            run_whole(c, first);
        } else {
            run_pieces(c, first, {b / 2});
        }
        EXPECT_FALSE(c.idle());
        c.rest();
        const auto after = mode == 0 ? run_whole(c, second) : run_pieces(c, second, {b / 2});
        EXPECT_LT(relative_error(after, reference(second, h)), 1e-5);
    }
}

TEST(Convolver, CallerErrorsStop) {
    const std::vector<float> h(10, 1.0f);
    EXPECT_DEATH(Convolver(h, 0), "block of 0");
    Convolver c(h, 8);
    std::vector<float> small(4), block(8), big(9);
    EXPECT_DEATH(c.process(small, block), "less than one block");
    EXPECT_DEATH(c.process_chunk(big, big), "longer than its block");
    EXPECT_DEATH(c.process(block, block), "overlap");
}
