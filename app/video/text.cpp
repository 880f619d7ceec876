/*
 * Measures, fits and draws text into RGB pixel buffers with FreeType, using two built-in weights
 * plus an optional fallback file. Faces owns the FreeType library, four face slots and the
 * fallback file's bytes; Fonts keeps it behind a pointer so that moving a Fonts moves only that
 * pointer. face picks a slot and glyph per character, advances turns unscaled advances into whole
 * pixels, width and fit sum those, and draw walks the same advances while rendering each glyph and
 * blending its coverage into the canvas.
 */
#include "app/video/text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <cmath>
#include <fstream>
#include <iterator>

#include "app/video/embedded.hpp"
#include "app/video/utf8.hpp"
#include "engine/util/fatal.hpp"

namespace corvalune::video {

namespace {

// Appended by fit to a text cut short, as the code point that utf8::encode turns into UTF-8.
constexpr char32_t kEllipsis = U'\u2026';

// Unicode's White_Space property.
bool white_space(char32_t c) {
    // Such characters stay with the weight's own face in face, are trimmed before the ellipsis in
    // fit and are never rendered in draw.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// std::round sends halves away from zero: 10.5 gives 11 and -10.5 gives -11.
double round_half_away(double v) { return std::round(v); }

}  // namespace

// Slots 0 and 1 are the built-in regular and bold faces; slots 2 and 3 are their fallbacks, left
// null when there is no fallback.
struct Fonts::Faces {
    FT_Library library = nullptr;
    FT_Face face[4] = {nullptr, nullptr, nullptr, nullptr};
    // FreeType memory faces read from this buffer rather than copying it, so it must outlive slots
    // 2 and 3 and stay unchanged once they exist.
    std::vector<FT_Byte> fallback_bytes;

    // The faces are released before the library that made them; fallback_bytes is destroyed after
    // this body runs, so after the faces that use it.
    ~Faces() {
        for (FT_Face f : face) {
            if (f != nullptr) FT_Done_Face(f);
        }
        if (library != nullptr) FT_Done_FreeType(library);
    }

    // Embedded bytes back the face for its whole life; a face that fails to parse is fatal.
    FT_Face built_in(Embedded which) {
        const std::span<const std::uint8_t> bytes = embedded(which);
        FT_Face f = nullptr;
        if (FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &f) != 0) {
            fatal("Manrope is built in");
        }
        return f;
    }

    // An unopenable, unreadable or empty file returns early, leaving slots 2 and 3 null.
    void load_fallback(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return;
        fallback_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail()) return;
        if (fallback_bytes.empty()) return;
        // Two handles on one file, so that each weight keeps its own size.
        for (int i = 2; i < 4; ++i) {
            if (FT_New_Memory_Face(library, fallback_bytes.data(), static_cast<FT_Long>(fallback_bytes.size()), 0,
                                   &face[i]) != 0) {
                // A handle that fails to parse stays null, so that weight has no fallback.
                face[i] = nullptr;
            }
        }
    }

    // A face reporting 0 units per em is scaled as if it had 1000, which avoids dividing by zero.
    static double units_per_em(FT_Face f) { return f->units_per_EM != 0 ? f->units_per_EM : 1000.0; }
};

Fonts::Fonts() : Fonts(std::filesystem::path(kFallbackFont)) {}

Fonts::Fonts(const std::optional<std::filesystem::path>& fallback) : faces_(std::make_unique<Faces>()) {
    if (FT_Init_FreeType(&faces_->library) != 0) fatal("Manrope is built in");
    faces_->face[0] = faces_->built_in(Embedded::manrope_semibold);
    faces_->face[1] = faces_->built_in(Embedded::manrope_extrabold);
    if (fallback) faces_->load_fallback(*fallback);
}

Fonts::~Fonts() = default;
Fonts::Fonts(Fonts&&) noexcept = default;
Fonts& Fonts::operator=(Fonts&&) noexcept = default;

// Only slot 2, the regular weight's fallback, is checked.
bool Fonts::has_fallback() const { return faces_->face[2] != nullptr; }

// Any weight other than kBold counts as regular. Example: U+0531 missing from the own face gives
// the fallback slot if that face has it, otherwise the own slot with glyph 0.
Fonts::Choice Fonts::face(std::uint8_t weight, char32_t c) const {
    const int own = weight == kBold ? 1 : 0;
    const unsigned glyph = FT_Get_Char_Index(faces_->face[own], c);
    if (glyph != 0 || white_space(c)) return {own, glyph};
    if (FT_Face fb = faces_->face[own + 2]) {
        if (const unsigned g = FT_Get_Char_Index(fb, c); g != 0) return {own + 2, g};
    }
    return {own, 0};
}

std::vector<std::pair<char32_t, float>> Fonts::advances(std::string_view text, std::uint8_t weight,
                                                        double size) const {
    std::vector<std::pair<char32_t, float>> out;
    for (char32_t c : utf8::decode(text)) {
        const Choice ch = face(weight, c);
        FT_Face f = faces_->face[ch.face];
        FT_Fixed units = 0;
        // A failed lookup counts as an advance of zero.
        if (FT_Get_Advance(f, ch.glyph, FT_LOAD_NO_SCALE, &units) != 0) units = 0;
        // Example: 600 font units at size 20 in a 1000-unit em gives 12 pixels.
        const double advance = round_half_away(static_cast<double>(units) * size / Faces::units_per_em(f));
        out.emplace_back(c, static_cast<float>(advance));
    }
    return out;
}

double Fonts::width(std::string_view text, std::uint8_t weight, double size) const {
    double sum = 0.0;
    for (const auto& [c, advance] : advances(text, weight, size)) sum += advance;
    return sum;
}

Fonts::Fitted Fonts::fit(std::string_view text, std::uint8_t weight, double largest, double smallest,
                         double width_limit) const {
    // Example: from 84 down to 56, the sizes 84, 82, … are tried until the text fits or the size
    // reaches 56.
    double size = largest;
    while (size > smallest && width(text, weight, size) > width_limit) size -= 2.0;
    const std::vector<std::pair<char32_t, float>> adv = advances(text, weight, size);
    double total = 0.0;
    for (const auto& a : adv) total += a.second;
    // An empty text sums to 0 and returns at the largest size whenever the limit is not negative.
    if (total <= width_limit) return {std::string(text), size};

    // The longest start that fits with the ellipsis after it. A text's width
    // is the sum of its characters' advances, so the starts are summed once.
    const std::string ellipsis = utf8::encode(std::u32string(1, kEllipsis));
    const double tail = this->width(ellipsis, weight, size);
    // start[i] is the width of the first i characters, so each candidate cut costs one lookup.
    std::vector<double> start(adv.size() + 1, 0.0);
    for (std::size_t i = 0; i < adv.size(); ++i) start[i + 1] = start[i] + adv[i].second;
    std::size_t keep = 0;
    // Tries the longest start first; if none fits, keep stays 0 and the result is the ellipsis
    // alone.
    for (std::size_t i = adv.size(); i >= 1; --i) {
        if (start[i] + tail <= width_limit) {
            keep = i;
            break;
        }
    }
    // Cuts fall between decoded code points, never inside their UTF-8 bytes.
    std::u32string kept;
    for (std::size_t i = 0; i < keep; ++i) kept.push_back(adv[i].first);
    while (!kept.empty() && white_space(kept.back())) kept.pop_back();
    kept.push_back(kEllipsis);
    return {utf8::encode(kept), size};
}

void Fonts::draw(std::span<std::uint8_t> canvas, int canvas_width, std::string_view text, std::uint8_t weight,
                 double size, double x, double y, bool centred, Colour colour) {
    if (canvas_width <= 0) return;
    const std::vector<std::pair<char32_t, float>> adv = advances(text, weight, size);
    double total = 0.0;
    for (const auto& a : adv) total += a.second;
    // The row count is taken from the buffer's size; a partial last row is ignored.
    const long long rows = static_cast<long long>(canvas.size() / 3 / static_cast<std::size_t>(canvas_width));
    const long long baseline = std::llround(y);
    long long pen = std::llround(centred ? x - total / 2.0 : x);
    const double target[3] = {static_cast<double>(colour.r), static_cast<double>(colour.g),
                              static_cast<double>(colour.b)};
    // FreeType sizes are in 26.6 fixed point, so size 44 becomes 2816; at 72 dpi a point is a
    // pixel.
    const FT_F26Dot6 char_size = static_cast<FT_F26Dot6>(std::llround(size * 64.0));
    for (const auto& [c, advance] : adv) {
        const Choice ch = face(weight, c);
        FT_Face f = faces_->face[ch.face];
        // White space only moves the pen, also where the face has no glyph
        // for it and would draw its missing-glyph box.
        if (!white_space(c) && char_size > 0 && FT_Set_Char_Size(f, 0, char_size, 72, 72) == 0 &&
            FT_Load_Glyph(f, ch.glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
            f->glyph->format == FT_GLYPH_FORMAT_OUTLINE && f->glyph->outline.n_contours > 0 &&
            FT_Render_Glyph(f->glyph, FT_RENDER_MODE_NORMAL) == 0) {
            const FT_Bitmap& bm = f->glyph->bitmap;
            const long long left = pen + f->glyph->bitmap_left;
            const long long top = baseline - f->glyph->bitmap_top;
            for (unsigned j = 0; j < bm.rows; ++j) {
                const long long py = top + j;
                if (py < 0 || py >= rows) continue;
                const unsigned char* src = bm.buffer + static_cast<std::ptrdiff_t>(j) * bm.pitch;
                for (unsigned i = 0; i < bm.width; ++i) {
                    const long long px = left + i;
                    if (px < 0 || px >= canvas_width || src[i] == 0) continue;
                    const double cover = src[i] / 255.0;
                    std::uint8_t* p = canvas.data() + (static_cast<std::size_t>(py) * canvas_width + px) * 3;
                    for (int k = 0; k < 3; ++k) {
                        // Moves each channel toward the colour by the coverage. Example: 15 toward
                        // 233 at half coverage gives 124.
                        const double v = std::round(p[k] + (target[k] - p[k]) * cover);
                        p[k] = static_cast<std::uint8_t>(v < 0.0 ? 0.0 : (v > 255.0 ? 255.0 : v));
                    }
                }
            }
        }
        // The pen steps by the same rounded advances that width sums, so the ink spans the
        // measured width.
        pen += static_cast<long long>(advance);
    }
}

}  // namespace corvalune::video
