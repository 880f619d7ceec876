#pragma once
// The processor time the calling thread has used. What a piece of work costs
// the thread, without the time it spent preempted by other threads, so that a
// budget of work kept in it is the same on a busy machine as on a quiet one.
#include <chrono>
#include <cstdint>

namespace corvalune {

struct ThreadClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ThreadClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};

}  // namespace corvalune
