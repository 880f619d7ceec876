#pragma once
// The process-wide timing switch: engines time their parts only while it is
// on. Off at start; nothing in the system switches it on (a profiling build
// or a benchmark may). Read without ordering: a stale value only moves a
// measurement by a block.
#include <atomic>

namespace corvalune::stream {

inline std::atomic<bool> MEASURING{false};

inline bool measuring() { return MEASURING.load(std::memory_order_relaxed); }

}  // namespace corvalune::stream
