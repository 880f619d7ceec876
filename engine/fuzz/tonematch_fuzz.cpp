// Fuzzes the tone-match parser and its three look-ups.
#include "engine/fuzz/fuzz_input.hpp"
#include "engine/params/tonematch.hpp"

using namespace corvalune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Result<ToneMatch> t = ToneMatch::parse(fuzz::text(data, size));
    if (!t) return 0;
    volatile double sink = 0;
    for (const std::uint8_t key : fuzz::kKeys) {
        for (const double velocity : fuzz::kQueries) {
            // The curve for each key and velocity pair is fetched once and then sampled at every
            // query value used as x.
            const auto curve = t->curve(key, velocity);
            for (const double x : fuzz::kQueries) sink = sink + t->at(curve, x);
            // level_at is the third look-up, read once per pair beside the curve samples.
            sink = sink + t->level_at(key, velocity);
        }
    }
    return 0;
}
