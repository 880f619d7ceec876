/*
 * Reads the composing application's make-video ask from its OSC arguments by position into a
 * video::Request. Each word has its own reader that returns a Result, so a refused word ends up as
 * an error inside the request and never stops the reading. The folder and the look are stored as
 * Results, and the remaining fields are plain values. The reply address is kept only for IPv4 and
 * IPv6 peers; any other asker gets no reply address.
 */
#include "app/window/video_request.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "app/video/backdrop.hpp"
#include "app/video/song.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace corvalune::live {
namespace {

using video::Choices;
using video::ThemeName;

// Titles and second lines are cut to this many characters, counted as code points and not bytes.
constexpr std::size_t kLongestText = 200;

// The string at place i, or null when the place is absent or holds another type.
const std::string* text_at(std::span<const osc::Arg> args, std::size_t i) {
    return i < args.size() ? args[i].if_string() : nullptr;
}

// A number of an int32 or float32 place; none when absent.
std::optional<double> number_at(std::span<const osc::Arg> args, std::size_t i) {
    if (i >= args.size()) return std::nullopt;
    if (const std::int32_t* n = args[i].if_int()) return *n;
    if (const float* f = args[i].if_float()) return *f;
    return std::nullopt;
}

// On unless the number is zero (not a number counts as non-zero).
bool switch_at(std::span<const osc::Arg> args, std::size_t i) {
    const std::optional<double> n = number_at(args, i);
    // An absent place, or a string in a number's place, also reads as on. For example, a missing
    // tag argument leaves the tag shown.
    return !n || *n != 0.0;
}

// The first characters of a text (invalid bytes replaced).
std::string first_characters(std::string_view text, std::size_t count) {
    // The text is decoded to code points so the cut never splits a character. For example, 250
    // accented letters become exactly 200, whatever their byte count.
    std::u32string chars = utf8::decode(text);
    if (chars.size() > count) chars.resize(count);
    return utf8::encode(chars);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only ASCII capitals change; every other byte, including those of UTF-8 sequences, passes
        // through as it is.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string curly(std::string_view word) {
    return "\u201C" + std::string(word) + "\u201D";
}

// Matching ignores ASCII case, and an absent or empty word gives Kelm. The error quotes the word
// as it was given, while the shape and folder errors quote it lowercased.
Result<ThemeName> theme_word(const std::string* word) {
    if (!word) return ThemeName::Kelm;
    const std::string lower = ascii_lower(*word);
    if (lower.empty() || lower == "dark" || lower == "kelm") return ThemeName::Kelm;
    if (lower == "warm") return ThemeName::Warm;
    if (lower == "light") return ThemeName::Light;
    return Error{"The video's colors must be Kelm, Warm or Light, not " + curly(*word) + "."};
}

// False means vertical and true means landscape. An absent or empty word gives vertical.
Result<bool> shape_word(const std::string* word) {
    if (!word) return false;
    const std::string lower = ascii_lower(*word);
    if (lower.empty() || lower == "vertical") return false;
    if (lower == "landscape") return true;
    return Error{"The video's shape must be vertical or landscape, not " + curly(lower) + "."};
}

Result<video::Folder> folder_word(const std::string* word) {
    if (!word) return video::Folder::Player;
    const std::string lower = ascii_lower(*word);
    if (lower.empty() || lower == "corvalune") return video::Folder::Player;
    if (lower == "ostrevik") return video::Folder::Composer;
    return Error{"The video's folder must be ostrevik or corvalune, not " + curly(lower) + "."};
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// None for the theme's colours, else the given colour.
Result<std::optional<video::Colour>> note_word(const std::string* word) {
    // An absent word, an empty one or "colors" in any case means the theme's colours. Example:
    // "#3A7fC0" gives 3×16+10 = 58, 7×16+15 = 127 and 12×16+0 = 192.
    if (!word || word->empty() || ascii_lower(*word) == "colors") return std::optional<video::Colour>{};
    const std::string& w = *word;
    if (w.size() == 7 && w[0] == '#') {
        int v[6];
        bool hex = true;
        // The && stops the loop at the first non-hex digit, and entries after it are never read.
        for (int i = 0; i < 6; ++i) hex = hex && (v[i] = hex_digit(w[static_cast<std::size_t>(i) + 1])) >= 0;
        if (hex) {
            return std::optional<video::Colour>{video::Colour{static_cast<std::uint8_t>(v[0] * 16 + v[1]),
                                                              static_cast<std::uint8_t>(v[2] * 16 + v[3]),
                                                              static_cast<std::uint8_t>(v[4] * 16 + v[5])}};
        }
    }
    // Any other text is refused, including a "#" word of the wrong length or with a non-hex digit.
    return Error{"The video's note color must be colors or #RRGGBB, not " + curly(w) + "."};
}

std::int64_t position_at(std::span<const osc::Arg> args, std::size_t i) {
    // A missing place, or one that is not a number, gives kMiddle.
    std::int64_t p = video::kMiddle;
    if (i < args.size()) {
        if (const std::int32_t* n = args[i].if_int()) {
            p = *n;
        } else if (const float* f = args[i].if_float()) {
            // A float is rounded. NaN becomes 0, and values beyond the int64 range saturate before
            // the cast, since casting an out-of-range double is undefined.
            const double r = std::round(static_cast<double>(*f));
            if (std::isnan(r)) {
                p = 0;
            } else if (r >= 9223372036854775807.0) {
                p = std::numeric_limits<std::int64_t>::max();
            } else if (r <= -9223372036854775808.0) {
                p = std::numeric_limits<std::int64_t>::min();
            } else {
                p = static_cast<std::int64_t>(r);
            }
        }
    }
    // The result is always within 0 to 1000. For example, 1234.6 rounds to 1235 and becomes 1000,
    // and -3 becomes 0.
    return std::clamp<std::int64_t>(p, 0, 1000);
}

// The request's own look, or the first error of the picture, the note
// colour, the colour scheme and the shape, in that order.
Result<Choices> own_choices(std::span<const osc::Arg> args) {
    std::optional<std::filesystem::path> picture;
    // A non-empty picture path must pass the backdrop's own check; its refusal sentence becomes
    // the request's error.
    if (const std::string* p = text_at(args, 9); p && !p->empty()) {
        picture = std::filesystem::path(*p);
        if (Status allowed = video::backdrop::allowed(*picture); !allowed) return Error{allowed.error()};
    }
    Result<std::optional<video::Colour>> note = note_word(text_at(args, 10));
    if (!note) return Error{note.error()};
    Result<ThemeName> theme = theme_word(text_at(args, 4));
    if (!theme) return Error{theme.error()};
    Result<bool> landscape = shape_word(text_at(args, 5));
    if (!landscape) return Error{landscape.error()};

    Choices c;
    c.version = 1;
    if (const std::string* second = text_at(args, 3)) c.second = first_characters(*second, kLongestText);
    c.theme = *theme;
    c.tag = switch_at(args, 6);
    c.card = switch_at(args, 7);
    c.bar = switch_at(args, 11);
    c.landscape = *landscape;
    c.picture = picture;
    // A note colour is set only together with a picture; without one, c.note keeps its default.
    // With a picture, "#FF0000" gives the Picker way with red, and "colors" gives the Theme way.
    if (picture) {
        c.note = *note ? video::NoteColour{video::Way::Picker, **note} : video::NoteColour{video::Way::Theme, {}};
    }
    const std::int64_t position = position_at(args, 12);
    // The position goes to the chosen shape's slot, and the other shape's slot gets kMiddle.
    c.position_tall = c.landscape ? video::kMiddle : position;
    c.position_wide = c.landscape ? position : video::kMiddle;
    return c;
}

// The asker's address as the video replies take it: IPv4 or IPv6 only.
std::optional<video::hand::Address> address_of(const osc::Peer& from) {
    const int family = from.address.ss_family;
    // The stored length is set to the family's own structure size. A shorter length, or any other
    // family, gives no address, and then no replies are sent.
    const bool v4 = family == AF_INET && from.length >= static_cast<socklen_t>(sizeof(sockaddr_in));
    const bool v6 = family == AF_INET6 && from.length >= static_cast<socklen_t>(sizeof(sockaddr_in6));
    if (!v4 && !v6) return std::nullopt;
    video::hand::Address a;
    a.storage = from.address;
    a.length = v4 ? static_cast<socklen_t>(sizeof(sockaddr_in)) : static_cast<socklen_t>(sizeof(sockaddr_in6));
    return a;
}

}  // namespace

video::Request read_video_ask(std::span<const osc::Arg> args, const osc::Peer& from) {
    video::Request r;
    if (const std::string* midi = text_at(args, 0)) r.midi = std::filesystem::path(*midi);
    const std::string* title = text_at(args, 1);
    // A blank or whitespace-only title falls back to the song's own title from r.midi, which stays
    // an empty path when place 0 is absent.
    if (title && !text::trim(*title).empty()) {
        r.title = first_characters(*title, kLongestText);
    } else {
        r.title = video::song::title_of(r.midi);
    }
    if (const std::string* asker = text_at(args, 2); asker && !asker->empty()) r.asker_text = *asker;
    r.folder = folder_word(text_at(args, 8));
    r.choices = own_choices(args);
    r.reply_to = address_of(from);
    return r;
}

}  // namespace corvalune::live
