#pragma once
// A runner that starts nothing: it records every command with its input and
// answers from a script, so tests check the exact argument vectors.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/runner.hpp"
#include "engine/util/tests/eventually.hpp"

namespace corvalune::test_support {

class FakeRunner final : public desktop::Runner {
public:
    struct Call {
        desktop::Command command;
        std::string input;
        bool started = false;  // by start(), not run()
        std::chrono::milliseconds patience{0};
    };

    // What run() answers for a program (by its name); a finished status 0
    // with no output when not scripted.
    void on_run(const std::string& program, Result<desktop::Finished> reply) {
        const std::lock_guard lock(mutex_);
        runs_.insert_or_assign(program, std::move(reply));
    }

    // What start() answers for a program; ended with status 0 when not
    // scripted.
    void on_start(const std::string& program, Result<std::optional<int>> reply) {
        const std::lock_guard lock(mutex_);
        starts_.insert_or_assign(program, std::move(reply));
    }

    Result<desktop::Finished> run(const desktop::Command& command, std::string_view input) override {
        return record({command, std::string(input), false, {}}, runs_, Result<desktop::Finished>(desktop::Finished{}));
    }

    Result<std::optional<int>> start(const desktop::Command& command, std::chrono::milliseconds patience) override {
        return record({command, {}, true, patience}, starts_, Result<std::optional<int>>(std::optional<int>(0)));
    }

    std::vector<Call> calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

    // Waits until `count` calls were made (by another thread); false after
    // the timeout, by default the hang guard.
    bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout = kHangGuard) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
    }

private:
    template <typename R>
    R record(Call call, const std::map<std::string, R>& script, R otherwise) {
        std::unique_lock lock(mutex_);
        const std::string program = call.command.empty() ? std::string() : call.command.front();
        calls_.push_back(std::move(call));
        const auto it = script.find(program);
        R reply = it == script.end() ? std::move(otherwise) : it->second;
        // Told under the lock: a waiter may drop the runner as soon as it
        // can take the lock.
        changed_.notify_all();
        return reply;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::map<std::string, Result<desktop::Finished>> runs_;
    std::map<std::string, Result<std::optional<int>>> starts_;
};

}  // namespace corvalune::test_support
