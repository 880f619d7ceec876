// Fuzzes the voicing parser (alone and as main text plus top-octave text,
// split at the first NUL byte), the two repair passes and the look-ups.
#include <cstring>

#include "engine/fuzz/fuzz_input.hpp"
#include "engine/params/voicing.hpp"

using namespace corvalune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all = fuzz::text(data, size);
    const auto split = all.find('\0');
    Result<Voicing> v = split == std::string_view::npos
                            ? Voicing::parse_with(all, std::nullopt)
                            : Voicing::parse_with(all.substr(0, split), all.substr(split + 1));
    if (!v) return 0;
    const Voicing tables[] = {v.value(), v->cleaned(), v->evened(), v->cleaned().evened()};
    volatile double sink = 0;
    for (const Voicing& t : tables) {
        for (const std::uint8_t key : fuzz::kKeys)
            for (const double velocity : fuzz::kQueries)
                for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{400}})
                    for (const double freq : {0.0, 100.0, 1000.0, 1e9, fuzz::kQueries[12]})
                        if (const auto m = t.partial(key, velocity, n, freq)) sink = sink + m->amp_db;
    }
    return 0;
}
