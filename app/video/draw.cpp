/*
 * Builds every picture layer of a video that stays still, once, so that each frame only copies
 * them and adds the moving parts. Painter::make runs after the private constructor has chosen the
 * layout (wide or tall) and the theme, and everything it builds reads those two. It builds, in
 * order: the keyboard's key positions, the note falling speed, the base layer (either a backdrop
 * picture or octave guide lines), the title band, the bottom band and the end card. The helpers
 * rows_of, place_icon and halo serve only make, and the only failure make returns is the
 * backdrop's refusal.
 */
#include "app/video/draw.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "app/video/backdrop.hpp"
#include "app/video/decode.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/fatal.hpp"

namespace corvalune::video {

namespace {

// Stripped from the front of look_.made_with to get the product name that the end card shows on
// its own line.
constexpr std::string_view kMadeWithPrefix = "Made with ";
// Pixels between the two icons when the end card shows both.
constexpr int kIconGap = 36;

// The picture's rows from..to-1 as a picture of their own.
Picture rows_of(const Picture& p, int from, int to) {
    // Rows are stored one after another, width × 3 bytes each, so one contiguous copy takes them
    // all. The call needs 0 ≤ from ≤ to ≤ p.height; for example, from 1700 to 1920 gives a 220-row
    // picture.
    Picture out;
    out.width = p.width;
    out.height = to - from;
    out.pixels.assign(p.row(from), p.row(from) + static_cast<std::size_t>(out.height) * p.width * 3);
    return out;
}

// An icon blended over the card with its own alpha, clipped to the card.
void place_icon(Picture& card, std::string_view name, int size, int left, int top) {
    // Both name and size must match an ICONS entry; if several match, the last one wins. An
    // unknown name or size ends the program through fatal.
    const draw::Icon* icon = nullptr;
    for (const draw::Icon& i : draw::ICONS) {
        if (i.name == name && i.size == size) icon = &i;
    }
    if (icon == nullptr) fatal("the icon is built in");
    decode::Rgba rgba;
    if (decode::pixels(embedded(icon->png), decode::Format::png, 0, 0, rgba) != decode::Fault::none) {
        fatal("the icon is a picture");
    }
    // Clipping is done pixel by pixel, so an icon that hangs partly off the card draws only the
    // part that lies on it.
    for (std::uint32_t y = 0; y < rgba.height; ++y) {
        const int cy = top + static_cast<int>(y);
        if (cy < 0 || cy >= card.height) continue;
        for (std::uint32_t x = 0; x < rgba.width; ++x) {
            const int cx = left + static_cast<int>(x);
            if (cx < 0 || cx >= card.width) continue;
            const std::uint8_t* s = &rgba.pixels[(static_cast<std::size_t>(y) * rgba.width + x) * 4];
            std::uint8_t* d = card.row(cy) + static_cast<std::size_t>(cx) * 3;
            // The icon's own alpha byte s[3] weights each of the three colour channels over the
            // card.
            for (int k = 0; k < 3; ++k) d[k] = blend(s[k], d[k], s[3]);
        }
    }
}

void halo(Picture& card, const ShapeLayout& l, const Theme& theme) {
    // The halo falls off in 60 rings; one alpha per ring.
    unsigned alpha[61] = {};
    for (int d = 1; d <= 60; ++d) {
        const double a = nearest(dm::pow(1.0 - d / 60.0, 1.5) * theme.halo_strength * 255.0);
        alpha[d] = static_cast<unsigned>(a < 0.0 ? 0.0 : (a > 255.0 ? 255.0 : a));
    }
    const std::uint8_t c[3] = {theme.halo.r, theme.halo.g, theme.halo.b};
    for (int y = 0; y < card.height; ++y) {
        const double dy = (y - l.halo_y) / l.halo_ry;
        std::uint8_t* row = card.row(y);
        for (int x = 0; x < card.width; ++x) {
            const double dx = (x - l.halo_x) / l.halo_rx;
            // The centre pixel would be ring 0, so max lifts it to ring 1, the brightest ring that
            // is filled.
            const double ring = std::max(std::ceil(std::sqrt(dx * dx + dy * dy) * 60.0), 1.0);
            if (ring > 60.0) continue;
            const unsigned a = alpha[static_cast<int>(ring)];
            if (a == 0) continue;
            for (int k = 0; k < 3; ++k) row[3 * x + k] = blend(c[k], row[3 * x + k], a);
        }
    }
}

}  // namespace

// Uses default-constructed Fonts.
Result<Painter> Painter::make(Song song, Look look) { return make(std::move(song), std::move(look), Fonts()); }

Result<Painter> Painter::make(Song song, Look look, Fonts fonts) {
    Painter p(std::move(song), std::move(look), std::move(fonts));
    const ShapeLayout& l = *p.layout_;
    const Theme& theme = *p.theme_;
    const int low = p.song_.low;
    const int high = p.song_.high;

    // Keyboard: white keys side by side, each black key centred on the line
    // between its two white neighbours.
    int whites = 0;
    // Only white keys take up width. For keys 21 to 108 there are 52 whites, so on a 1080-pixel
    // width each white key is about 20.8 px wide.
    for (int k = low; k <= high; ++k) whites += black_key(k) ? 0 : 1;
    const double ww = whites > 0 ? static_cast<double>(l.width) / whites : 0.0;
    int i = 0;
    for (int k = low; k <= high && k < 128; ++k) {
        // White keys are placed left to right. Keys outside low..high keep a zero x and a zero
        // width.
        if (!black_key(k)) p.keys_[k] = {ww * i++, ww};
    }
    for (int k = low; k <= high && k < 128; ++k) {
        // A black key's left neighbour k−1 is always white. The black key starts 0.68 of a white
        // width past that key's left edge and is 0.64 wide, so it straddles the shared edge
        // evenly.
        if (black_key(k) && k > 0) p.keys_[k] = {p.keys_[k - 1].x + ww - 0.32 * ww, 0.64 * ww};
    }
    // Notes cross from the entry line to the keyboard top in fall_time seconds. For example, 1200
    // px over 4 s gives 300 px/s.
    p.speed_ = (l.keyboard_top - l.entry_line) / l.fall_time;

    // Base layer.
    p.base_ = Picture(l.width, l.height, theme.background);
    // The backdrop fills only the rows between the title band and the keyboard top, copied in
    // starting at row title_band. Without a backdrop, octave lines are drawn instead.
    if (p.look_.picture) {
        const int rows = l.keyboard_top - l.title_band;
        Result<std::vector<std::uint8_t>> backdrop =
            backdrop::layer(*p.look_.picture, static_cast<std::uint32_t>(l.width), static_cast<std::uint32_t>(rows),
                            p.look_.position, p.look_.treatment, theme.background);
        // This is the only way make fails: the backdrop's error text is passed on.
        if (!backdrop) return Error{backdrop.error()};
        std::memcpy(p.base_.row(l.title_band), backdrop->data(), backdrop->size());
    } else {
        // A guide line goes at the left edge of each C (key % 12 == 0), except a C that is the
        // lowest key, since that edge is the keyboard's own edge. Each line runs from the entry
        // line down to the keyboard top.
        for (int k = low; k <= high && k < 128; ++k) {
            if (k % 12 != 0 || k == low) continue;
            const int x = nearest(p.keys_[k].x);
            p.base_.fill(x - 1, l.entry_line, x, l.keyboard_top, theme.octave);
        }
    }

    // Title band.
    p.title_ = Picture(l.width, l.title_band, theme.background);
    // Text may use the full width less one margin on each side.
    const double text_width = l.width - 2.0 * l.margin;
    // fit picks a size between title_largest and title_smallest for that width. The fitted text,
    // not the raw title, is what gets drawn.
    const Fonts::Fitted title =
        p.fonts_.fit(p.look_.title, Fonts::kBold, l.title_largest, l.title_smallest, text_width);
    p.fonts_.draw(p.title_.pixels, l.width, title.text, Fonts::kBold, title.size, l.margin, l.title_baseline, false,
                  theme.title);
    // The second line is drawn only when it is present, at one fixed size.
    if (!p.look_.second.empty()) {
        const Fonts::Fitted second =
            p.fonts_.fit(p.look_.second, Fonts::kRegular, l.second_size, l.second_size, text_width);
        p.fonts_.draw(p.title_.pixels, l.width, second.text, Fonts::kRegular, second.size, l.margin,
                      l.second_baseline, false, theme.second);
    }

    // Bottom band.
    Picture bottom(l.width, l.height, theme.background);
    // Without the tag, the bottom band is plain background. Otherwise the text is either two
    // centred lines or one line, as the layout says.
    if (p.look_.tag) {
        if (!l.one_line) {
            p.fonts_.draw(bottom.pixels, l.width, p.look_.made_with, Fonts::kRegular, l.made_with_size,
                          l.width / 2.0, l.made_with_baseline, true, theme.second);
            p.fonts_.draw(bottom.pixels, l.width, kMakerDomain, Fonts::kBold, l.domain_size, l.width / 2.0,
                          l.domain_baseline, true, theme.domain);
        } else {
            // On one line, the made-with text plus a spaced middle dot is followed directly by the
            // domain in bold. Both widths are measured so that the pair is centred together. For
            // example, on a 1920-pixel width with w1 400 and w2 300, the line starts at x 610.
            const std::string s = p.look_.made_with + "  \u00B7  ";
            const double w1 = p.fonts_.width(s, Fonts::kRegular, l.made_with_size);
            const double w2 = p.fonts_.width(kMakerDomain, Fonts::kBold, l.domain_size);
            const double x = (l.width - w1 - w2) / 2.0;
            p.fonts_.draw(bottom.pixels, l.width, s, Fonts::kRegular, l.made_with_size, x, l.made_with_baseline,
                          false, theme.second);
            p.fonts_.draw(bottom.pixels, l.width, kMakerDomain, Fonts::kBold, l.domain_size, x + w1,
                          l.domain_baseline, false, theme.domain);
        }
    }
    // The band is drawn on a full-height picture so the baselines can be given in frame
    // coordinates. Only rows bottom_top..height are kept.
    p.bottom_ = rows_of(bottom, l.bottom_top, l.height);

    // End card.
    p.card_ = Picture(l.width, l.height, theme.background);
    // The halo goes down first so that the icons and text are drawn over it.
    halo(p.card_, l, theme);
    const std::string_view made_with = p.look_.made_with;
    // For example, "Made with X" becomes "X". Text without the prefix is used whole.
    const std::string product(made_with.starts_with(kMadeWithPrefix) ? made_with.substr(kMadeWithPrefix.size())
                                                                      : made_with);
    // When the product text also names the composing application, its icon is shown left of the
    // player's icon.
    const bool both = product.find("Ostrevik") != std::string::npos;
    const int n = both ? 2 : 1;
    // The icon row is centred. For example, two 150-px icons on a 1080-px width give (1080 − 336)
    // / 2 = 372, and the second icon then starts at 558.
    int left = nearest((l.width - (n * l.icon_size + (n - 1) * kIconGap)) / 2.0);
    if (both) {
        place_icon(p.card_, "ostrevik", l.icon_size, left, l.icon_top);
        left += l.icon_size + kIconGap;
    }
    place_icon(p.card_, "corvalune", l.icon_size, left, l.icon_top);
    p.fonts_.draw(p.card_.pixels, l.width, "Made with", Fonts::kRegular, l.card_made_with_size, l.width / 2.0,
                  l.card_made_with_baseline, true, theme.second);
    const Fonts::Fitted line = p.fonts_.fit(product, Fonts::kBold, l.product_largest, l.product_smallest, text_width);
    p.fonts_.draw(p.card_.pixels, l.width, line.text, Fonts::kBold, line.size, l.width / 2.0, l.product_baseline,
                  true, theme.title);
    p.fonts_.draw(p.card_.pixels, l.width, kMakerDomain, Fonts::kBold, l.card_domain_size, l.width / 2.0,
                  l.card_domain_baseline, true, theme.domain);
    return p;
}

// Members are initialised in declaration order, and look_ comes before layout_ and theme_. So
// look_.landscape and look_.theme are read from the moved-in look_, not from the moved-from
// parameter.
Painter::Painter(Song song, Look look, Fonts fonts)
    : song_(std::move(song)),
      look_(std::move(look)),
      layout_(look_.landscape ? &kWide : &kTall),
      theme_(&theme_of(look_.theme)),
      fonts_(std::move(fonts)) {}

}  // namespace corvalune::video
