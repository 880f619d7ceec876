#pragma once
// Where an engine puts what it lets go of while it renders: a layer that has
// rung out, a room nobody plays through. Freeing those can take long (an
// engine joins its prefetch workers, a room lets go of its FFT plans under
// the planner's lock), which the thread that renders live sound must never
// wait for. The live player gives its engines a bin that destroys what it is
// handed on a thread of its own; without a bin, or when the bin is full, the
// engine frees the thing itself, at once.
#include <memory>

namespace corvalune::stream {

class Bin {
public:
    using Destroy = void (*)(void*);

    virtual ~Bin() = default;

    // Takes `thing`, which destroy(thing) frees later on another thread.
    // Never waits and allocates nothing; false, and nothing taken, when the
    // bin is full.
    virtual bool keep(void* thing, Destroy destroy) noexcept = 0;
};

// Hands `thing` to the bin, or frees it here when there is no bin or it is full.
template <class T>
void throw_away(Bin* bin, std::unique_ptr<T> thing) {
    if (!thing || !bin) return;
    if (bin->keep(thing.get(), [](void* p) { delete static_cast<T*>(p); })) (void)thing.release();
}

}  // namespace corvalune::stream
