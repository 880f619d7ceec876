#pragma once
// A virtual clock for the output threads' timing rules: sleeping moves it at
// once, and a hook lets the test act at each sleep as a device would.
#include <functional>

#include "app/devices/pace.hpp"

namespace corvalune::devices::testing {

class FakePace final : public Pace {
public:
    Nanos now() override { return now_; }
    void sleep(Nanos duration) override {
        now_ += duration;
        if (on_sleep) on_sleep(now_);
    }
    void advance(Nanos duration) { now_ += duration; }

    // Called after every sleep with the new time.
    std::function<void(Nanos)> on_sleep;

private:
    Nanos now_{std::chrono::seconds(1000)};
};

inline long long ms(Nanos t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t).count(); }

}  // namespace corvalune::devices::testing
