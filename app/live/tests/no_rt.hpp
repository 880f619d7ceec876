#pragma once
// Test programs that start the player's threads keep them at ordinary
// priority: a real-time thread in a test could starve the rest of the suite.
#include <cstdlib>

namespace corvalune::live::test {

inline const bool kNoRealTime = (::setenv("CORVALUNE_NO_RT", "1", 1), true);

}  // namespace corvalune::live::test
