/*
 * Prints the message to stderr with a fixed prefix, flushes it, then aborts the process.
 */
#include "engine/util/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace corvalune {

void fatal(std::string_view message) {
    std::fprintf(stderr, "corvalune: internal error: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace corvalune
