#pragma once
// The shared output's keeper: opens the system's default output, reports the
// first outcome, then watches the stream and replaces it after a stream error
// or when the device stops asking for sound for more than a second. While no
// stream is open it drains the ring 10 ms at a time, so the player's clock
// goes on, and tries again twice a second, silently.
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
using Open = std::function<Result<Opened>(DataCallback data, ErrorFlag error)>;

// The first outcome: the device name, or the error text of the first open.
using Reply = std::promise<Result<std::string>>;

// The keeper thread's body; returns when `stop` is set (or after a failed
// first open).
void keep(const Open& open, std::unique_ptr<Source> feed, double rate, const std::atomic<bool>& stop,
          Reply reply, Pace& pace = real_pace());

// The player's handle on the keeper thread: destroying it sets the stop flag
// and joins the thread, which ends within about 50 ms once the stream has
// stopped; a stream whose stop hangs is let go after kBackEndStopWithin.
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
