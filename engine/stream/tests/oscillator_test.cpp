// The oscillator kernels against a scalar reference of the same procedure,
// bit for bit, on both paths: lanes z w^k rounded to f32, advanced by w^8 in
// f32 once per chunk of eight, the tail from the advanced lanes, the state
// moved on in f64 by w^n.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "engine/stream/lanes.hpp"
#include "engine/stream/osc.hpp"
#include "engine/stream/tests/paths.hpp"

namespace corvalune::stream {
namespace {

using test::Draw;
using test::first_difference;
using test::PathScope;

// Lengths around the chunk of eight: 0 renders nothing, 1 and 7 have no full chunk, 8 is one full
// chunk with no advance, 9 needs one advance before its last sample, and 1023 and 1024 are long
// runs with and without a tail.
constexpr std::size_t kLengths[] = {0, 1, 7, 8, 9, 1023, 1024};

// The procedure written out per lane and sample.
struct RefLanes {
    // Lane k starts as z w^k, computed in f64 and rounded to f32 once when stored.
    float re[8];
    float im[8];
    // w^8 rounded to f32, with c8 its real part and d8 its imaginary part; it is the multiplier of
    // each advance.
    float c8;
    float d8;

    // The powers are chained in f64 and only the stored copy is rounded, so lane k carries one f32
    // rounding however large k is. Lane 0 is z itself because the multiply is skipped at k = 0.
    RefLanes(Cx z, Cx w, Cx p8) : c8(static_cast<float>(p8.re)), d8(static_cast<float>(p8.im)) {
        Cx p = z;
        for (int k = 0; k < 8; ++k) {
            if (k > 0) p = {p.re * w.re - p.im * w.im, p.re * w.im + p.im * w.re};
            re[k] = static_cast<float>(p.re);
            im[k] = static_cast<float>(p.im);
        }
    }
    // Rotates every lane by w^8 in f32, so after j advances lane k stands for sample 8j + k.
    void advance() {
        for (int k = 0; k < 8; ++k) {
            // Both parts are computed from the old lane before either is written; writing re[k]
            // first would feed the new real part into the imaginary one.
            const float r = c8 * re[k] - d8 * im[k];
            const float i = d8 * re[k] + c8 * im[k];
            re[k] = r;
            im[k] = i;
        }
    }
};

// Calls sample(lanes, k, i) for every sample i of n in order: lane k = i mod 8.
template <class F>
void each_sample(RefLanes& l, std::size_t n, F sample) {
    for (std::size_t i = 0; i < n; ++i) {
        // No advance before sample 0, so the first chunk uses the start lanes. With n = 9, samples
        // 0 to 7 come from them, one advance follows, and sample 8 reads lane 0 again.
        if (i > 0 && i % 8 == 0) l.advance();
        sample(l, i % 8, i);
    }
}

// Complex product in f64 with the same operand order as the lane chain, used for the expected
// final state z w^n.
Cx cmul(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// One oscillator's input: start phasor, rotation, and the powers step_powers gives for the segment
// length.
struct Fixture {
    Cx z;
    Cx w;
    Steps steps;
};

// Each call uses a new Osc, so the powers come from nothing cached earlier. The rotation is drawn
// before the phasor, which fixes the order of the draw stream.
Fixture fixture(Draw& draw, std::size_t n) {
    Osc o;
    const Cx w = draw.rotation();
    return {draw.phasor(), w, step_powers(o, w, n)};
}

TEST(OscKernels, AddOscMatchesTheProcedure) {
    for (const bool vector : test::paths()) {
        PathScope scope(vector);
        // The draw is reseeded inside the path loop, so both paths get the same inputs for each
        // length.
        Draw draw(11);
        for (const std::size_t n : kLengths) {
            const Fixture f = fixture(draw, n);
            // The three values beyond n act as sentinels: want copies them and the whole vector is
            // compared, so a write past the span shows up as a difference.
            std::vector<float> out = draw.buffer(n + 3);
            std::vector<float> want = out;
            const Cx got = add_osc(f.z, f.w, f.steps, std::span<float>(out).first(n));
            RefLanes l(f.z, f.w, f.steps.pow8);
            // Mono output adds only the imaginary part of the lane, in sample order.
            each_sample(l, n, [&](const RefLanes& r, std::size_t k, std::size_t i) { want[i] += r.im[k]; });
            EXPECT_EQ(first_difference(out, want), -1) << test::path_name(vector) << " n=" << n;
            // For n = 0 the returned state must be z bit for bit, not a product with a power.
            // Otherwise it is z times w^n in f64, not taken from the advanced f32 lanes.
            const Cx want_z = n == 0 ? f.z : cmul(f.z, f.steps.pown);
            EXPECT_TRUE(test::same(got, want_z)) << test::path_name(vector) << " n=" << n;
        }
    }
}

TEST(OscKernels, AddOscStereoMatchesTheProcedure) {
    for (const bool vector : test::paths()) {
        PathScope scope(vector);
        Draw draw(12);
        for (const std::size_t n : kLengths) {
            const Fixture f = fixture(draw, n);
            // Stereo gains: w0 weights the imaginary part on the left, and w1 and w2 weight the
            // imaginary and real parts on the right.
            const float w0 = draw.f32(-1.4f, 1.4f), w1 = draw.f32(-1.4f, 1.4f), w2 = draw.f32(-1.4f, 1.4f);
            std::vector<float> left = draw.buffer(n + 2), right = draw.buffer(n + 2);
            std::vector<float> want_l = left, want_r = right;
            const Cx got = add_osc_stereo(f.z, f.w, f.steps, w0, w1, w2, std::span<float>(left).first(n),
                                          std::span<float>(right).first(n));
            RefLanes l(f.z, f.w, f.steps.pow8);
            each_sample(l, n, [&](const RefLanes& r, std::size_t k, std::size_t i) {
                want_l[i] += w0 * r.im[k];
                // The right sample sums w2*re and w1*im first and then adds that sum to the
                // buffer; bit equality holds only if the kernel keeps this order.
                want_r[i] += w2 * r.re[k] + w1 * r.im[k];
            });
            EXPECT_EQ(first_difference(left, want_l), -1) << test::path_name(vector) << " n=" << n;
            EXPECT_EQ(first_difference(right, want_r), -1) << test::path_name(vector) << " n=" << n;
            EXPECT_TRUE(test::same(got, n == 0 ? f.z : cmul(f.z, f.steps.pown)));
        }
    }
}

// Two oscillators with and without envelopes, mono and stereo: the samples of
// the first one's contribution added before the second one's, per sample.
TEST(OscKernels, AddOscPairMatchesTheProcedure) {
    for (const bool vector : test::paths()) {
        PathScope scope(vector);
        Draw draw(13);
        for (const std::size_t n : kLengths) {
            // The three low bits of form select stereo, an envelope on a and an envelope on b, so
            // the eight values cover each combination; form 5 is stereo with an envelope only on
            // b.
            for (int form = 0; form < 8; ++form) {
                const bool stereo = (form & 1) != 0;
                const bool env_a = (form & 2) != 0;
                const bool env_b = (form & 4) != 0;
                const Fixture fa = fixture(draw, n);
                const Fixture fb = fixture(draw, n);
                // Both envelopes are drawn whatever the form, so the draws that follow do not
                // depend on which form is tested.
                const std::vector<float> ea = draw.buffer(n), eb = draw.buffer(n);
                // The three gains are drawn in the order w0, w1, w2. The envelope is left empty
                // when the form gives this oscillator none.
                PairOsc a{fa.z, fa.w, fa.steps, draw.f32(-1, 1), draw.f32(-1, 1), draw.f32(-1, 1), {}};
                PairOsc b{fb.z, fb.w, fb.steps, draw.f32(-1, 1), draw.f32(-1, 1), draw.f32(-1, 1), {}};
                if (env_a) a.env = ea;
                if (env_b) b.env = eb;
                // No sentinels here. In mono the right buffer is expected back unchanged, since
                // want_r is never touched.
                std::vector<float> left = draw.buffer(n), right = draw.buffer(n);
                std::vector<float> want_l = left, want_r = right;
                const auto [za, zb] = add_osc_pair(a, b, stereo, left, right);

                RefLanes la(fa.z, fa.w, fa.steps.pow8), lb(fb.z, fb.w, fb.steps.pow8);
                // Both lane sets advance at the same chunk boundaries because the two oscillators
                // share the segment.
                for (std::size_t i = 0; i < n; ++i) {
                    if (i > 0 && i % 8 == 0) {
                        la.advance();
                        lb.advance();
                    }
                    const std::size_t k = i % 8;
                    // Within a sample, a's contribution is added before b's. Float addition is not
                    // associative, so the kernel must keep that order for the bits to match.
                    for (const auto& [osc, lanes, env] : {std::tuple{&a, &la, env_a}, std::tuple{&b, &lb, env_b}}) {
                        const float re = lanes->re[k], im = lanes->im[k];
                        if (stereo) {
                            float l = osc->w0 * im;
                            float r = osc->w2 * re + osc->w1 * im;
                            // The envelope scales the already mixed channel value, (w0*im)*env,
                            // not the lane before the gains.
                            if (env) {
                                l = l * osc->env[i];
                                r = r * osc->env[i];
                            }
                            want_l[i] += l;
                            want_r[i] += r;
                        } else {
                            // Mono ignores the gains and adds im, scaled by the envelope when
                            // there is one.
                            want_l[i] += env ? im * osc->env[i] : im;
                        }
                    }
                }
                const std::string what = test::path_name(vector) + " n=" + std::to_string(n) +
                                         " form=" + std::to_string(form);
                EXPECT_EQ(first_difference(left, want_l), -1) << what;
                EXPECT_EQ(first_difference(right, want_r), -1) << what;
                EXPECT_TRUE(test::same(za, n == 0 ? fa.z : cmul(fa.z, fa.steps.pown))) << what;
                EXPECT_TRUE(test::same(zb, n == 0 ? fb.z : cmul(fb.z, fb.steps.pown))) << what;
            }
        }
    }
}

// Without envelopes, the pair kernel must give the same bits as two single renders one after the
// other, since per sample it adds the same two values in the same order.
TEST(OscKernels, PairEqualsTheTwoRenderedOneAfterTheOther) {
    for (const bool vector : test::paths()) {
        PathScope scope(vector);
        Draw draw(14);
        for (const bool stereo : {false, true}) {
            // 1021 = 127*8 + 5, so a five-sample tail follows the full chunks.
            const std::size_t n = 1021;
            const Fixture fa = fixture(draw, n), fb = fixture(draw, n);
            const PairOsc a{fa.z, fa.w, fa.steps, 0.7f, 1.1f, -0.3f, {}};
            const PairOsc b{fb.z, fb.w, fb.steps, 1.2f, 0.4f, 0.8f, {}};
            std::vector<float> left = draw.buffer(n), right = draw.buffer(n);
            std::vector<float> l2 = left, r2 = right;
            // The returned states are not checked here; only the buffers are compared.
            add_osc_pair(a, b, stereo, left, right);
            if (stereo) {
                add_osc_stereo(a.z, a.w, a.steps, a.w0, a.w1, a.w2, l2, r2);
                add_osc_stereo(b.z, b.w, b.steps, b.w0, b.w1, b.w2, l2, r2);
            } else {
                // Mono leaves right and r2 both as drawn, so the right comparison also checks that
                // mono writes nothing there.
                add_osc(a.z, a.w, a.steps, l2);
                add_osc(b.z, b.w, b.steps, l2);
            }
            EXPECT_EQ(first_difference(left, l2), -1) << test::path_name(vector) << " stereo=" << stereo;
            EXPECT_EQ(first_difference(right, r2), -1) << test::path_name(vector) << " stereo=" << stereo;
        }
    }
}

// The AVX2 lane loops against their scalar twins, which the tests above
// checked against the procedure.
TEST(OscKernels, VectorLaneLoopsEqualTheirTwins) {
    if (!cpu::has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    Draw draw(15);
    for (const std::size_t n : kLengths) {
        for (const bool stereo : {false, true}) {
            const Fixture f = fixture(draw, n);
            // Both twins start from the same lanes and the same f32 parts of w^8.
            const OscLanes start = start_lanes(f.z, f.w);
            const auto c8 = static_cast<float>(f.steps.pow8.re), d8 = static_cast<float>(f.steps.pow8.im);
            const std::vector<float> env = draw.buffer(n);
            std::vector<float> l1 = draw.buffer(n), r1 = draw.buffer(n);
            std::vector<float> l2 = l1, r2 = r1;
            OscLanes a = start, b = start;
            // The land loops take the stereo flag, three gains and an envelope. After them, the
            // buffers and the advanced lanes of both twins must match.
            osc_lanes_land_avx2(a, c8, d8, stereo, 0.9f, 0.3f, -0.6f, env, l1, r1);
            osc_lanes_land_plain(b, c8, d8, stereo, 0.9f, 0.3f, -0.6f, env, l2, r2);
            EXPECT_EQ(first_difference(l1, l2), -1) << "land n=" << n;
            EXPECT_EQ(first_difference(r1, r2), -1) << "land n=" << n;
            EXPECT_EQ(first_difference(a.re, b.re), -1);
            EXPECT_EQ(first_difference(a.im, b.im), -1);

            // The stereo loops restart from the start lanes but add onto l1 and r1, which already
            // hold the land output; the comparison still holds because those were just found equal
            // to l2 and r2.
            OscLanes s1 = start, s2 = start;
            osc_lanes_stereo_avx2(s1, c8, d8, 0.9f, 0.3f, -0.6f, l1, r1);
            osc_lanes_stereo_128(s2, c8, d8, 0.9f, 0.3f, -0.6f, l2, r2);
            EXPECT_EQ(first_difference(l1, l2), -1) << "stereo n=" << n;
            EXPECT_EQ(first_difference(r1, r2), -1) << "stereo n=" << n;
            // Only the imaginary parts of the advanced lanes are compared for this pair.
            EXPECT_EQ(first_difference(s1.im, s2.im), -1);
        }
    }
}

TEST(OscKernels, RunOscRoutesByKind) {
    // Each case sets the three gains and names which of run_osc's four buffers it expects to be
    // written.
    struct Case {
        const char* name;
        float w0, w1, w2;
        bool stereo;
        int into;  // 0 left (mono or left-only lane), 1 left-only, 2 right-only, 3 left and right
    };
    // In these cases w0 alone gives left-only, w1 with w0 at -0.0 gives right-only, and w0 with w1
    // or a non-zero w2 gives full. NaN compares unequal to zero and so counts; -0.0 compares equal
    // and does not.
    const Case cases[] = {
        {"mono ignores the gains", 0.2f, 0.0f, 0.0f, false, 0},
        {"left-only", 1.4142135f, 0.0f, 0.0f, true, 1},
        {"right-only", 0.0f, 1.4142135f, 0.0f, true, 2},
        {"full", 1.0f, 1.0f, 0.0f, true, 3},
        {"quadrature only is full", 0.5f, 0.0f, 1.0f, true, 3},
        {"NaN counts as non-zero", 0.3f, std::nanf(""), 0.0f, true, 3},
        {"negative zero is zero", -0.0f, 0.5f, -0.0f, true, 2},
    };
    for (const bool vector : test::paths()) {
        PathScope scope(vector);
        for (const std::size_t n : {1u, 9u, 1023u, 1024u}) {
            for (const Case& c : cases) {
                const std::string what = std::string(c.name) + " n=" + std::to_string(n);
                // Reseeded for each case, so every case and length starts from the same state and
                // rotation.
                Draw draw(16);
                Osc o;
                o.state = draw.phasor();
                o.step = draw.rotation();
                o.left_gain = c.w0;
                o.right_sin = c.w1;
                o.right_cos = c.w2;
                std::array<std::vector<float>, 4> buf;
                // All four buffers start at zero, so a buffer counts as written when any bit
                // differs from zero.
                for (auto& b : buf) b.assign(n, 0.0f);
                const Cx z = o.state;
                const Cx got = run_osc(o, o.step, c.stereo, buf[0], buf[1], buf[2], buf[3]);
                // A fresh Osc, so the expected powers do not come from the cache that run_osc may
                // have filled in o.
                Osc fresh;
                const Steps s = step_powers(fresh, o.step, n);
                // The returned state is z times w^n; n is never 0 in this loop.
                EXPECT_TRUE(test::same(got, cmul(z, s.pown))) << what;
                std::vector<float> unit(n, 0.0f), left(n, 0.0f), right(n, 0.0f);
                add_osc(z, o.step, s, unit);
                add_osc_stereo(z, o.step, s, c.w0, c.w1, c.w2, left, right);
                // Maps into to the single buffer it fills: 0 to buffer 0, 1 to buffer 2, 2 to
                // buffer 3. Full cases have no single target and fill buffers 0 and 1.
                const int target = c.into == 0 ? 0 : c.into == 1 ? 2 : c.into == 2 ? 3 : -1;
                for (int b = 0; b < 4; ++b) {
                    const bool written = b == target || (c.into == 3 && b < 2);
                    const bool changed = first_difference(buf[b], std::vector<float>(n, 0.0f)) >= 0;
                    EXPECT_EQ(changed, written) << what << " buffer " << b;
                    if (b == target) {
                        // A single-target buffer holds the gain-free mono signal, the same as
                        // add_osc from z; the mono case's 0.2 gain and the one-sided gains do not
                        // appear in it.
                        EXPECT_EQ(first_difference(buf[b], unit), -1) << what << ": unscaled";
                    }
                }
                if (c.into == 3) {
                    // Full cases match the stereo kernel with the case's gains, left into buffer 0
                    // and right into buffer 1.
                    EXPECT_EQ(first_difference(buf[0], left), -1) << what;
                    EXPECT_EQ(first_difference(buf[1], right), -1) << what;
                }
            }
        }
    }
}

TEST(OscKernels, LessSendIsTheMidSignalTimesTheLessGain) {
    Draw draw(17);
    constexpr std::size_t n = 100;
    for (const bool vector : test::paths()) {
        PathScope scope(vector);
        // Mono: 0.25 Im.
        Osc o;
        o.state = draw.phasor();
        o.step = draw.rotation();
        // The mono send must equal rendering from z scaled by the less gain in f64, so the gain is
        // folded into the start phasor rather than applied per sample.
        o.less_gain = 0.25f;
        const Cx z = o.state;
        std::vector<float> less(n, 0.0f);
        add_less(o, o.step, false, less);
        // add_less only renders a send; the oscillator state must stay as it was.
        EXPECT_TRUE(test::same(o.state, z)) << "the send leaves the state";
        Osc probe;
        // The draw is not reseeded per path, so each path tests its own state and rotation. One s
        // serves all three sends since step and n do not change.
        const Steps s = step_powers(probe, o.step, n);
        std::vector<float> want(n, 0.0f);
        add_osc({z.re * 0.25, z.im * 0.25}, o.step, s, want);
        EXPECT_EQ(first_difference(less, want), -1);

        // Stereo, full kind: x (g Im + f Re) with g = (w1 + w0) / 2, f = w2 / 2.
        o.left_gain = 0.6f;
        o.right_sin = 1.0f;
        o.right_cos = 0.8f;
        o.less_gain = 0.5f;
        std::fill(less.begin(), less.end(), 0.0f);
        add_less(o, o.step, true, less);
        // Computed in f32 and then widened: g = (1 + 0.6)*0.5*0.5 = 0.4 and f = 0.8*0.5*0.5 = 0.2,
        // each including the less gain of 0.5.
        const double g = (1.0f + 0.6f) * 0.5f * 0.5f;
        const double f = 0.8f * 0.5f * 0.5f;
        std::fill(want.begin(), want.end(), 0.0f);
        // Multiplying z by g + i f gives a phasor whose imaginary part is g Im z + f Re z, so one
        // mono render yields the whole mix.
        add_osc({z.re * g - z.im * f, z.im * g + z.re * f}, o.step, s, want);
        EXPECT_EQ(first_difference(less, want), -1);

        // Stereo, one-sided: 1/sqrt 2.
        o.right_sin = 0.0f;
        o.right_cos = 0.0f;
        std::fill(less.begin(), less.end(), 0.0f);
        add_less(o, o.step, true, less);
        // The one-sided gain does not use w0 = 0.6: it is the fixed f32 constant times the less
        // gain of 0.5.
        const double h = 0.70710677f * 0.5f;
        std::fill(want.begin(), want.end(), 0.0f);
        add_osc({z.re * h, z.im * h}, o.step, s, want);
        EXPECT_EQ(first_difference(less, want), -1);
    }
}

TEST(OscKernels, PowerCacheComparesBitPatterns) {
    Draw draw(18);
    Osc o;
    const Cx m = draw.rotation();
    // Against an empty cache, both powers are computed by power8 and power.
    const Steps a = step_powers(o, m, 333);
    EXPECT_TRUE(test::same(a.pow8, power8(m)));
    EXPECT_TRUE(test::same(a.pown, power(m, 333)));
    // Same rotation and length: the cached values.
    o.pown = {42.0, 42.0};
    // The same rotation and length return the poisoned w^n, showing that nothing was recomputed.
    EXPECT_TRUE(test::same(step_powers(o, m, 333).pown, Cx{42.0, 42.0}));
    // Another length recomputes only w^n.
    o.pow8 = {7.0, 7.0};
    // Length 100 keeps the poisoned w^8 but recomputes w^n.
    const Steps b = step_powers(o, m, 100);
    EXPECT_TRUE(test::same(b.pow8, Cx{7.0, 7.0}));
    EXPECT_TRUE(test::same(b.pown, power(m, 100)));
    // -0.0 where the cache holds +0.0 is a change.
    Osc z;
    // Primes the key with +0.0 in the imaginary part.
    step_powers(z, {0.5, 0.0}, 10);
    z.pown = {42.0, 42.0};
    // The key is compared by bits, so -0.0 differs from the cached +0.0: w^n is recomputed and the
    // new key is stored.
    const Steps c = step_powers(z, {0.5, -0.0}, 10);
    EXPECT_TRUE(test::same(z.pow8_key, Cx{0.5, -0.0}));
    EXPECT_TRUE(test::same(c.pown, power(Cx{0.5, -0.0}, 10)));
}

// power multiplies the result by successive squares of m for each set bit, from the low end; the
// products below spell out that order.
TEST(OscKernels, PowersFollowTheBinaryProcedure) {
    Draw draw(19);
    const Cx m = draw.rotation();
    // Exponent 0 gives exactly 1 + 0i.
    EXPECT_TRUE(test::same(power(m, 0), Cx{1.0, 0.0}));
    EXPECT_TRUE(test::same(power(m, 1), m));
    EXPECT_TRUE(test::same(power(m, 8), power8(m)));
    // 6 = 110b: m^2 first, then times m^4.
    EXPECT_TRUE(test::same(power(m, 6), mul(square(m), square(square(m)))));
    // 13 = 1101b: m, then times m^4, then times m^8.
    EXPECT_TRUE(test::same(power(m, 13), mul(mul(m, square(square(m))), square(square(square(m))))));
    // Only the low 32 bits of n count.
    EXPECT_TRUE(test::same(power(m, (std::uint64_t{1} << 32) + 5), power(m, 5)));
}

// step_for picks the rotation for a damper engagement e: the plain step at 0 and -1, the damped
// step at 1, and in between the step scaled by exp(e*damp_log), cached under damp_key.
TEST(OscKernels, StepForDamperEngagement) {
    Draw draw(20);
    Osc o;
    o.step = draw.rotation();
    // step_damped is set apart from damp_log so the test can tell which branch answered.
    o.step_damped = scale(o.step, 0.9);
    o.damp_log = -1e-3;
    EXPECT_TRUE(test::same(step_for(o, 0.0), o.step));
    EXPECT_TRUE(test::same(step_for(o, -1.0), o.step));
    EXPECT_TRUE(test::same(step_for(o, 1.0), o.step_damped));
    EXPECT_TRUE(same_bits(o.damp_key, kInvalidKey)) << "the ends leave the cache alone";
    const Cx half = step_for(o, 0.5);
    EXPECT_TRUE(test::same(half, scale(o.step, dm::exp(0.5 * -1e-3))));
    EXPECT_EQ(o.damp_key, 0.5);
    // Poisoning step_at shows that a second call with the same engagement returns the cached value
    // without recomputing.
    o.step_at = {3.0, 3.0};
    EXPECT_TRUE(test::same(step_for(o, 0.5), Cx{3.0, 3.0})) << "the same engagement reads the cache";
}

TEST(OscKernels, ShortSegmentsWriteTheStartLanes) {
    Draw draw(21);
    Osc o;
    const Cx z = draw.phasor();
    const Cx w = draw.rotation();
    std::vector<float> out(1, 0.5f);
    // With n = 1, the single sample comes from lane 0, which is z rounded to f32. The sum below is
    // taken in f32, and the state is z times w because w^1 = w.
    const Cx got = add_osc(z, w, step_powers(o, w, 1), out);
    EXPECT_EQ(out[0], 0.5f + static_cast<float>(z.im));
    EXPECT_TRUE(test::same(got, mul(z, w)));
}

// The f64 state never picks up the lanes' f32 rounding: after many segments
// of varied length it is z w^N up to f64 rounding.
TEST(OscKernels, PhasorStaysOnItsExactPower) {
    Draw draw(22);
    Osc o;
    const Cx w0 = draw.rotation();
    // Dividing each part by the modulus and scaling gives |w| = 0.999999, a slow decay over the
    // long run.
    o.step = {w0.re / std::hypot(w0.re, w0.im) * 0.999999, w0.im / std::hypot(w0.re, w0.im) * 0.999999};
    o.state = {0.3, -0.2};
    const Cx z0 = o.state;
    std::vector<float> out(1024);
    std::uint64_t total = 0;
    for (int seg = 0; seg < 400; ++seg) {
        // Segment lengths fall between 1 and about 1024, so they rarely line up with the chunk of
        // eight.
        const auto n = static_cast<std::size_t>(draw.uniform(1.0, 1025.0));
        // Only the first span is sized to the segment. The returned state is written back, so each
        // segment continues from the f64 state.
        o.state = run_osc(o, o.step, false, std::span<float>(out).first(n), out, out, out);
        total += n;
    }
    // z w^N in long double, by squaring.
    long double br = o.step.re, bi = o.step.im, rr = 1.0L, ri = 0.0L;
    for (std::uint64_t e = total; e > 0; e >>= 1) {
        if (e & 1) {
            const long double t = rr * br - ri * bi;
            ri = rr * bi + ri * br;
            rr = t;
        }
        const long double t = br * br - bi * bi;
        bi = 2 * br * bi;
        br = t;
    }
    const long double want_re = z0.re * rr - z0.im * ri, want_im = z0.re * ri + z0.im * rr;
    const long double mag = std::sqrt(want_re * want_re + want_im * want_im);
    // The error is divided by the reference magnitude, making 1e-11 a relative bound.
    EXPECT_LT(std::fabs(static_cast<long double>(o.state.re) - want_re) / mag, 1e-11L);
    EXPECT_LT(std::fabs(static_cast<long double>(o.state.im) - want_im) / mag, 1e-11L);
}

TEST(OscKernels, OneSegmentOrTwoHalves) {
    Draw draw(23);
    const Cx z = draw.phasor();
    const Cx w = draw.rotation();
    Osc one, two;
    std::vector<float> a(1024, 0.0f), b(1024, 0.0f);
    const Cx whole = add_osc(z, w, step_powers(one, w, 1024), a);
    // 512 is a multiple of eight, so the first half uses the same start lanes and chunks as the
    // whole and must match it bit for bit.
    Cx half = add_osc(z, w, step_powers(two, w, 512), std::span<float>(b).first(512));
    half = add_osc(half, w, step_powers(two, w, 512), std::span<float>(b).subspan(512));
    // w^1024 and w^512*w^512 round differently in f64, so the states are compared within 1e-14,
    // not by bits.
    EXPECT_NEAR(whole.re, half.re, 1e-14);
    EXPECT_NEAR(whole.im, half.im, 1e-14);
    EXPECT_EQ(first_difference(std::span<const float>(a).first(512), std::span<const float>(b).first(512)), -1);
    // The second half restarts from f64 lanes: only f32 rounding apart.
    for (std::size_t i = 512; i < 1024; ++i) EXPECT_NEAR(a[i], b[i], 1e-5f) << i;
}

TEST(LandGains, GlideEqualsThePlainLoop) {
    Draw draw(24);
    for (const std::size_t len : kLengths) {
        // The glide moves eight values toward their targets by coefficient a per sample and writes
        // lane j at out[j*len + m] for the first rows lanes; rows takes 1, 4 and 7.
        for (std::size_t rows = 1; rows <= 8; rows += 3) {
            float now[8], target[8];
            for (int j = 0; j < 8; ++j) {
                now[j] = draw.f32(0.0f, 1.0f);
                target[j] = draw.f32(0.0f, 1.0f);
            }
            float plain_now[8];
            std::copy(now, now + 8, plain_now);
            std::vector<float> out(rows * len, -1.0f), want(rows * len, -1.0f);
            land_gains_plain(plain_now, target, 0.013f, want, len);
            // The plain loop is the glide of every lane, written out.
            float check[8];
            std::copy(now, now + 8, check);
            // All eight lanes glide on each step, though only the first rows lanes are checked in
            // out.
            for (std::size_t m = 0; m < len; ++m)
                for (std::size_t j = 0; j < 8; ++j) {
                    // The f32 order (target - now)*a + now is what the bit comparison holds the
                    // kernels to.
                    check[j] = (target[j] - check[j]) * 0.013f + check[j];
                    if (j < rows) {
                        EXPECT_EQ(want[j * len + m], check[j]);
                    }
                }
            EXPECT_EQ(first_difference(plain_now, check), -1);
            // The AVX2 kernel is checked against the plain output only where it can run. It glides
            // now, which holds the same start as plain_now had.
            if (cpu::has_avx2()) {
                land_gains_avx2(now, target, 0.013f, out, len);
                EXPECT_EQ(first_difference(out, want), -1) << "len=" << len << " rows=" << rows;
                EXPECT_EQ(first_difference(now, plain_now), -1);
            }
        }
    }
}

TEST(LandGains, EdgeCoefficientsAndCurveCount) {
    for (const bool vector : test::paths()) {
        // The vector kernel is chosen only when paths() offers it, which needs AVX2.
        const auto glide = vector ? land_gains_avx2 : land_gains_plain;
        float now[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        const float target[8] = {8, 7, 6, 5, 4, 3, 2, 1};
        std::vector<float> out(3 * 4, -1.0f);
        // out holds 3 curves of 4 samples. With a = 1 each step gives (t - n)*1 + n, which for
        // these small integers is exactly t.
        glide(now, target, 1.0f, out, 4);
        for (int j = 0; j < 3; ++j)
            for (int m = 0; m < 4; ++m) EXPECT_EQ(out[j * 4 + m], target[j]) << "a = 1 lands at once";
        EXPECT_EQ(now[7], 1.0f) << "lanes past the curves glide all the same";
        float held[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::vector<float> still(8, 0.0f);
        // With a = 0 each step leaves now unchanged. A buffer of 8 with len 1 holds one sample of
        // each of the eight lanes.
        glide(held, target, 0.0f, still, 1);
        EXPECT_EQ(first_difference(still, std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}), -1) << "a = 0 holds";
    }
}

TEST(OscKernels, MakeOscBuildsRotationsFromThePartial) {
    const Partial p{440.0, 0.5, 2.0, 30.0, 0.3};
    // From the checks below, the second value of the partial is the start magnitude, the fifth the
    // start phase, and the third and fourth set decay rates per second.
    const Osc o = make_osc(p, {1.2f, 0.7f, -0.4f}, 0.25f, 3, 48000.0);
    // 440 Hz at a rate of 48000 Hz is about 0.0576 radians per sample.
    const double omega = 440.0 * (2.0 * std::numbers::pi) / 48000.0;
    EXPECT_TRUE(test::same(o.state, Cx{0.5 * dm::cos(0.3), 0.5 * dm::sin(0.3)}));
    // The plain step decays by exp(-2/rate) per sample and the damped one by exp(-(2 + 30)/rate);
    // damp_log holds the -30/rate that separates them.
    EXPECT_TRUE(test::same(o.step, Cx{dm::exp(-2.0 / 48000.0) * dm::cos(omega), dm::exp(-2.0 / 48000.0) * dm::sin(omega)}));
    EXPECT_TRUE(test::same(o.step_damped,
                           Cx{dm::exp(-32.0 / 48000.0) * dm::cos(omega), dm::exp(-32.0 / 48000.0) * dm::sin(omega)}));
    EXPECT_EQ(o.damp_log, -30.0 / 48000.0);
    EXPECT_EQ(o.left_gain, 1.2f);
    EXPECT_EQ(o.right_sin, 0.7f);
    EXPECT_EQ(o.right_cos, -0.4f);
    EXPECT_EQ(o.less_gain, 0.25f);
    EXPECT_EQ(o.strand, 3);
    // The length and key start invalid, so the first step_powers call computes both powers instead
    // of reading the cache.
    EXPECT_EQ(o.pown_len, kAllOnes);
    EXPECT_TRUE(same_bits(o.pow8_key.re, kInvalidKey));
}

}  // namespace
}  // namespace corvalune::stream
