/*
 * Trims white space from both ends of a UTF-8 view by peeling one whole character at a time, ASCII
 * blanks first, then the byte sequences of the wider Unicode spaces in the table. The result is a
 * subview of the input, so it is only valid while the caller's buffer lives.
 */
#include "engine/util/text.hpp"

#include <cstddef>

namespace corvalune::text {

namespace {

// Each entry is the full UTF-8 byte sequence of one space, so a lone continuation byte matches
// none.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the white-space character that opens (or closes) s, or 0.
std::size_t space_at_front(std::string_view s) {
    // s must not be empty here: trim checks before each call, as front() on an empty view is
    // undefined.
    if (ascii_space(s.front())) return 1;
    for (const std::string_view w : kWideSpaces) {
        if (s.starts_with(w)) return w.size();
    }
    return 0;
}

std::size_t space_at_back(std::string_view s) {
    if (ascii_space(s.back())) return 1;
    for (const std::string_view w : kWideSpaces) {
        if (s.ends_with(w)) return w.size();
    }
    return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        const std::size_t n = space_at_front(s);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        const std::size_t n = space_at_back(s);
        if (n == 0) break;
        s.remove_suffix(n);
    }
    return s;
}

}  // namespace corvalune::text
