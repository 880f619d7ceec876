// Fuzzes the strike ping parser and its look-up.
#include "engine/fuzz/fuzz_input.hpp"
#include "engine/params/ping.hpp"

using namespace corvalune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Result<Ping> p = Ping::parse(fuzz::text(data, size));
    // A failed parse ends the run at once, so only tables the parser accepted reach the look-up.
    if (!p) return 0;
    // Volatile, so every summed band value has to be stored and no look-up can be dropped as
    // unused.
    volatile double sink = 0;
    for (const std::uint8_t key : fuzz::kKeys)
        for (const double velocity : fuzz::kQueries)
            for (const auto& band : p->at(key, velocity)) sink = sink + band.power + band.ring_time;
    return 0;
}
