#pragma once
// Thread priorities of the player's threads. The levels the player asks for
// ("highest", "time critical", the pro-audio class of the render thread)
// become real-time round-robin-free FIFO priorities where the process may use
// them; a refusal is ignored, as a failed priority change changes nothing but
// timing. CORVALUNE_NO_RT=1 turns the attempt off (tests).
namespace corvalune::live {

enum class Priority {
    Highest,       // the transport, the engine's sound threads, the OSC receiver
    TimeCritical,  // the pacing thread
    ProAudio,      // the render thread and the exclusive output
};

void raise_this_thread(Priority priority);

}  // namespace corvalune::live
