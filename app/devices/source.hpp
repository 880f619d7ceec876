#pragma once
// What an output device plays: the player's device reader, seen from the
// device side. The shared keeper and the exclusive thread own one each and
// are its only user while they run.
#include <cstddef>
#include <span>

namespace corvalune::devices {

class Source {
public:
    virtual ~Source() = default;

    // Fills the whole of `buffer`, interleaved with `channels` (at least 1)
    // samples a frame, from the player's ring; what the ring lacks is silence.
    virtual void fill(std::span<float> buffer, std::size_t channels) = 0;

    // Sound has started flowing: late periods count as dropouts only from then.
    virtual bool started() const = 0;

    // One more dropout: a device period that came too late.
    virtual void count_dropout() = 0;
};

}  // namespace corvalune::devices
