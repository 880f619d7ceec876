/*
 * Computes the main panel's display pieces: link text without its scheme, the level meter's fill
 * and colour, the volume and band-level texts, and the horizontal layout of the footer and status
 * row. footer lines its pieces up so they end at a right limit, and status_row places the band
 * area and the status text to the left of where the footer starts.
 */
#include "app/window/panel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/window/gui.hpp"
#include "app/window/links.hpp"

namespace corvalune::live {

namespace links {

std::string_view shown(std::string_view address) {
    // Only the first matching scheme is removed, and only one trailing slash after it.
    for (const std::string_view scheme : {"https://", "http://"}) {
        if (address.starts_with(scheme)) {
            address.remove_prefix(scheme.size());
            break;
        }
    }
    if (address.ends_with('/')) address.remove_suffix(1);
    return address;
}

}  // namespace links

MeterBar meter_bar(float level) {
    // A floor of 0.000001 (-120 dB) keeps log10 finite for zero, negative and NaN levels. The
    // fraction then maps -60 dB to 0 and 0 dB to 1, so a level of 0.1 gives -20 dB and a fraction
    // of about 0.667.
    const float floor = std::isnan(level) ? 0.000001f : std::max(level, 0.000001f);
    const float db = 20.0f * std::log10(floor);
    const float fraction = std::clamp((db + 60.0f) / 60.0f, 0.0f, 1.0f);
    return {fraction, db > -1.5f ? gui::colour::status : gui::colour::level};
}

std::string volume_text(float db) {
    // nearbyint rounds halves to the even neighbour in the default mode.
    const float whole = std::nearbyint(db);
    char text[32];
    // Maps a rounded -0 to +0, so -0.4 dB shows "+0 dB" rather than "-0 dB".
    std::snprintf(text, sizeof text, "%+.0f dB", whole == 0.0f ? 0.0f : whole);
    return text;
}

std::optional<std::string> band_level_line(std::span<const float, 16> levels_db) {
    std::string list;
    for (std::size_t channel = 0; channel < levels_db.size(); ++channel) {
        const float level = levels_db[channel];
        // Channels at exactly 0 dB are left out, and the whole line is absent when all sixteen
        // are; channels are numbered from 1.
        if (level == 0.0f) continue;
        char item[48];
        std::snprintf(item, sizeof item, "channel %zu %+.1f dB", channel + 1, static_cast<double>(level));
        if (!list.empty()) list += ", ";
        list += item;
    }
    if (list.empty()) return std::nullopt;
    return "Band level from Ostrevik: " + list;
}

Footer footer(float right_limit, const Measure& measure) {
    Footer f;
    f.pieces = {
        {"Free at " + std::string(links::shown(links::kMaker)), links::kMaker},
        {" \u00B7 ", {}},
        {"Full version available", links::kFullProduct},
        {" - ", {}},
        {"Create songs online at " + std::string(links::shown(links::kSongService)), links::kSongService},
    };
    // Widths are summed in a first pass so that the second pass can place the pieces to end
    // exactly at right_limit.
    float total = 0.0f;
    for (FooterPiece& piece : f.pieces) {
        piece.width = measure(piece.text);
        total += piece.width;
    }
    f.start = right_limit - total;
    float x = f.start;
    for (FooterPiece& piece : f.pieces) {
        piece.x = x;
        x += piece.width;
    }
    return f;
}

StatusRow status_row(float footer_start, std::optional<float> band_width) {
    StatusRow row;
    if (band_width) {
        // Example: footer start 800 with a band 100 wide gives a band from 680 to 784 and status
        // text ending at 668.
        const float left = footer_start - 20.0f - *band_width;
        row.band = std::array<float, 2>{left, footer_start - 16.0f};
        row.status_right = left - 12.0f;
    } else {
        row.status_right = footer_start - 16.0f;
    }
    return row;
}

}  // namespace corvalune::live
