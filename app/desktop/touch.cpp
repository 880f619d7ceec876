#include "app/desktop/touch.hpp"

#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune {

double Touch::curve(double x) const {
    x = num::clamp(x, 0.0, 1.0);
    const double a = num::clamp(amount, 0.0, 1.0);
    switch (kind) {
        case TouchKind::Linear:
            return x;
        case TouchKind::LightTouch:
            // Exponent 1 down to 0.25: soft playing comes out louder.
            return dm::pow(x, dm::exp2(-2.0 * a));
        case TouchKind::HeavyTouch:
            // Exponent 1 up to 4: soft playing comes out softer.
            return dm::pow(x, dm::exp2(2.0 * a));
        case TouchKind::Fixed:
            return 1.0;
        case TouchKind::Table: {
            // Straight lines through (0, 0) and the eight points; x in
            // (p - 0.125, p] lies on the segment ending at p.
            int segment = 0;
            while (segment < 7 && x > 0.125 * (segment + 1)) ++segment;
            const double x0 = 0.125 * segment;
            const double x1 = 0.125 * (segment + 1);
            const double y0 = segment == 0 ? 0.0 : table[segment - 1];
            const double y1 = table[segment];
            return num::clamp(y0 + (x - x0) * (y1 - y0) / (x1 - x0), 0.0, 1.0);
        }
    }
    return x;
}

}  // namespace corvalune
