// Fuzzes both ring parsers (the late-ring and the ring-tone table) and their
// look-ups on the same input.
#include "engine/fuzz/fuzz_input.hpp"
#include "engine/params/ring.hpp"

using namespace corvalune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both parsers get the same text and each is tried on its own, so one rejecting it does not
    // skip the other.
    const std::string_view text = fuzz::text(data, size);
    volatile double sink = 0;
    if (const Result<RingTable> r = RingTable::parse(text)) {
        for (const std::uint8_t key : fuzz::kKeys) {
            for (const double velocity : fuzz::kQueries) {
                // Partial indices 0, 1, 12 and 13 are probed; sigma gives an optional, and only
                // values that are present join the sum.
                for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{12}, std::size_t{13}})
                    if (const auto s = r->sigma(key, velocity, n)) sink = sink + *s;
                // after_db is read once per key and velocity pair, whatever sigma returned.
                sink = sink + r->after_db(key, velocity);
            }
        }
    }
    if (const Result<RingTone> t = RingTone::parse(text))
        for (const std::uint8_t key : fuzz::kKeys)
            for (const std::size_t j : {std::size_t{0}, std::size_t{4}, std::size_t{1000}}) sink = sink + t->at(key, j);
    return 0;
}
