#include "app/live/priority.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>

namespace corvalune::live {

namespace {

int fifo_priority(Priority p) {
    switch (p) {
        case Priority::Highest: return 50;
        case Priority::TimeCritical: return 70;
        case Priority::ProAudio: return 80;
    }
    return 50;
}

}  // namespace

void raise_this_thread(const Priority priority) {
    const char* off = std::getenv("CORVALUNE_NO_RT");
    if (off && std::strcmp(off, "1") == 0) return;
    sched_param param{};
    param.sched_priority = fifo_priority(priority);
    // Refused without the right to real-time scheduling: the thread keeps its
    // ordinary priority.
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace corvalune::live
