#pragma once
// The frame painter: prepares once per video every layer that does not move
// (the base layer with the backdrop or octave guides, the title band, the
// bottom band and the end card, the keyboard geometry), so that a frame costs
// a few bulk copies plus the notes and the keyboard.
#include <array>
#include <memory>
#include <string_view>

#include "app/video/embedded.hpp"
#include "app/video/look.hpp"
#include "app/video/picture.hpp"
#include "app/video/song.hpp"
#include "app/video/text.hpp"
#include "engine/util/result.hpp"

namespace corvalune::video {

namespace draw {

struct Icon {
    std::string_view name;
    int size;
    Embedded png;  // square RGBA, 8 bits per channel
};

// The application icons of the composing application and of the player, at
// the end card's two sizes.
inline constexpr Icon ICONS[4] = {
    {"ostrevik", 150, Embedded::icon_ostrevik_150},
    {"ostrevik", 130, Embedded::icon_ostrevik_130},
    {"corvalune", 150, Embedded::icon_corvalune_150},
    {"corvalune", 130, Embedded::icon_corvalune_130},
};

}  // namespace draw

class Painter {
public:
    // Left edge and width of a key in pixels; zero for keys off the keyboard.
    struct Key {
        double x = 0.0;
        double width = 0.0;
    };

    // Prepares the layers. Fails only when the backdrop picture can't be
    // used, with its refusal text.
    static Result<Painter> make(Song song, Look look);
    // The same with fonts of the caller's choosing (its fallback face).
    static Result<Painter> make(Song song, Look look, Fonts fonts);

    // Paints the frame for time t, in seconds from the song's start. Every
    // pixel is written; a frame of another size is made the shape's size.
    void scene(double t, Picture& frame) const;

    const Song& song() const { return song_; }
    const Look& look() const { return look_; }
    const ShapeLayout& layout() const { return *layout_; }
    const Theme& theme() const { return *theme_; }
    const Picture& base() const { return base_; }
    const Picture& title_band() const { return title_; }
    const Picture& bottom_band() const { return bottom_; }
    const Picture& card() const { return card_; }
    const std::array<Key, 128>& keys() const { return keys_; }
    // Pixels per second of the falling notes.
    double speed() const { return speed_; }

private:
    Painter(Song song, Look look, Fonts fonts);

    Song song_;
    Look look_;
    const ShapeLayout* layout_;
    const Theme* theme_;
    Fonts fonts_;
    Picture base_;
    Picture title_;
    Picture bottom_;
    Picture card_;
    std::array<Key, 128> keys_{};
    double speed_ = 0.0;
};

// True for the black keys: key mod 12 is 1, 3, 6, 8 or 10.
constexpr bool black_key(int key) {
    const int k = key % 12;
    return k == 1 || k == 3 || k == 6 || k == 8 || k == 10;
}

}  // namespace corvalune::video
