// The thread clock counts what the calling thread works, not the time it
// sleeps or waits.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/util/thread_clock.hpp"

using namespace corvalune;

TEST(ThreadClock, CountsWorkNotSleep) {
    const ThreadClock::time_point t0 = ThreadClock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const ThreadClock::time_point t1 = ThreadClock::now();
    EXPECT_LT(t1 - t0, std::chrono::milliseconds(100));

    // Busy until the clock has moved a millisecond: it moves, and never back.
    volatile unsigned sink = 0;
    ThreadClock::time_point last = t1;
    while (ThreadClock::now() - t1 < std::chrono::milliseconds(1)) {
        for (unsigned i = 0; i < 10000; ++i) sink = sink + i;
        const ThreadClock::time_point now = ThreadClock::now();
        ASSERT_GE(now, last);
        last = now;
    }
}
