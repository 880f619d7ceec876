#pragma once
// The sound libraries' own messages: the ALSA library's error lines and the
// JACK client library's errors and notes, which each writes to standard error
// unless it is given a function of the program's own. A program that says
// what went wrong in its own words (the stand-alone window's status line)
// drops them, so that a missing sequencer or server, looked for each time a
// list of devices opens, leaves the user's terminal quiet.
//
// The functions are the process's, not a caller's: only a program of our own
// may set them, never code that a host loads into its process (the plug-in),
// where the host may run these libraries for itself.

namespace corvalune::devices {

// Gives both libraries functions that drop what they are given. Set once per
// process; later calls change nothing.
void drop_library_messages();

}  // namespace corvalune::devices
