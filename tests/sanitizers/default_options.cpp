// Linked into every program of the address-sanitizer build and into the fuzz
// targets: the options the sanitizer runtime starts from. Options given in
// ASAN_OPTIONS are read after these and add to them or override them.
//
// intercept_tls_get_addr=0: to let the leak check scan each thread's dynamic
// TLS blocks, the runtime of this compiler generation (GCC 12's, LLVM's up to
// 16) intercepts __tls_get_addr and records every new block's range. For a
// block that starts 16 bytes past a page boundary it takes the block for one
// laid out by an old C library and reads the two words before it as the
// block's start and size. Our C library writes no such header, so the range
// recorded is whatever those words held; a block lands on that offset by
// chance, and a leak check that runs while its thread lives scans the garbage
// range and dies ("Tracer caught signal 11"), failing a program that leaked
// nothing. Without the interception nothing is recorded; what that costs is
// that the check no longer scans dynamic TLS blocks as ranges of their own.
#include <sanitizer/asan_interface.h>

extern "C" const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}
