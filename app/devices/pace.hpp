#pragma once
// The time the output threads keep: the steady clock in the program, a
// virtual clock in the tests of their timing rules.
#include <chrono>

namespace corvalune::devices {

using Nanos = std::chrono::nanoseconds;

class Pace {
public:
    virtual ~Pace() = default;
    // Time since a fixed origin of this pace.
    virtual Nanos now() = 0;
    virtual void sleep(Nanos duration) = 0;
};

// The steady clock and the thread's own sleep.
Pace& real_pace();

}  // namespace corvalune::devices
