/*
 * Backs the program's Pace with the steady clock and the calling thread's own sleep.
 */
#include "app/devices/pace.hpp"

#include <thread>

namespace corvalune::devices {

namespace {

class SteadyPace final : public Pace {
public:
    Nanos now() override {
        return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
    }
    void sleep(Nanos duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Pace& real_pace() {
    // Built once, on first call; every caller shares it.
    static SteadyPace pace;
    return pace;
}

}  // namespace corvalune::devices
