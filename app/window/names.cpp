/*
 * Builds the texts a render to file needs. numbered scans a folder's file stems for
 * "{word}_{digits}", takes one more than the largest number, then steps past any name that already
 * exists. file_word keeps a text's Unicode letters, digits, "-" and "_", using ICU to decode and
 * classify characters. mmss formats a duration as minutes and seconds and copes with negative, NaN
 * and infinite input.
 */
#include "app/window/names.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>

#include "app/osc/utf8.hpp"

namespace corvalune::live {
namespace {

// Digits only, with one optional leading '+', within 32 bits.
std::optional<std::uint32_t> plain_number(std::string_view text) {
    // Only one leading '+' is removed, so "++5" fails the digit check below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports out of range above 4294967295, so a stem such as "take_4294967296" is not
    // counted.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string padded(std::uint64_t number) {
    char text[32];
    // Pads to at least three digits: 7 gives "007", 1234 stays "1234".
    std::snprintf(text, sizeof text, "%03llu", static_cast<unsigned long long>(number));
    return text;
}

bool alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const std::int8_t type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::filesystem::path numbered(const std::filesystem::path& folder, std::string_view word) {
    const std::string prefix = std::string(word) + "_";
    std::uint64_t largest = 0;
    std::error_code error;
    // A listing error ends the loop, leaving largest at 0, so the number becomes 1.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // stem drops only the last extension: "take_003.flac" gives "take_003", but
        // "take_003.tar.gz" gives "take_003.tar", which plain_number rejects.
        const std::string stem = it->path().filename().stem().string();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(stem.data());
        if (!osc::valid_utf8(std::span(bytes, stem.size())) || !stem.starts_with(prefix)) continue;
        if (const auto n = plain_number(std::string_view(stem).substr(prefix.size()))) {
            largest = std::max<std::uint64_t>(largest, *n);
        }
    }
    // largest is at most 4294967295, so adding one cannot overflow 64 bits.
    std::uint64_t number = largest + 1;
    std::filesystem::path path = folder / (prefix + padded(number) + ".flac");
    // If the folder holds "take_4294967296.flac", which the scan cannot count, the loop steps on
    // to the next number that is free.
    while (std::filesystem::exists(path, error)) {
        ++number;
        path = folder / (prefix + padded(number) + ".flac");
    }
    return path;
}

std::string file_word(std::string_view text) {
    std::string out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // On an ill-formed sequence U8_NEXT sets c negative and still advances i, so the c >= 0
        // test below drops those bytes.
        U8_NEXT(bytes, i, length, c);
        if (c == ' ') {
            out += '_';
        } else if (c == '-' || c == '_' || (c >= 0 && alphanumeric(c))) {
            // Copies the character's original UTF-8 bytes from the input rather than encoding it
            // again.
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out.empty() ? "untitled" : out;
}

std::string mmss(double seconds) {
    const double minutes = seconds / 60.0;
    std::uint64_t whole = 0;
    // A double cast to uint64 must be below 2^64, so larger minutes (infinity included) are
    // clamped. Negative and NaN minutes fail both tests and stay 0.
    if (minutes >= 18446744073709551615.0) {
        whole = std::numeric_limits<std::uint64_t>::max();
    } else if (minutes > 0.0) {
        whole = static_cast<std::uint64_t>(minutes);
    }
    // fmod keeps the sign of seconds: 65 gives "1:05.0", -30 gives "0:-30.0", and infinity gives
    // NaN here, so the text ends in ":NaN".
    const double rest = std::fmod(seconds, 60.0);
    char text[64];
    if (std::isnan(rest)) {
        std::snprintf(text, sizeof text, "%llu:NaN", static_cast<unsigned long long>(whole));
    } else {
        std::snprintf(text, sizeof text, "%llu:%04.1f", static_cast<unsigned long long>(whole), rest);
    }
    return text;
}

}  // namespace corvalune::live
