#include "app/devices/shared_out.hpp"

#include <mutex>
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
    Nanos last_attempt = pace.now();
    while (!stop.load()) {
        if (current.stream) {
            pace.sleep(poll_open);
            const std::int64_t now = shared->ms_now();
            const std::int64_t last = shared->last_callback_ms.load(std::memory_order_relaxed);
            const bool silent = now > last && now - last > longest_silence_ms;
            if (current.error->load() || current.stream->stopped() || silent) {
                current.stream.reset();
                last_attempt = pace.now();
            }
            continue;
        }
        // 10 ms of sound taken from the ring and thrown away keep it moving.
        shared->fill(scratch, 2);
        pace.sleep(drain_sleep);
        if (pace.now() - last_attempt >= reopen_spacing) {
            last_attempt = pace.now();
            auto error = std::make_shared<std::atomic<bool>>(false);
            Result<Opened> again = open(data_callback(shared), error);
            if (again) {
                current.stream = std::move(again->stream);
                current.error = std::move(error);
                shared->last_callback_ms.store(shared->ms_now());
            }
        }
    }
    current.stream.reset();
}

SharedOut::SharedOut(Open open, std::unique_ptr<Source> feed, double rate, Reply reply, Pace& pace)
    : stop_(std::make_shared<std::atomic<bool>>(false)) {
    thread_ = BackEndThread([stop = stop_, open = std::move(open), feed = std::move(feed), rate,
                             reply = std::move(reply), &pace]() mutable {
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
