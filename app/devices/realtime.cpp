/*
 * Moves the calling thread to SCHED_FIFO at the given priority, unless the environment turns this
 * off.
 */
#include "app/devices/realtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>

namespace corvalune::devices {

void raise_to_realtime(int priority) {
    const char* off = std::getenv("CORVALUNE_NO_RT");
    // Only the exact value 1 skips it.
    if (off != nullptr && std::strcmp(off, "1") == 0) return;
    sched_param param{};
    param.sched_priority = priority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace corvalune::devices
