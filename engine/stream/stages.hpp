#pragma once
// An engine's whole block split in three, so that an offline render can
// overlap blocks: the voices of one block are rendered while the body and
// microphones of the block before are, and the equaliser and room of the
// block before that. Each stage owns the part of the engine it runs and hands
// the block on (the voices' lanes in a slot, then the mix in left and right),
// so the stages may run at once on different threads, each on its own block;
// each computes exactly what the whole block would, so the sound does not
// depend on how they overlap.
#include <memory>
#include <span>

namespace corvalune::stream {

class Stages {
public:
    // What one block carries from the first stage to the second.
    class Slot {
    public:
        virtual ~Slot() = default;
    };

    virtual ~Stages() = default;

    // A slot for one block in flight.
    virtual std::unique_ptr<Slot> slot() = 0;

    // The first stage of a whole block: applies the events queued since the
    // block before and renders the voices into the slot. True when the part
    // of the engine it runs holds no sound after it.
    virtual bool voices(Slot& slot) = 0;

    // The second stage of the block in the slot: the body and the dry mix or
    // the microphones, into the block's 1024 frames of left and right. True as
    // for the first.
    virtual bool mix(Slot& slot, std::span<float> left, std::span<float> right) = 0;

    // The third stage: the equaliser, the room and the output gain, on the
    // block's left and right in place. True as for the first. Blocks pass the
    // stages in order, and each stage takes the blocks in order, one at a
    // time.
    virtual bool room(std::span<float> left, std::span<float> right) = 0;
};

}  // namespace corvalune::stream
