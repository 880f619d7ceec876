#pragma once
// Numbers as text: the two shortest round-trip layouts and a tolerant parser.
#include <optional>
#include <string>
#include <string_view>

namespace corvalune::num {

// Shortest decimal that reads back to the same double, never in exponent form
// and without a trailing ".0": "12", "0.5", "-21.99", "1000000000000", "inf",
// "-inf", "NaN". Used in user-facing messages.
std::string format_plain(double x);

// Shortest round-trip form with at least one digit after the point when the
// magnitude is 0 or in [1e-4, 1e16) ("1.0", "0.45", "-21.99"), else exponent
// form without padding ("1e-5", "1e16", "2.5e-7"). Used in text forms that
// serve as cache keys.
std::string format_repr(double x);

// Float (f32) variants of the same two layouts: the shortest decimal that reads
// back to the same float.
std::string format_plain(float x);
std::string format_repr(float x);

// Fixed-point form with `decimals` digits after the point, a leading '+' on
// non-negative numbers when `sign` is set: "-0.5", "+1.3", "12.00". Not-finite
// values read "inf", "-inf" ("+inf" with sign) and "NaN". Used where a message
// fixes the number of decimals.
std::string format_fixed(double x, int decimals, bool sign = false);

// Parses a whole decimal number: optional sign ('+' or '-'), digits with an
// optional point ("1.", ".5"), an optional exponent, or inf / infinity / nan in
// any case. Anything else, including surrounding spaces, gives nullopt.
// Overflow gives infinity and underflow zero, as rounding would.
std::optional<double> parse_double(std::string_view text);

}  // namespace corvalune::num
