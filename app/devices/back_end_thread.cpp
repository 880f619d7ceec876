#include "app/devices/back_end_thread.hpp"

namespace corvalune::devices {

BackEndThread::~BackEndThread() { end_within(kBackEndStopWithin); }

bool BackEndThread::end_within(const std::chrono::milliseconds within) {
    if (!thread_.joinable()) return true;
    bool in_time = false;
    {
        std::unique_lock hold(ended_->lock);
        in_time = ended_->signal.wait_for(hold, within, [this] { return ended_->ended; });
    }
    if (in_time) {
        thread_.join();
    } else {
        thread_.detach();
    }
    return in_time;
}

}  // namespace corvalune::devices
