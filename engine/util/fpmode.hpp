#pragma once
// Scope guard for the processor's flush-to-zero and denormals-are-zero modes.
// Engine blocks run with both set: decaying filters and oscillators would
// otherwise spend most of their time in subnormal arithmetic.
#include <xmmintrin.h>

namespace corvalune {

class FlushDenormals {
public:
    FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
    ~FlushDenormals() { _mm_setcsr(saved_); }
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

private:
    static constexpr unsigned kFlushToZero = 0x8000;
    static constexpr unsigned kDenormalsAreZero = 0x0040;
    unsigned saved_;
};

// Scope guard that runs the calling thread under a control state taken on
// another thread with _mm_getcsr, so that work handed to a pool thread
// flushes, rounds and treats denormals as its caller does.
class SameControlState {
public:
    explicit SameControlState(unsigned state) : saved_(_mm_getcsr()) { _mm_setcsr(state); }
    ~SameControlState() { _mm_setcsr(saved_); }
    SameControlState(const SameControlState&) = delete;
    SameControlState& operator=(const SameControlState&) = delete;

private:
    unsigned saved_;
};

}  // namespace corvalune
