#include "engine/util/thread_clock.hpp"

#include <time.h>

namespace corvalune {

ThreadClock::time_point ThreadClock::now() noexcept {
    timespec t{};
    // Never fails for the calling thread's own clock.
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

}  // namespace corvalune
