// Jobs run side by side on the work-stealing pool: every job runs, each under
// its caller's floating-point control state, whichever thread takes it.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <array>
#include <atomic>

#include "engine/dsp/side_by_side.hpp"
#include "engine/util/fpmode.hpp"

using namespace corvalune;

TEST(SideBySide, EveryJobRunsUnderTheCallersControlState) {
    // The pool starts under the default state, as it does in a program that
    // used it before any engine block ran.
    dsp::side_by_side([] {}, [] {});
    const unsigned outside = _mm_getcsr();
    const FlushDenormals ftz;
    const unsigned caller = _mm_getcsr();
    ASSERT_NE(caller, outside);
    for (int round = 0; round < 50; ++round) {
        std::array<unsigned, 4> seen{};
        std::array<float, 4> halved{};
        std::atomic<int> ran{0};
        const auto job = [&](std::size_t i) {
            return [&, i] {
                // Long enough for idle pool threads to take some of the jobs.
                volatile double spin = 0.0;
                for (int k = 0; k < 20000; ++k) spin = spin + 1.0;
                seen[i] = _mm_getcsr();
                // The smallest normal float halved: zero only when flushed.
                volatile float tiny = 1.17549435e-38f;
                halved[i] = tiny * 0.5f;
                ++ran;
            };
        };
        dsp::side_by_side(job(0), job(1), job(2), job(3));
        ASSERT_EQ(ran.load(), 4);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(seen[i] & ~0x3Fu, caller & ~0x3Fu) << i;  // all but the sticky exception flags
            EXPECT_EQ(halved[i], 0.0f) << i;
        }
    }
    EXPECT_EQ(_mm_getcsr() & ~0x3Fu, caller & ~0x3Fu);
}
