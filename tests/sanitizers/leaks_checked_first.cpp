// Linked into the programs of the address-sanitizer build only.
//
// The leak checker runs when the process exits, after the libraries' own exit
// code, and it must stop every thread to scan it. oneTBB's exit code lets its
// worker threads go without waiting for them, so the check often meets a
// thread halfway out, and now and then the checker crashes on one ("Tracer
// caught signal 11"): the program fails, though it leaked nothing. Checking
// when the program's own static objects are gone, but before the libraries
// it uses (which were set up before it) run their exit code, meets those
// threads asleep; the check at the very end then does nothing.
#include <sanitizer/lsan_interface.h>

namespace {

struct LeaksCheckedFirst {
    ~LeaksCheckedFirst() { __lsan_do_leak_check(); }
};

const LeaksCheckedFirst checked_first;

}  // namespace
