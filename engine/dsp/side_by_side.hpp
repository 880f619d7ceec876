#pragma once
// Independent jobs of one block run side by side on the work-stealing pool,
// each under its caller's floating-point control state (engine blocks set
// flush-to-zero and denormals-are-zero), so a job gives the same bits on
// whichever thread runs it. Returns when every job is done.
//
// While it waits, the calling thread takes only these jobs: a thread that took
// other work of the pool here (another stage of an offline render) would hold
// its own caller until that work is done too.
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>
#include <xmmintrin.h>

#include <cstddef>

#include "engine/util/fpmode.hpp"

namespace corvalune::dsp {

template <class... Jobs>
void side_by_side(const Jobs&... jobs) {
    const unsigned state = _mm_getcsr();
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_invoke([&jobs, state] {
            const SameControlState same(state);
            jobs();
        }...);
    });
}

// job(0) to job(count - 1) side by side, as above.
template <class Job>
void side_by_side_each(const std::size_t count, const Job& job) {
    const unsigned state = _mm_getcsr();
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(std::size_t{0}, count, [&job, state](const std::size_t k) {
            const SameControlState same(state);
            job(k);
        });
    });
}

// side_by_side when `spread`, else the jobs in order on the calling thread.
template <class... Jobs>
void side_by_side_if(const bool spread, const Jobs&... jobs) {
    if (spread) {
        side_by_side(jobs...);
    } else {
        (jobs(), ...);
    }
}

}  // namespace corvalune::dsp
