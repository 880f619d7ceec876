#pragma once
// The thread of an output back-end, which its owner stops and joins, but
// waits for only so long. The system's stop of a stream can hang (a JACK
// server that no longer calls its client back leaves RtAudio waiting for a
// last callback that never comes), and closing the player must not hang with
// it. The body owns everything it touches, shared and never borrowed from
// the owner, so a thread that does not end in time is let go and ends on its
// own, if ever.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace corvalune::devices {

// How long dropping a back-end waits for its thread.
inline constexpr std::chrono::milliseconds kBackEndStopWithin{1000};

class BackEndThread {
public:
    BackEndThread() = default;
    // Starts body on a thread of its own.
    template <class Body>
    explicit BackEndThread(Body body) : ended_(std::make_shared<Ended>()) {
        thread_ = std::thread([ended = ended_, body = std::move(body)]() mutable {
            body();
            {
                const std::lock_guard hold(ended->lock);
                ended->ended = true;
            }
            ended->signal.notify_all();
        });
    }
    BackEndThread(BackEndThread&&) noexcept = default;
    BackEndThread& operator=(BackEndThread&&) noexcept = default;
    BackEndThread(const BackEndThread&) = delete;
    BackEndThread& operator=(const BackEndThread&) = delete;
    // Waits at most kBackEndStopWithin for the body to return, then joins the
    // thread; when it has not returned by then the thread is let go. The
    // owner tells the body to stop first.
    ~BackEndThread();

private:
    struct Ended {
        std::mutex lock;
        std::condition_variable signal;
        bool ended = false;
    };
    std::shared_ptr<Ended> ended_;
    std::thread thread_;
};

}  // namespace corvalune::devices
