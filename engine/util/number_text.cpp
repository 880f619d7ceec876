/*
 * Turns doubles and floats into text and reads decimal text back into a double. plain and repr use
 * std::to_chars, whose shortest round-trip digits read back to the same bits. format_fixed instead
 * rounds to a chosen count of decimals through snprintf. Non-finite values print as NaN, inf or
 * -inf, and parse_double accepts those words back in any case.
 */
#include "engine/util/number_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvalune::num {
namespace {

template <typename T>
std::string special(T x) {
    // NaN is tested first because x < 0 is false for it, so its sign is never printed.
    if (std::isnan(x)) return "NaN";
    return x < 0 ? "-inf" : "inf";
}

template <typename T>
std::string plain(T x) {
    if (!std::isfinite(x)) return special(x);
    // Fixed notation of a double needs at most ~330 characters.
    std::array<char, 400> buf{};
    // With no precision given, fixed format yields the fewest digits that read back to the same
    // value.
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed);
    return std::string(buf.data(), r.ptr);
}

template <typename T>
std::string repr(T x) {
    if (!std::isfinite(x)) return special(x);
    const T a = std::fabs(x);
    // Zero fails the range test, so it is admitted on its own: 0 prints as 0.0 and -0 as -0.0.
    // Inside the range, 12345 becomes 12345.0.
    if (a == 0 || (a >= T(1e-4) && a < T(1e16))) {
        std::string s = plain(x);
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    std::array<char, 64> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
    const std::string s(buf.data(), r.ptr);
    // to_chars pads the exponent ("1e-05", "1e+16"); strip the sign '+' and
    // leading zeros so that the layout reads "1e-5", "1e16".
    const auto e = s.find('e');
    // Example: 1e-5 gives 1e-05, which splits into mantissa 1 and exponent -05, then into sign -
    // and digits 5, giving 1e-5.
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    std::string sign;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        if (exponent[0] == '-') sign = "-";
        exponent.erase(0, 1);
    }
    const auto nz = exponent.find_first_not_of('0');
    exponent = nz == std::string::npos ? "0" : exponent.substr(nz);
    return mantissa + "e" + sign + exponent;
}

// Only a is folded to lower case, so b must already be lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

}  // namespace

std::string format_plain(double x) { return plain(x); }
std::string format_repr(double x) { return repr(x); }
std::string format_plain(float x) { return plain(x); }
std::string format_repr(float x) { return repr(x); }

// Non-finite values skip printf; with sign set, +inf gets a plus but NaN does not, since NaN > 0
// is false. Example: 2.5 with 1 decimal and sign gives +2.5.
std::string format_fixed(double x, int decimals, bool sign) {
    if (!std::isfinite(x)) {
        std::string text = sign && x > 0 ? "+" : "";
        text += format_plain(x);
        return text;
    }
    char text[400];
    std::snprintf(text, sizeof text, sign ? "%+.*f" : "%.*f", decimals, x);
    return text;
}

std::optional<double> parse_double(std::string_view text) {
    bool negative = false;
    std::string_view body = text;
    // The sign is taken off by hand because from_chars rejects a leading plus; it is applied at
    // the end, so -0 gives -0.0 and -inf works.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (equals_ignoring_case(body, "nan")) {
        const double n = std::nan("");
        return negative ? -n : n;
    }
    // From here on only digits, one point and one exponent are allowed; this
    // keeps out hex floats, "nan(...)" and anything from_chars would accept
    // beyond a plain decimal.
    bool digits = false;
    bool point = false;
    std::size_t i = 0;
    for (; i < body.size(); ++i) {
        const char c = body[i];
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    // Examples: 1. and .5 pass, a lone point fails for lack of digits, and 1e or 1x fail below.
    if (!digits) return std::nullopt;
    if (i < body.size()) {
        if (body[i] != 'e' && body[i] != 'E') return std::nullopt;
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        bool exponent_digits = false;
        for (; i < body.size(); ++i) {
            if (body[i] < '0' || body[i] > '9') return std::nullopt;
            exponent_digits = true;
        }
        if (!exponent_digits) return std::nullopt;
    }
    double value = 0.0;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone on overflow and underflow; strtod
        // rounds to infinity or to zero (or a subnormal) as expected.
        const std::string copy(body);
        // Example: 1e999 overflows, strtod gives HUGE_VAL, and a leading minus then makes it -inf.
        value = std::strtod(copy.c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace corvalune::num
