#pragma once
// The shared output's keeper: opens the system's default output, reports the
// first outcome, then watches the stream and replaces it after a stream error
// or when the device stops asking for sound for more than a second. While no
// stream is open it drains the ring 10 ms at a time, so the player's clock
// goes on, and tries again twice a second, silently. The close of a dropped
// stream and each reopen run off the keeper's thread, one at a time, each on
// a short-lived thread of its own: the system's stop and open can block for
// a long time, and the draining must not wait for them. A stream a reopen
// opens is taken up at the keeper's next 10 ms turn.
#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "app/devices/back_end_thread.hpp"
#include "app/devices/pace.hpp"
#include "app/devices/source.hpp"
#include "engine/util/result.hpp"

namespace corvalune::devices::shared_out {

// A playing stream; destroying it stops the stream and closes the device.
class Stream {
public:
    virtual ~Stream() = default;
    // The library stopped the stream on its own (it does so after reporting a
    // stream error); the keeper treats it like a set error flag.
    virtual bool stopped() const { return false; }
};

// Called on the device's thread with the interleaved buffer to fill and the
// device's channel count.
using DataCallback = std::function<void(std::span<float> buffer, std::size_t channels)>;

using ErrorFlag = std::shared_ptr<std::atomic<bool>>;

struct Opened {
    std::unique_ptr<Stream> stream;
    std::string device_name;
};

// Opens and starts a stream that calls `data` for its sound and sets `error`
// on a stream error: open_shared bound to the player's rate, or a test's.
// The first open runs on the keeper's thread. Each reopen, and each close of
// a dropped stream, runs on a thread of its own that holds its own copy of
// the opener until it has handed its outcome over, and may outlive the
// keeper: what an opener captures is shared with it, never borrowed.
using Open = std::function<Result<Opened>(DataCallback data, ErrorFlag error)>;

// The first outcome: the device name, or the error text of the first open.
using Reply = std::promise<Result<std::string>>;

// The keeper thread's body; returns when `stop` is set (or after a failed
// first open), without waiting for a close or reopen still under way: its
// thread is let go, and closes a stream it opens after the keeper has gone.
void keep(const Open& open, std::unique_ptr<Source> feed, double rate, const std::atomic<bool>& stop,
          Reply reply, Pace& pace = real_pace());

// The names of the keeper's thread and of the threads of its closes and
// reopens, which the threads the audio library starts from them inherit: by
// them they are told among a process's threads, as those let go go on after
// the handle has been dropped.
inline constexpr const char* kKeeperThreadName = "corvalune keep";
inline constexpr const char* kWorkThreadName = "corvalune swap";

// The player's handle on the keeper thread: destroying it sets the stop flag
// and joins the thread, which ends within about 50 ms once the stream has
// stopped (a close or reopen under way is not waited for); a stream whose
// stop hangs is let go after kBackEndStopWithin.
class SharedOut {
public:
    // Starts the keeper; its first outcome arrives on the future of `reply`.
    SharedOut(Open open, std::unique_ptr<Source> feed, double rate, Reply reply, Pace& pace = real_pace());
    ~SharedOut();
    SharedOut(const SharedOut&) = delete;
    SharedOut& operator=(const SharedOut&) = delete;

private:
    std::shared_ptr<std::atomic<bool>> stop_;
    BackEndThread thread_;
};

}  // namespace corvalune::devices::shared_out
