#include "app/devices/shared_out.hpp"

#include <pthread.h>

#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "engine/util/numeric.hpp"

namespace corvalune::devices::shared_out {

namespace {

using std::chrono::milliseconds;

constexpr Nanos poll_open = milliseconds(50);
constexpr Nanos drain_sleep = milliseconds(10);
constexpr Nanos reopen_spacing = milliseconds(500);
constexpr std::int64_t longest_silence_ms = 1000;

// What the keeper and the device's callbacks share: the feed behind its lock
// (the callback fills from it while a stream is open, the keeper while none
// is), and when the device last asked for sound.
struct Shared {
    std::mutex lock;
    std::unique_ptr<Source> feed;
    Pace* pace = nullptr;
    Nanos start{};
    std::atomic<std::int64_t> last_callback_ms{0};

    std::int64_t ms_now() const {
        return std::chrono::duration_cast<milliseconds>(pace->now() - start).count();
    }
    void fill(std::span<float> buffer, std::size_t channels) {
        const std::lock_guard hold(lock);
        feed->fill(buffer, channels);
    }
};

DataCallback data_callback(const std::shared_ptr<Shared>& shared) {
    return [shared](std::span<float> buffer, std::size_t channels) {
        shared->last_callback_ms.store(shared->ms_now(), std::memory_order_relaxed);
        shared->fill(buffer, channels);
    };
}

struct Current {
    std::unique_ptr<Stream> stream;
    ErrorFlag error;
};

// Work on the device off the keeper's thread, one piece at a time: the
// close of a dropped stream, or a reopen. Either can block for a long time
// (libjack waits on its server's socket, which a starved server answers
// late), and the keeper must go on draining meanwhile: it looks for the
// outcome once a turn and never waits for it. The work's short-lived thread
// holds its own copy of the opener, as a stream may rely on what its opener
// holds, and shares the rest, so a keeper that stops lets work still under
// way go: a stream that opens after that is closed on the work's thread.
class StreamWork {
public:
    // Closes `dropped`.
    StreamWork(const Open& open, std::unique_ptr<Stream> dropped) : StreamWork() {
        start(open, [dropped = std::move(dropped)](const Open&) mutable {
            dropped.reset();
            return std::unique_ptr<Stream>();
        });
    }
    // Opens a new stream.
    StreamWork(const Open& open, const std::shared_ptr<Shared>& shared) : StreamWork() {
        start(open, [data = data_callback(shared), error = error_](const Open& opener) mutable {
            Result<Opened> opened = opener(std::move(data), std::move(error));
            return opened ? std::move(opened->stream) : std::unique_ptr<Stream>();
        });
    }
    StreamWork(const StreamWork&) = delete;
    StreamWork& operator=(const StreamWork&) = delete;

    // Finished work's thread is joined; work still under way is let go.
    ~StreamWork() {
        if (!thread_.joinable()) return;
        bool done = false;
        {
            const std::lock_guard hold(handover_->lock);
            done = handover_->done;
            handover_->let_go = !done;
        }
        if (done) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }

    // Nothing while the work is under way; once it is done, the stream it
    // opened, or none (a close, or an open that failed).
    std::optional<std::unique_ptr<Stream>> outcome() {
        const std::lock_guard hold(handover_->lock);
        if (!handover_->done) return std::nullopt;
        return std::move(handover_->stream);
    }

    // The error flag an opened stream sets.
    const ErrorFlag& error() const { return error_; }

private:
    struct Handover {
        std::mutex lock;
        std::unique_ptr<Stream> stream;
        bool done = false;    // the work has returned
        bool let_go = false;  // the keeper has gone
    };

    StreamWork() : error_(std::make_shared<std::atomic<bool>>(false)), handover_(std::make_shared<Handover>()) {}

    template <typename Job>
    void start(const Open& open, Job job) {
        thread_ = std::thread([open, job = std::move(job), handover = handover_]() mutable {
            // Named first, so that the library's threads it starts bear the
            // name too.
            (void)pthread_setname_np(pthread_self(), kWorkThreadName);
            std::unique_ptr<Stream> stream;
            try {
                stream = job(open);
            } catch (...) {
                // An open that failed like any other: the keeper tries again.
            }
            const std::lock_guard hold(handover->lock);
            handover->done = true;
            // Dropped when the keeper has gone: the lock, taken last, is
            // released first, and the stream then closed on this thread.
            if (!handover->let_go) handover->stream = std::move(stream);
        });
    }

    ErrorFlag error_;
    std::shared_ptr<Handover> handover_;
    std::thread thread_;
};

}  // namespace

void keep(const Open& open, std::unique_ptr<Source> feed, double rate, const std::atomic<bool>& stop,
          Reply reply, Pace& pace) {
    // The callbacks may outlive a dropped stream for a moment on the library's
    // thread, so what they touch is shared with them, not borrowed.
    auto shared = std::make_shared<Shared>();
    shared->feed = std::move(feed);
    shared->pace = &pace;
    shared->start = pace.now();

    Current current;
    current.error = std::make_shared<std::atomic<bool>>(false);
    {
        Result<Opened> first = open(data_callback(shared), current.error);
        if (!first) {
            reply.set_value(Error{first.error()});
            return;
        }
        current.stream = std::move(first->stream);
        reply.set_value(std::move(first->device_name));
        shared->last_callback_ms.store(shared->ms_now());
    }

    std::vector<float> scratch(2 * static_cast<std::size_t>(num::saturate<std::uint32_t>(rate / 100.0)), 0.0f);
    std::optional<StreamWork> work;  // at most one piece under way
    Nanos last_attempt = pace.now();
    while (!stop.load()) {
        if (current.stream) {
            pace.sleep(poll_open);
            const std::int64_t now = shared->ms_now();
            const std::int64_t last = shared->last_callback_ms.load(std::memory_order_relaxed);
            const bool silent = now > last && now - last > longest_silence_ms;
            if (current.error->load() || current.stream->stopped() || silent) {
                // Closed off this thread; without a thread for it, here.
                try {
                    work.emplace(open, std::move(current.stream));
                } catch (const std::system_error&) {
                }
                last_attempt = pace.now();
            }
            continue;
        }
        // 10 ms of sound taken from the ring and thrown away keep it moving.
        shared->fill(scratch, 2);
        pace.sleep(drain_sleep);
        // Work under way is looked at once a turn, and the draining goes on
        // until it is done.
        if (work) {
            std::optional<std::unique_ptr<Stream>> outcome = work->outcome();
            if (!outcome) continue;
            const ErrorFlag error = work->error();
            work.reset();
            if (*outcome) {
                current.stream = std::move(*outcome);
                current.error = error;
                shared->last_callback_ms.store(shared->ms_now());
                continue;
            }
        }
        if (pace.now() - last_attempt >= reopen_spacing) {
            last_attempt = pace.now();
            try {
                work.emplace(open, shared);
            } catch (const std::system_error&) {
                // No thread to open on: tried again after the spacing.
            }
        }
    }
    // Work still under way is let go, not waited for.
    work.reset();
    current.stream.reset();
}

SharedOut::SharedOut(Open open, std::unique_ptr<Source> feed, double rate, Reply reply, Pace& pace)
    : stop_(std::make_shared<std::atomic<bool>>(false)) {
    thread_ = BackEndThread([stop = stop_, open = std::move(open), feed = std::move(feed), rate,
                             reply = std::move(reply), &pace]() mutable {
        // Named first, so that the library's threads it starts bear the name
        // too.
        (void)pthread_setname_np(pthread_self(), kKeeperThreadName);
        // A keeper that fails is ended quietly; the player learns of a failed
        // first open through the broken reply.
        try {
            keep(open, std::move(feed), rate, *stop, std::move(reply), pace);
        } catch (...) {
        }
    });
}

// The keeper's thread is then ended as BackEndThread ends it.
SharedOut::~SharedOut() { stop_->store(true); }

}  // namespace corvalune::devices::shared_out
