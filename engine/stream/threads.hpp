#pragma once
// The engine's own sound threads: the start hook they call and their names.
//
// The engine knows nothing of its front ends, yet a live player wants every
// thread that renders sound (prefetch workers, the layer pool, the short-lived
// layer threads of a whole block) raised to a high priority. It installs one
// process-wide hook, which those threads call first, before any other work.
// The command-line renderer never installs one.
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

namespace corvalune::stream {

using SoundThreadHook = void (*)();

// Installs the hook; the first call wins and later calls change nothing. Safe
// from any thread.
void on_sound_thread_start(SoundThreadHook hook);

// Called first by every sound thread of the engine: runs the hook when one is
// installed, and says whether it was. A thread that may have started before
// the hook was installed calls it again until it was.
bool sound_thread_started();

// The name of the index-th thread of a family, "{base} {index}", cut to the 15
// bytes a Linux thread name holds: the base is shortened, the index kept.
std::string thread_name(std::string_view base, std::size_t index);

// Names a running thread (best effort: a refusal leaves the inherited name).
void name_thread(std::thread& thread, std::string_view base, std::size_t index);

}  // namespace corvalune::stream
