#pragma once
// The live player's bin: what its render side lets go of (an engine that has
// rung out, a layer or room the mix no longer plays, a command's spent
// action) is destroyed here, on a thread of its own, and never on the audio
// thread, where freeing an engine would join its prefetch workers and
// freeing a room would wait for the FFT planner's lock.
//
// The audio thread hands things over through a bounded channel and never
// waits; when the channel is full the thing is freed where it is, as if
// there were no bin. The thread looks for work every few milliseconds;
// dropping the bin ends and joins it and frees what is left. Its owner (the
// renderer) drops it only after the engines that use it.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "app/live/channel.hpp"
#include "engine/stream/bin.hpp"

namespace corvalune::live {

class Disposal final : public stream::Bin {
public:
    // Things waiting to be destroyed; far more than a render side ever lets
    // go of between two looks.
    static constexpr std::size_t kCapacity = 256;

    Disposal();
    ~Disposal() override;
    Disposal(const Disposal&) = delete;
    Disposal& operator=(const Disposal&) = delete;

    bool keep(void* thing, Destroy destroy) noexcept override;

private:
    struct Thing {
        void* thing = nullptr;
        Destroy destroy = nullptr;
    };
    void run();
    void empty();

    Sender<Thing> in_;
    Receiver<Thing> out_;
    std::mutex lock_;
    std::condition_variable stop_signal_;
    bool stopping_ = false;  // under lock_
    std::thread thread_;
};

}  // namespace corvalune::live
