#pragma once
// The window's handle on a running video job: the job runs on a thread named
// "video" and answers once over a single-result channel; the window polls the
// handle every frame, which also sends the requester its progress replies,
// and cancels the job by dropping the handle.
#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/video/job/job.hpp"
#include "app/video/job/reply.hpp"
#include "app/video/watch.hpp"
#include "engine/util/result.hpp"

namespace corvalune::video {

// What the poll reports when the job's thread ended without an answer.
inline constexpr std::string_view kWorkStopped = "The video couldn't be made: its work stopped.";

// The job's one answer, passed from its thread to the window.
class Answer {
public:
    enum class State { Waiting, Answered, Closed };

    // Called by the job's thread once; the answer is kept for the window.
    void give(Result<Made> result);
    // Called when the job's side is gone, answered or not.
    void close();
    // Takes the answer when there is one, without blocking.
    State take(std::optional<Result<Made>>& out);

private:
    std::mutex mutex_;
    std::optional<Result<Made>> answer_;
    bool closed_ = false;
};

class Running {
public:
    using Clock = std::chrono::steady_clock;
    // Starts a thread that runs a body: a named "video" thread with a
    // below-normal priority in use; tests can refuse to start one. A launcher
    // that cannot start the thread throws (std::system_error, std::bad_alloc).
    using Launcher = std::function<std::thread(std::function<void()>)>;

    struct Options {
        std::shared_ptr<hand::Post> post = hand::loopback_post();
        make::Machine machine = make::this_machine();
        Launcher launch;  // empty: the "video" thread
    };

    // Starts the job and replies "started" (also when the thread could not
    // be started: the next poll then reports that the work stopped).
    static std::unique_ptr<Running> start(Job job, std::optional<hand::Address> reply_to, Options options);
    static std::unique_ptr<Running> start(Job job, std::optional<hand::Address> reply_to);

    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    // An unfinished job is cancelled and joined (at once while it renders or
    // encodes; other steps run to their end first), then "cancelled" is sent.
    ~Running();

    // The window's poll, once a frame. While the job runs: none, and a
    // "progress" reply when a whole second has passed since the last one.
    // Once it has answered: the answer (the thread is joined and "done",
    // "cancelled" or "failed" is sent); kWorkStopped when the thread ended
    // without one. After that, none.
    std::optional<Result<Made>> poll(Clock::time_point now = Clock::now());

    const Watch& watch() const { return *watch_; }
    // The window raises the cancel flag through it.
    Watch& watch() { return *watch_; }
    bool finished() const { return finished_; }
    const std::optional<hand::Address>& reply_to() const { return reply_to_; }

private:
    Running() = default;
    void reply(std::string_view status, std::int32_t number, std::string_view text);
    void join();

    std::shared_ptr<Answer> results_;
    Clock::time_point last_reply_;
    std::optional<hand::Address> reply_to_;
    std::shared_ptr<Watch> watch_;
    std::thread thread_;
    bool finished_ = false;
    std::shared_ptr<hand::Post> post_;
};

// The "progress" reply's number and text: the whole percent, and "m:ss left"
// from the encoder's estimate, or else from the time since the start and the
// share done once that is 2% or more (empty before).
std::pair<std::int32_t, std::string> progress_reply(const Watch& watch, Running::Clock::time_point now);

}  // namespace corvalune::video
