#pragma once
// The video's texts, drawn by the program itself into RGB pictures with two
// weights of Manrope built into it (SemiBold for regular text, ExtraBold for
// bold) and DejaVu Sans Bold as the fallback for characters Manrope lacks.
// FreeType parses the faces and turns outlines into coverage; positions and
// advances follow the fonts' own units, without hinting, so a text measures
// the same at every size and place.
//
// Not safe to share between threads: one Fonts per thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/video/picture.hpp"

namespace corvalune::video {

// The fallback face used for both weights when nothing else is named.
inline constexpr const char* kFallbackFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

class Fonts {
public:
    // Weights: 0 regular, 1 bold. Sizes are in pixels per em.
    static constexpr std::uint8_t kRegular = 0;
    static constexpr std::uint8_t kBold = 1;

    // The built-in faces and the system's fallback face.
    Fonts();
    // The built-in faces and the given fallback face for both weights; none,
    // or a file that is missing or does not parse, leaves the fallback absent.
    explicit Fonts(const std::optional<std::filesystem::path>& fallback);
    ~Fonts();
    Fonts(Fonts&&) noexcept;
    Fonts& operator=(Fonts&&) noexcept;

    // The face that draws a character: 0 regular, 1 bold, 2 and 3 their
    // fallbacks; and the glyph in it (0: the face's missing-glyph shape).
    struct Choice {
        int face = 0;
        unsigned glyph = 0;
    };
    Choice face(std::uint8_t weight, char32_t c) const;
    bool has_fallback() const;

    // One (character, advance in whole pixels) pair per character of the
    // UTF-8 text.
    std::vector<std::pair<char32_t, float>> advances(std::string_view text, std::uint8_t weight, double size) const;
    // The sum of the advances.
    double width(std::string_view text, std::uint8_t weight, double size) const;

    struct Fitted {
        std::string text;
        double size = 0.0;
    };
    // Steps the size down by 2 from largest while the text is wider than
    // width and the size is above smallest; a text still too wide is cut and
    // ends in "…" with no white space before it.
    Fitted fit(std::string_view text, std::uint8_t weight, double largest, double smallest, double width) const;

    // Draws the text on a canvas of RGB pixels canvas_width wide, with x its
    // left end (or its centre when centred) and y its baseline. Pixels past
    // the canvas are clipped.
    void draw(std::span<std::uint8_t> canvas, int canvas_width, std::string_view text, std::uint8_t weight,
              double size, double x, double y, bool centred, Colour colour);

private:
    struct Faces;
    std::unique_ptr<Faces> faces_;
};

}  // namespace corvalune::video
