// Painter::scene: one video frame from the prepared layers.
#include <algorithm>
#include <cstring>
#include <optional>

#include "app/video/draw.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::video {

namespace {

// Corner radii of the falling notes and of the progress bar, in pixels.
constexpr double kNoteRadius = 6.0;
constexpr double kBarRadius = 3.0;
// Notes are drawn from this far above the entry line, under the title band.
constexpr double kAboveEntry = 40.0;

// Layers are stored with the same row stride as the frame, so their rows go over in one copy, cut
// off at the frame's bottom; layers of another width are not drawn.
void copy_rows(Picture& frame, const Picture& layer, int first_row) {
    const int rows = std::min(layer.height, frame.height - first_row);
    if (rows <= 0 || layer.width != frame.width) return;
    std::memcpy(frame.row(first_row), layer.pixels.data(), static_cast<std::size_t>(rows) * frame.width * 3);
}

}  // namespace

// Paints a frame for time t in a fixed order, each step over the previous ones. Step 1 copies
// frame.pixels.size() bytes from base_, so base_ must hold at least w × h × 3 bytes.
void Painter::scene(double t, Picture& frame) const {
    const ShapeLayout& l = *layout_;
    const Theme& th = *theme_;
    const int w = l.width;
    const int h = l.height;
    if (frame.width != w || frame.height != h) frame = Picture(w, h, th.background);

    // 1. Base.
    std::memcpy(frame.pixels.data(), base_.pixels.data(), frame.pixels.size());

    // 2. Falling notes, later ones over earlier ones.
    const double top_edge = l.keyboard_top;
    const Colour bg = th.background;
    // Keeps notes that ended no more than 0.05 s ago or start within fall_time, on keys in the
    // song's range and below 128, which is the size of keys_ and lit.
    for (const Note& n : song_.notes) {
        if (n.end < t - 0.05 || n.start > t + l.fall_time || n.key < song_.low || n.key > song_.high ||
            n.key >= 128) {
            continue;
        }
        // Time maps to height at speed_ pixels per second above the keyboard: with keyboard_top
        // 600, speed 100 and t = 10, a note from 10.5 to 11 spans 500..550. Sounding notes stop at
        // the keyboard top, and long notes start no higher than 40 above the entry line.
        const double top = num::max(top_edge - (n.end - t) * speed_, l.entry_line - kAboveEntry);
        const double bottom = num::min(top_edge - (n.start - t) * speed_, top_edge);
        // Notes that have ended give top below bottom's cap and are dropped: ending 0.05 s ago
        // gives top 605 and bottom 600. The negation drops NaN as well.
        if (!(top < bottom)) continue;
        Colour c;
        if (look_.note) {
            c = *look_.note;
        } else {
            const Colour base = !song_.hands ? th.other
                                : n.channel == 10 ? th.channel10
                                : n.channel == 11 ? th.channel11
                                                  : th.other;
            // Velocity scales from softest at 0 to 1 at 127, and shade moves the colour that far
            // from the background towards the base. With softest 0.4 and velocity 64, m ≈ 0.702,
            // so a channel of 200 over a background of 20 becomes 146.
            const double m = n.velocity * (1.0 - th.softest) / 127.0 + th.softest;
            auto shade = [m](std::uint8_t ch, std::uint8_t b) {
                return static_cast<std::uint8_t>(std::clamp(nearest((ch - b) * m + b), 0, 255));
            };
            c = {shade(base.r, bg.r), shade(base.g, bg.g), shade(base.b, bg.b)};
        }
        const Key& k = keys_[n.key];
        // Notes are inset 2 pixels on each side of their key; rounded caps the radius for thin
        // notes.
        frame.rounded(k.x + 2.0, top, k.x + k.width - 2.0, bottom, kNoteRadius, c);
    }

    // 3. Lit keys: a later note on the same key wins.
    std::array<std::optional<Colour>, 128> lit{};
    // Every note sounding at t overwrites the key's colour, so the last one in song order wins.
    // The velocity shading is not used here.
    for (const Note& n : song_.notes) {
        if (!(n.start <= t && t < n.end) || n.key >= 128) continue;
        if (look_.note) {
            lit[n.key] = *look_.note;
        } else {
            lit[n.key] = !song_.hands ? th.other
                         : n.channel == 10 ? th.channel10
                         : n.channel == 11 ? th.channel11
                                           : th.other;
        }
    }

    // 4-7. Keyboard: bed, edge lines, white keys, then black keys over them.
    const int kt = nearest(l.keyboard_top);
    // kt and kb are the first and last rows of the keyboard, both included.
    const int kb = nearest(static_cast<double>(l.keyboard_top) + l.keyboard_height);
    frame.fill(0, std::max(kt, 0), w - 1, std::min(kb, h - 1), th.bed);
    // A 4-row edge line above the keyboard and a 3-row one below it; fill clips these rows if they
    // fall outside the picture.
    frame.fill(0, std::max(kt - 4, 0), w - 1, std::min(kt - 1, h - 1), th.edge);
    frame.fill(0, kb + 1, w - 1, std::min(kb + 3, h - 1), th.edge);
    for (int key = song_.low; key <= song_.high && key < 128; ++key) {
        if (black_key(key)) continue;
        const Key& k = keys_[key];
        // Columns from nearest(x) + 1 to nearest(x + width) - 2, so gaps between white keys show
        // the bed.
        frame.fill(std::max(nearest(k.x) + 1, 0), std::max(kt, 0), std::min(nearest(k.x + k.width) - 2, w - 1),
                   std::min(kb, h - 1), lit[key].value_or(th.white));
    }
    // Black keys cover the top 62 percent of the keyboard and are drawn after the white keys, so
    // they lie over them.
    const int black_bottom = std::min(kt + nearest(l.keyboard_height * 0.62), h - 1);
    for (int key = song_.low; key <= song_.high && key < 128; ++key) {
        if (!black_key(key)) continue;
        const Key& k = keys_[key];
        frame.fill(std::max(nearest(k.x), 0), std::max(kt, 0), std::min(nearest(k.x + k.width), w - 1), black_bottom,
                   lit[key].value_or(th.black));
    }

    // 8. Title band over the notes.
    copy_rows(frame, title_, 0);

    // 9. Fade from the background into the picture below the title band.
    const int fade = l.fade_end - l.title_band;
    for (int y = l.title_band; y < l.fade_end; ++y) {
        // Alpha falls from 255 at title_band to about 255 / fade at the last row: with fade 20,
        // that row gets 13. When fade_end is not above title_band the loop does not run, so fade
        // is never 0 here.
        const int a = nearest(static_cast<double>(l.fade_end - y) * 255.0 / fade);
        frame.blend_row(y, bg, static_cast<unsigned>(std::clamp(a, 0, 255)));
    }

    // 10. Progress bar.
    if (look_.bar) {
        frame.rounded(l.margin, l.bar_top, w - l.margin, l.bar_bottom, kBarRadius, th.track);
        // The lower bound on the length keeps a zero-length song from dividing by zero; p is
        // clamped to 0..1.
        const double p = num::clamp(t / num::max(song_.length, 0.000000001), 0.0, 1.0);
        if (p > 0.0) {
            // The filled part grows from the left margin in proportion to p; at p = 0 it is not
            // drawn.
            frame.rounded(l.margin, l.bar_top, l.margin + (w - 2.0 * l.margin) * p, l.bar_bottom, kBarRadius, th.fill);
        }
    }

    // 11. Bottom band.
    copy_rows(frame, bottom_, l.bottom_top);
}

}  // namespace corvalune::video
