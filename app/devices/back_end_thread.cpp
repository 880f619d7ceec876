/*
 * The destructor waits on the Ended flag, which the thread sets after its body returns, then joins
 * the thread or lets it go.
 */
#include "app/devices/back_end_thread.hpp"

namespace corvalune::devices {

BackEndThread::~BackEndThread() {
    if (!thread_.joinable()) return;
    bool in_time = false;
    {
        std::unique_lock hold(ended_->lock);
        in_time = ended_->signal.wait_for(hold, kBackEndStopWithin, [this] { return ended_->ended; });
    }
    if (in_time) {
        thread_.join();
    } else {
        // The detached thread still holds its own ended and body, so nothing it uses is freed
        // under it.
        thread_.detach();
    }
}

}  // namespace corvalune::devices
