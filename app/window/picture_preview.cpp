/*
 * Builds and draws the make-video dialog's picture preview. build_thumb opens the picture, works
 * out the size at which it covers the backdrop window, and decodes two copies: a sample of that
 * cover scaled by k and a small copy for display. crop_of, crop_window and eyedrop then read only
 * the Thumb's fields. hand::thumb keeps one Thumb in the VideoBox and rebuilds it only when path,
 * shape or theme change; copy_ui does nothing until a Thumb exists, makes its texture on first
 * use, shades what lies outside the crop window and writes an eyedropped colour into the box's
 * choices. position_row draws the slider row that edits the crop position.
 */
#include "app/window/picture_preview.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/video/backdrop.hpp"
#include "app/video/decode.hpp"
#include "app/video/hand.hpp"
#include "app/video/resample.hpp"
#include "app/window/gui.hpp"
#include "app/window/layout.hpp"
#include "app/window/widgets.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::video {
namespace {

// The backdrop window of each shape: the frame's width and the rows between
// the title band and the keyboard.
constexpr std::uint32_t kTallWindowW = 1080;
constexpr std::uint32_t kTallWindowH = 1188;
constexpr std::uint32_t kWideWindowW = 1920;
constexpr std::uint32_t kWideWindowH = 560;

// Rounds v through num::round_saturate and lifts a zero to 1, so a very small k still leaves a
// sample at least one pixel wide and high.
std::uint32_t at_least_one(double v) {
    return std::max(num::round_saturate<std::uint32_t>(v), 1u);
}

}  // namespace

Result<Thumb> build_thumb(const std::filesystem::path& picture, bool landscape, ThemeName theme) {
    Result<backdrop::Opened> opened = backdrop::open(picture);
    if (!opened) return Error{opened.error()};
    const decode::Header& header = opened->header;
    // When the transform's lowest bit is set, the stored width and height are swapped against the
    // shown ones (see stored_w and stored_h below).
    const bool quarter = (header.transform & 1) != 0;

    Thumb t;
    t.path = picture;
    t.landscape = landscape;
    t.theme = theme;
    t.window_w = landscape ? kWideWindowW : kTallWindowW;
    t.window_h = landscape ? kWideWindowH : kTallWindowH;
    const double w0 = backdrop::shown_width(header);
    const double h0 = backdrop::shown_height(header);
    // The larger of the two ratios makes both sides reach the window, and one of them overflows
    // it. Example: a 4000 x 3000 picture in the tall window gives 1080/4000 = 0.27 and 1188/3000 =
    // 0.396, so s = 0.396 and the cover is 1584 x 1188, cropped horizontally.
    const double s = std::max(t.window_w / w0, t.window_h / h0);
    // Taking the max with the window side stops rounding from leaving the cover a pixel short, so
    // covered minus window is never negative in crop_window.
    t.covered_w = std::max(num::round_saturate<std::uint32_t>(w0 * s), t.window_w);
    t.covered_h = std::max(num::round_saturate<std::uint32_t>(h0 * s), t.window_h);
    const double covered = static_cast<double>(t.covered_w) * static_cast<double>(t.covered_h);
    // k shrinks both sides by one factor so their product stays near kMostSamples. Example: a 6000
    // x 4000 cover (24,000,000) gives k = sqrt(0.5) ≈ 0.707 and a sample of about 4243 x 2828.
    t.k = covered <= kMostSamples ? 1.0 : std::sqrt(kMostSamples / covered);
    t.sample_w = at_least_one(t.covered_w * t.k);
    t.sample_h = at_least_one(t.covered_h * t.k);

    // Scaled as stored, then turned upright.
    const std::uint32_t stored_w = quarter ? t.sample_h : t.sample_w;
    const std::uint32_t stored_h = quarter ? t.sample_w : t.sample_h;
    decode::Rgba pixels;
    // Any decoder fault becomes the picture's unreadable sentence, not the decoder's own.
    if (decode::pixels(opened->bytes, opened->format, stored_w, stored_h, pixels) != decode::Fault::none) {
        return Error{backdrop::unreadable(picture)};
    }
    // The encoded bytes are cleared once decoded, and the decoded pixels once resampled, so each
    // large buffer is released before the next step builds another.
    opened->bytes = {};
    // Colours are premultiplied by alpha before resampling, so fully transparent pixels add no
    // colour to their neighbours when averaged.
    premultiply(pixels.pixels);
    const std::vector<std::uint8_t> scaled =
        resample(pixels.pixels, pixels.width, pixels.height, stored_w, stored_h, {0, 0, stored_w, stored_h});
    pixels = {};
    // The sample is flattened onto the theme's background, 3 bytes per pixel as eyedrop reads it.
    // This is why the theme is part of the key hand::thumb checks.
    t.sample = flatten(turn(scaled, stored_w, stored_h, header.transform), theme_of(theme).background);

    // A failure of the small copy fails the whole thumb, even though the sample is already built.
    Result<Picture> small = hand::small_picture(picture);
    if (!small) return Error{small.error()};
    t.w = small->width;
    t.h = small->height;
    t.preview = std::move(small->pixels);
    return t;
}

Crop crop_of(const Thumb& t) {
    // Horizontal is tested first. Because the cover scale leaves one side equal to its window
    // side, normally only one of these two tests holds.
    if (t.covered_w > t.window_w) return Crop::horizontal;
    if (t.covered_h > t.window_h) return Crop::vertical;
    return Crop::none;
}

std::optional<Fractions> crop_window(const Thumb& t, std::int64_t position) {
    if (crop_of(t) == Crop::none) return std::nullopt;
    // The position is clamped to 0..1000 and scaled to 0..1, and the offset is the rounded
    // overflow times that share. Example: cover 1584 x 1188 in 1080 x 1188 at 500 gives ox =
    // round(504 × 0.5) = 252, so x runs from 252/1584 ≈ 0.159 to 1332/1584 ≈ 0.841 while y stays 0
    // to 1.
    const double p = static_cast<double>(std::clamp<std::int64_t>(position, 0, 1000)) / 1000.0;
    const double ox = std::round((static_cast<double>(t.covered_w) - t.window_w) * p);
    const double oy = std::round((static_cast<double>(t.covered_h) - t.window_h) * p);
    const double a = t.covered_w;
    const double b = t.covered_h;
    return Fractions{ox / a, oy / b, (ox + t.window_w) / a, (oy + t.window_h) / b};
}

Colour eyedrop(const Thumb& t, double u, double v) {
    // Maps a fraction to a covered pixel index: floored, then clamped to 0..covered−1. A NaN
    // becomes 0, and a drag past the image edge lands on the edge pixel.
    const auto pick = [](double covered, double f) {
        const double at = std::floor(covered * f);
        return static_cast<std::int64_t>(std::clamp(std::isnan(at) ? 0.0 : at, 0.0, covered - 1.0));
    };
    const std::int64_t x = pick(t.covered_w, u);
    const std::int64_t y = pick(t.covered_h, v);
    // Side of the averaging square in sample pixels: 5 covered pixels scaled by k, never below 1.
    // With k = 1 it is 5; with k ≈ 0.707 it is round(3.54) = 4.
    const auto r = static_cast<std::int64_t>(std::max(std::round(5.0 * t.k), 1.0));
    // Maps the centre of the covered pixel into the sample grid.
    const auto cx = static_cast<std::int64_t>((static_cast<double>(x) + 0.5) * t.k);
    const auto cy = static_cast<std::int64_t>((static_cast<double>(y) + 0.5) * t.k);
    const auto w = static_cast<std::int64_t>(t.sample_w);
    const auto h = static_cast<std::int64_t>(t.sample_h);
    // The square is shifted back inside rather than shrunk at the edges. Example: w = 100, r = 5,
    // cx = 99 gives x0 = min(97, 95) = 95 and x1 = 100. Only a sample narrower than r is cut to w.
    const std::int64_t x0 = std::min(std::max<std::int64_t>(cx - r / 2, 0), std::max<std::int64_t>(w - r, 0));
    const std::int64_t y0 = std::min(std::max<std::int64_t>(cy - r / 2, 0), std::max<std::int64_t>(h - r, 0));
    const std::int64_t x1 = std::min(x0 + r, w);
    const std::int64_t y1 = std::min(y0 + r, h);
    std::uint64_t sum[3] = {0, 0, 0};
    for (std::int64_t yy = y0; yy < y1; ++yy) {
        const std::uint8_t* row = t.sample.data() + static_cast<std::size_t>(yy * w * 3);
        for (std::int64_t xx = x0; xx < x1; ++xx) {
            for (int c = 0; c < 3; ++c) sum[c] += row[xx * 3 + c];
        }
    }
    const auto n = static_cast<std::uint64_t>((x1 - x0) * (y1 - y0));
    // Guards a zero-sized sample; the default Colour is returned rather than dividing by zero.
    if (n == 0) return {};
    // Adding n/2 before dividing rounds to the nearest value: with n = 5, a sum of 12 gives 2 and
    // a sum of 13 gives 3.
    const auto mean = [&](int c) { return static_cast<std::uint8_t>((sum[c] + n / 2) / n); };
    return {mean(0), mean(1), mean(2)};
}

namespace hand {

const Thumb* thumb(VideoBox& box) {
    if (!box.choices.picture) return nullptr;
    const std::filesystem::path& picture = *box.choices.picture;
    // The cached Thumb is reused only when picture, shape and theme all match; any change rebuilds
    // it, including the sample.
    if (box.thumb && box.thumb->path == picture && box.thumb->landscape == box.choices.landscape &&
        box.thumb->theme == box.choices.theme) {
        return &*box.thumb;
    }
    Result<Thumb> built = build_thumb(picture, box.choices.landscape, box.choices.theme);
    if (!built) {
        box.problem = built.error();
        // Clearing the picture after a failure stops the next frames from retrying the same
        // failing build, because the function returns early when there is no picture.
        box.choices.picture.reset();
        box.thumb.reset();
        return nullptr;
    }
    box.thumb = std::move(built).value();
    return &*box.thumb;
}

void copy_ui(VideoBox& box, bool eyedropper) {
    if (!box.thumb) return;
    Thumb& t = *box.thumb;
    // The texture is made once for each Thumb, since a rebuilt Thumb starts without one. The
    // 3-byte preview pixels are widened to RGBA with an opaque alpha.
    if (!t.texture) {
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(t.w) * t.h * 4);
        for (std::size_t i = 0, n = static_cast<std::size_t>(t.w) * t.h; i < n; ++i) {
            std::copy_n(&t.preview[i * 3], 3, &rgba[i * 4]);
            rgba[i * 4 + 3] = 255;
        }
        const gui::Textures& textures = gui::extras(ImGui::GetCurrentContext()).textures;
        auto texture = std::make_shared<Texture>();
        texture->id = textures.make(t.w, t.h, rgba, "video-picture");
        texture->release = textures.release;
        t.texture = std::move(texture);
    }

    const ImVec2 size(static_cast<float>(t.w), static_cast<float>(t.h));
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + size.x, min.y + size.y);
    ImGui::Image(t.texture->id, size);
    bool picked = false;
    if (eyedropper) {
        // The image itself senses clicks and drags through a button laid over it.
        ImGui::SetCursorScreenPos(min);
        const bool clicked = ImGui::InvisibleButton("##eyedropper", size);
        gui::placed_at("eyedropper", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        // The toolkit has no crosshair pointer: the hand stands in for it.
        if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        // Holding the button counts as well as clicking it, so dragging keeps sampling the colour
        // under the pointer on every frame.
        picked = clicked || ImGui::IsItemActive();
    }

    // The part the video shows, framed; the rest darkened.
    if (const std::optional<Fractions> f = crop_window(t, box.position())) {
        ImDrawList* draw = ImGui::GetWindowDrawList();
        draw->PushClipRect(min, max, true);
        const ImVec2 a(min.x + static_cast<float>(f->x0) * size.x, min.y + static_cast<float>(f->y0) * size.y);
        const ImVec2 b(min.x + static_cast<float>(f->x1) * size.x, min.y + static_cast<float>(f->y1) * size.y);
        const ImU32 shade = IM_COL32(0, 0, 0, 128);
        draw->AddRectFilled(min, ImVec2(a.x, max.y), shade);
        draw->AddRectFilled(ImVec2(b.x, min.y), max, shade);
        draw->AddRectFilled(ImVec2(a.x, min.y), ImVec2(b.x, a.y), shade);
        draw->AddRectFilled(ImVec2(a.x, b.y), ImVec2(b.x, max.y), shade);
        draw->AddRect(ImVec2(a.x + 0.5f, a.y + 0.5f), ImVec2(b.x - 0.5f, b.y - 0.5f), IM_COL32_WHITE, 0.0f, 0, 1.0f);
        draw->PopClipRect();
    }

    const ImVec2 pointer = ImGui::GetIO().MousePos;
    if (picked && ImGui::IsMousePosValid(&pointer)) {
        // Pointer position as fractions of the image. The 0.001 floor avoids dividing by zero for
        // an empty image.
        const double u = (pointer.x - min.x) / std::max(size.x, 0.001f);
        const double v = (pointer.y - min.y) / std::max(size.y, 0.001f);
        const NoteColour taken{Way::Eyedropper, eyedrop(t, u, v)};
        // The choice is stored, and keep_for_picture called, only when the colour changes, so a
        // drag over one colour does not repeat it on every frame.
        if (box.choices.note != taken) {
            box.choices.note = taken;
            box.choices.keep_for_picture();
        }
    }
}

std::int64_t position_row(const char* low, const char* high, std::int64_t position, Crop direction,
                          const gui::FrameKeys& keys) {
    // With no crop, the slider is disabled, its keys are ignored and the Center button is hidden.
    const bool none = direction == Crop::none;
    ImGui::AlignTextToFramePadding();
    gui::label(low, gui::Family::proportional, 12.5f, gui::colour::muted);
    ImGui::SameLine();
    ImGui::BeginDisabled(none);
    ImGui::SetNextItemWidth(300.0f);
    const std::int64_t lowest = 0;
    const std::int64_t highest = 1000;
    // The slider shows a clamped value, but the answer keeps the incoming position unless the
    // slider actually moved.
    std::int64_t edited = std::clamp<std::int64_t>(position, lowest, highest);
    const bool slid = ImGui::SliderScalar("##crop position", ImGuiDataType_S64, &edited, &lowest, &highest, "%lld",
                                          ImGuiSliderFlags_AlwaysClamp);
    gui::placed_at("crop position", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    std::int64_t result = slid ? edited : position;
    if (!none && ImGui::IsItemFocused()) {
        int steps = 0;
        bool home = false;
        bool end = false;
        for (const gui::KeyEvent& e : keys.events) {
            if (!e.down) continue;
            if (e.key == gui::Key::right || e.key == gui::Key::down) ++steps;
            if (e.key == gui::Key::left || e.key == gui::Key::up) --steps;
            home = home || e.key == gui::Key::home;
            end = end || e.key == gui::Key::end;
        }
        // Each arrow press seen in this frame moves the position 50; Home and End override any
        // steps. The result can leave 0..1000 (980 plus one step is 1030), which the caller
        // clamps.
        result += 50 * steps;
        if (home) result = 0;
        if (end) result = 1000;
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    gui::label(high, gui::Family::proportional, 12.5f, gui::colour::muted);
    if (!none) {
        ImGui::SameLine();
        // Center is checked last, so it wins over the slider and the keys in the same frame.
        if (gui::act("Center", gui::colour::button).clicked) result = 500;
    }
    ImGui::PushTextWrapPos(0.0f);
    gui::hint(none ? "The whole picture is shown." : "Choose which part of the picture the video shows.");
    ImGui::PopTextWrapPos();
    return result;
}

}  // namespace hand

}  // namespace corvalune::video
