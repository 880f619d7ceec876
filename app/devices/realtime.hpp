#pragma once
// Raising a sound thread to a real-time priority.

namespace corvalune::devices {

// Puts the calling thread under SCHED_FIFO at `priority` (1..99) where the
// process may; a refusal is ignored, and CORVALUNE_NO_RT=1 skips the attempt.
// The standing in for the "Pro Audio" class of the output thread.
void raise_to_realtime(int priority);

}  // namespace corvalune::devices
