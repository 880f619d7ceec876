// The three functions a VST 3 host calls on the loaded module; everything
// else in it is hidden.
#include <atomic>

#include "plugin/lib/factory.hpp"

namespace {

// How many times the host has entered the module and not yet left it: a host
// may enter more than once, and only the last exit may let go of what the
// module holds for its whole life.
std::atomic<int> entries{0};

}  // namespace

extern "C" {

[[gnu::visibility("default")]] bool ModuleEntry(void*) {
    entries.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Succeeds in every case, also without an entry before it.
[[gnu::visibility("default")]] bool ModuleExit() {
    int now = entries.load(std::memory_order_relaxed);
    while (now > 0 && !entries.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
    }
    return true;
}

// A new factory on every call; the host releases it.
[[gnu::visibility("default")]] corvalune::vst3::IPluginFactory* GetPluginFactory() {
    return corvalune::plugin::Factory::make();
}

}  // extern "C"
