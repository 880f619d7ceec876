// Fuzzes the regulation parser, the evening pass and the look-up.
#include "engine/fuzz/fuzz_input.hpp"
#include "engine/params/regulate.hpp"

using namespace corvalune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Result<Regulation> r = Regulation::parse(fuzz::text(data, size));
    // Rejected input returns here, so evened() and db_at only ever see a parsed regulation.
    if (!r) return 0;
    // The evened copy is queried beside the parsed one, so both tables answer every key and
    // velocity pair.
    const Regulation evened = r->evened();
    volatile double sink = 0;
    for (const std::uint8_t key : fuzz::kKeys)
        for (const double velocity : fuzz::kQueries) sink = sink + r->db_at(key, velocity) + evened.db_at(key, velocity);
    return 0;
}
