// Fuzzes the attack-residual parser, the envelope look-up and a short render.
#include "engine/fuzz/fuzz_input.hpp"
#include "engine/params/residual.hpp"

using namespace corvalune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Result<Residual> r = Residual::parse(fuzz::text(data, size));
    if (!r) return 0;
    volatile double sink = 0;
    for (const auto& [key, layers] : r->notes)
        for (const double velocity : fuzz::kQueries)
            for (std::size_t band = 0; band < Residual::kBands + 2; ++band)
                if (const auto e = Residual::env_at(layers, r->velocities, velocity, band)) sink = sink + e->peak_db;
    // A low rate keeps each render short; the key and velocity come from the table.
    for (const std::uint8_t key : {std::uint8_t{0}, std::uint8_t{64}, std::uint8_t{255}}) {
        const auto out = r->render(key, 64, 1.0, 1.0, 0.5, 8000, size, 0.5);
        if (!out.first.empty()) sink = sink + out.first.back();
    }
    return 0;
}
