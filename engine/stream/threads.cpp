#include "engine/stream/threads.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>

namespace corvalune::stream {

namespace {

// Set at most once, never cleared: the sound threads read it without a lock.
std::atomic<SoundThreadHook> SOUND_THREAD_START{nullptr};

// Bytes of a Linux thread name, without the terminating zero.
constexpr std::size_t kNameBytes = 15;

}  // namespace

void on_sound_thread_start(SoundThreadHook hook) {
    SoundThreadHook empty = nullptr;
    SOUND_THREAD_START.compare_exchange_strong(empty, hook, std::memory_order_acq_rel);
}

bool sound_thread_started() {
    const SoundThreadHook hook = SOUND_THREAD_START.load(std::memory_order_acquire);
    if (hook) hook();
    return hook != nullptr;
}

std::string thread_name(std::string_view base, std::size_t index) {
    const std::string number = std::to_string(index);
    const std::size_t room = kNameBytes > number.size() + 1 ? kNameBytes - number.size() - 1 : 0;
    std::string_view kept = base.substr(0, std::min(base.size(), room));
    while (!kept.empty() && kept.back() == ' ') kept.remove_suffix(1);
    std::string name(kept);
    if (!name.empty()) name.push_back(' ');
    name.append(number);
    return name;
}

void name_thread(std::thread& thread, std::string_view base, std::size_t index) {
    pthread_setname_np(thread.native_handle(), thread_name(base, index).c_str());
}

}  // namespace corvalune::stream
