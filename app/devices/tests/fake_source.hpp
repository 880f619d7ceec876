#pragma once
// A stand-in for the player's device reader: hands out a counting ramp and
// records every fill.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "app/devices/source.hpp"

namespace corvalune::devices::testing {

struct Fill {
    std::size_t samples;
    std::size_t channels;
};

struct SourceLog {
    std::mutex lock;
    std::vector<Fill> fills;
    std::atomic<bool> started{false};
    std::atomic<int> dropouts{0};
    float next = 0.0f;  // the value of the next sample handed out
    bool constant = false;  // hand out `next` unchanged

    std::vector<Fill> taken() {
        const std::lock_guard hold(lock);
        return fills;
    }
};

class FakeSource final : public Source {
public:
    explicit FakeSource(std::shared_ptr<SourceLog> log) : log_(std::move(log)) {}
    void fill(std::span<float> buffer, std::size_t channels) override {
        const std::lock_guard hold(log_->lock);
        log_->fills.push_back({buffer.size(), channels});
        for (float& x : buffer) {
            x = log_->next;
            if (log_->constant) continue;
            log_->next += 1.0f / 65536.0f;
            if (log_->next >= 0.5f) log_->next = -0.5f;
        }
    }
    bool started() const override { return log_->started.load(); }
    void count_dropout() override { ++log_->dropouts; }

private:
    std::shared_ptr<SourceLog> log_;
};

}  // namespace corvalune::devices::testing
