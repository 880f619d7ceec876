#include "app/video/job/running.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "app/video/utf8.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::video {

namespace {

// Nice steps below the starting thread: the job yields to the window and to
// the live player's sound.
constexpr int kBelowNormal = 5;

// Closes the answer when the last copy of the job's body goes: after the
// thread has answered, or unanswered when the thread never started.
struct Closer {
    explicit Closer(std::shared_ptr<Answer> a) : answer(std::move(a)) {}
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() { answer->close(); }
    std::shared_ptr<Answer> answer;
};

void below_normal() {
    const pid_t tid = ::gettid();
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0) return;
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), std::min(nice + kBelowNormal, 19));
}

std::thread video_thread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace

void Answer::give(Result<Made> result) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(result);
}

void Answer::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
}

Answer::State Answer::take(std::optional<Result<Made>>& out) {
    const std::lock_guard lock(mutex_);
    if (answer_) {
        out = std::move(answer_);
        answer_.reset();
        return State::Answered;
    }
    return closed_ ? State::Closed : State::Waiting;
}

std::unique_ptr<Running> Running::start(Job job, std::optional<hand::Address> reply_to) {
    return start(std::move(job), std::move(reply_to), Options{});
}

std::unique_ptr<Running> Running::start(Job job, std::optional<hand::Address> reply_to, Options options) {
    std::unique_ptr<Running> r(new Running());
    r->watch_ = std::make_shared<Watch>();
    r->results_ = std::make_shared<Answer>();
    r->reply_to_ = std::move(reply_to);
    r->post_ = std::move(options.post);

    std::function<void()> body = [job = std::move(job), watch = r->watch_,
                                  closer = std::make_shared<Closer>(r->results_),
                                  machine = std::move(options.machine)]() mutable {
        (void)::pthread_setname_np(::pthread_self(), "video");
        below_normal();
        try {
            closer->answer->give(make::make(std::move(job), *watch, machine));
        } catch (...) {
            // The job turns its failures into texts; when not even that could
            // be done, the answer stays unset and the poll reports that the
            // work stopped. Nothing on this thread may end the program.
        }
    };
    const Launcher launch = options.launch ? options.launch : Launcher(video_thread);
    try {
        r->thread_ = launch(std::move(body));
    } catch (...) {
        // No thread (none left, or no memory for one): the body and its
        // closer are gone, so the channel is closed.
    }
    r->reply("started", 0, "");
    r->last_reply_ = Clock::now();
    return r;
}

Running::~Running() {
    if (finished_) return;
    watch_->cancel.store(true, std::memory_order_relaxed);
    join();
    reply("cancelled", 0, "");
}

void Running::join() {
    if (thread_.joinable()) thread_.join();
}

void Running::reply(std::string_view status, std::int32_t number, std::string_view text) {
    hand::reply(*post_, reply_to_, status, number, text);
}

std::optional<Result<Made>> Running::poll(Clock::time_point now) {
    if (finished_) return std::nullopt;
    std::optional<Result<Made>> got;
    switch (results_->take(got)) {
        case Answer::State::Waiting:
            if (now - last_reply_ >= std::chrono::seconds(1)) {
                last_reply_ = now;
                const auto [percent, text] = progress_reply(*watch_, now);
                reply("progress", percent, text);
            }
            return std::nullopt;
        case Answer::State::Answered:
            finished_ = true;
            join();
            if (got->ok()) {
                reply("done", 100, utf8::lossy((*got)->path.native()));
            } else if (got->error() == kCancelled) {
                reply("cancelled", 0, "");
            } else {
                reply("failed", 0, got->error());
            }
            return got;
        case Answer::State::Closed: break;
    }
    finished_ = true;
    join();
    reply("failed", 0, kWorkStopped);
    return Result<Made>(Error{std::string(kWorkStopped)});
}

std::pair<std::int32_t, std::string> progress_reply(const Watch& watch, Running::Clock::time_point now) {
    const std::uint32_t per_mille = watch.per_mille.load(std::memory_order_relaxed);
    const auto percent = static_cast<std::int32_t>(per_mille / 10);
    std::uint32_t seconds = watch.seconds_left.load(std::memory_order_relaxed);
    if (seconds == Watch::kNoEstimate) {
        if (per_mille < 20) return {percent, {}};
        const double elapsed = std::chrono::duration<double>(now - watch.started).count();
        const double left = std::ceil((1000.0 - per_mille) * elapsed / per_mille);
        seconds = num::saturate<std::uint32_t>(left);
    }
    char text[40];
    std::snprintf(text, sizeof text, "%u:%02u left", seconds / 60, seconds % 60);
    return {percent, text};
}

}  // namespace corvalune::video
