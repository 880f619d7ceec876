/*
 * Writes the player's state as a short text of lines and reads it back, and gives a 64-bit
 * fingerprint of any such text. state_text writes the product line, the room's name taken from
 * kRooms and the volume in the form num::format_plain gives. read_state needs that product line as
 * its first non-blank line, finds room names in the same table and parses the volume with
 * read_float before clamping it with clamp_volume.
 */
#include "app/window/state.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "engine/util/number_text.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/siphash.hpp"
#include "engine/util/text.hpp"

namespace corvalune::live {
namespace {

constexpr std::string_view kNotOurs = "this is not Corvalune Player's: the Player keeps only its room and volume";

// A decimal number (optional sign, digits with an optional point and
// exponent, inf or infinity in any case) rounded once, straight to a 32-bit
// float. NaN and anything else give none.
std::optional<float> read_float(std::string_view text) {
    // parse_double checks the whole grammar and gives the sign, infinity and NaN; from_chars below
    // then rounds the digits once, straight to float.
    const std::optional<double> wide = num::parse_double(text);
    if (!wide || std::isnan(*wide)) return std::nullopt;
    if (std::isinf(*wide)) return static_cast<float>(*wide);
    std::string_view body = text;
    const bool negative = body.starts_with('-');
    // from_chars takes no leading '+', so the sign is taken off here and put back by negation;
    // "-0" thus gives a negative zero.
    if (body.starts_with('+') || negative) body.remove_prefix(1);
    float value = 0.0f;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    // Example: "1e39" overflows float, and |1e39| > 1 gives infinity; "-1e-50" gives 0, then -0.
    if (error == std::errc::result_out_of_range) {
        // Too large is infinite, too small is zero, as rounding would give.
        value = std::fabs(*wide) > 1.0 ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (error != std::errc{} || end != body.data() + body.size()) {
        // Also reached when from_chars stops before the end of the body.
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace

float clamp_volume(float db) {
    // NaN fails both comparisons below, so it is returned as it came.
    if (std::isnan(db)) return db;
    // Example: 20 gives 14, -40 gives -36, and 3.5 stays 3.5.
    return db < kVolumeMin ? kVolumeMin : db > kVolumeMax ? kVolumeMax : db;
}

std::string state_text(const State& state) {
    std::string text(kProductLine);
    text += "\nroom=";
    // at() throws std::out_of_range for a room of 4 or more instead of writing a name.
    text += kRooms.at(state.room);
    text += "\nvolume=";
    text += num::format_plain(state.volume);
    text += '\n';
    return text;
}

std::uint64_t told_of(std::string_view text) {
    SipHash13 hash(0, 0);
    hash.write(text);
    hash.write_u8(0xFF);
    return hash.finish();
}

namespace lite {

Result<State> read_state(std::string_view text) {
    State state;
    bool first = true;
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        const std::string_view raw = text.substr(0, feed);
        // With no newline left, the rest is the last line and text becomes empty, which ends the
        // loop.
        text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
        const std::string_view line = corvalune::text::trim(raw);
        if (line.empty()) continue;
        if (first) {
            if (line != kProductLine) return Error{std::string(kNotOurs)};
            first = false;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // The key is not trimmed, so "room =Dry" has the key "room " and is skipped as an unknown
        // key.
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = corvalune::text::trim(line.substr(equals + 1));
        if (key == "room") {
            std::size_t i = 0;
            while (i < kRooms.size() && kRooms[i] != value) ++i;
            if (i == kRooms.size()) return Error{"no room called " + std::string(value)};
            state.room = i;
        } else if (key == "volume") {
            const std::optional<float> db = read_float(value);
            if (!db) return Error{"the volume " + std::string(value) + " is no number"};
            state.volume = clamp_volume(*db);
        }
    }
    // Empty or all-blank text never reaches the product line and gets the same error as a wrong
    // one.
    if (first) return Error{std::string(kNotOurs)};
    return state;
}

}  // namespace lite

}  // namespace corvalune::live
