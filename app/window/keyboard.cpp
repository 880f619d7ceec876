/*
 * Lays out an 88-key keyboard, from key 21 to key 108, and three pedal bars, turns the mouse into
 * note and pedal events, and draws both each frame. The functions in the keyboard namespace give
 * the geometry, hit tests, lit keys and pedal values. Lite::keys_and_pedals calls them, and
 * Lite::hold_key schedules notes on the player at the clock position plus its delay. Two pieces of
 * Lite state carry across frames: released_keys keeps a let-go key dark until its delayed note-off
 * reaches the display, and pedals_sent holds back repeated unforced pedal values.
 */
#include "app/window/keyboard.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "app/window/gui.hpp"
#include "app/window/lite.hpp"
#include "app/window/widgets.hpp"

namespace corvalune::live {

namespace keyboard {

bool black(int key) {
    // Adding 12 before the second modulo keeps the pitch class in 0..11 for negative keys too: -1
    // gives 11 (white), and 22 gives 10 (black).
    const int pc = ((key % 12) + 12) % 12;
    return pc == 1 || pc == 3 || pc == 6 || pc == 8 || pc == 10;
}

std::array<std::uint8_t, kWhites> whites() {
    std::array<std::uint8_t, kWhites> out{};
    std::size_t n = 0;
    // Over 21..108 this loop fills out in ascending order; with 88 keys, 52 are white and 36
    // black, matching the array sizes.
    for (int key = kLowest; key <= kHighest; ++key)
        if (!black(key)) out[n++] = static_cast<std::uint8_t>(key);
    return out;
}

std::array<std::uint8_t, kBlacks> blacks() {
    std::array<std::uint8_t, kBlacks> out{};
    std::size_t n = 0;
    for (int key = kLowest; key <= kHighest; ++key)
        if (black(key)) out[n++] = static_cast<std::uint8_t>(key);
    return out;
}

Layout layout(float area_left, float area_right, float top) {
    Layout l;
    // The width is capped at 28 points. The panel passes an area 1456 points wide at design size,
    // and 1456 / 52 is exactly 28.
    l.w = std::min((area_right - area_left) / kWhites, 28.0f);
    // The keyboard is centred in the area: with w = 28 it reaches 728 points either side of the
    // area's middle.
    l.left = (area_left + area_right) / 2.0f - kWhites * l.w / 2.0f;
    l.right = l.left + kWhites * l.w;
    l.top = top;
    // The height is always three key widths, so 84 points when w = 28.
    l.h = 84.0f * l.w / 28.0f;
    l.bottom = top + l.h;
    return l;
}

Span white_span(const Layout& l, int index) {
    // The right edge stops 1 point short of the next key, so the panel shows through as a dividing
    // line.
    return {l.left + index * l.w, l.top, l.left + (index + 1) * l.w - 1.0f, l.bottom};
}

namespace {

// The index of a white key in the white list (the key must be white).
int white_index(std::uint8_t key) {
    // Counts the white keys below key. Key 21 gives 0, and key 23 gives 1, because black key 22 is
    // skipped.
    int index = 0;
    for (int k = kLowest; k < key; ++k)
        if (!black(k)) ++index;
    return index;
}

std::uint8_t velocity_at(float y, float top, float height) {
    const float fraction = std::clamp((y - top) / height, 0.0f, 1.0f);
    // Maps the drop from the top onto 4..120: the top edge gives 4, halfway down gives 62, and the
    // bottom (or below it, after the clamp) gives 120.
    return static_cast<std::uint8_t>(std::lround(fraction * 116.0f + 4.0f));
}

}  // namespace

Span black_span(const Layout& l, std::uint8_t key) {
    // Key - 1 is always the white key just below a black key. The span starts 0.3 w before that
    // key's right boundary and is 0.6 w wide. For key 22 with w = 28, it runs from left + 19.6 to
    // left + 36.4.
    const float x = l.left + (white_index(static_cast<std::uint8_t>(key - 1)) + 1) * l.w - 0.3f * l.w;
    return {x, l.top, x + 0.6f * l.w, l.top + kBlackDepth * l.h};
}

std::optional<Hit> hit(const Layout& l, float x, float y) {
    // The keyboard's edges count as inside, so x == l.right reaches the clamp below.
    if (!(x >= l.left && x <= l.right && y >= l.top && y <= l.bottom)) return std::nullopt;
    // Black keys sit over the white ones and are tested first in the band they cover (0.62 h,
    // 52.08 points when h = 84). Their velocity is scaled to their own depth, so a black key's
    // bottom also gives 120.
    if (y <= l.top + kBlackDepth * l.h) {
        for (const std::uint8_t key : blacks()) {
            const Span s = black_span(l, key);
            if (x >= s.x0 && x <= s.x1) return Hit{key, velocity_at(y, l.top, kBlackDepth * l.h)};
        }
    }
    // The clamp turns x == l.right (index 52) into the last white key, 51. The 1-point gap between
    // keys counts as the key on its left.
    const int index = std::clamp(static_cast<int>(std::floor((x - l.left) / l.w)), 0, kWhites - 1);
    return Hit{whites()[static_cast<std::size_t>(index)], velocity_at(y, l.top, l.h)};
}

std::bitset<128> lit(const std::bitset<128>& held, std::span<const Released> released,
                     std::optional<std::uint8_t> mouse_key) {
    std::bitset<128> out = held;
    // A key still listed as released has its note-off scheduled after now. It is cleared even if
    // the player still shows it held, so the mouse release looks immediate. The & 127 keeps any
    // byte within the bitset.
    for (const auto& [key, time] : released) out.reset(key & 127);
    // Set after the resets, so the key under the mouse lights even before its delayed note-on is
    // heard.
    if (mouse_key) out.set(*mouse_key & 127);
    return out;
}

float shown(int row, std::uint8_t value) {
    // Sustain is drawn in proportion: 127 fills the bar, and 64 fills about half of it.
    if (row == 0) return value / 127.0f;
    return value >= 64 ? 1.0f : 0.0f;
}

std::uint8_t sustain_at(float x, float bar_left) {
    const float f = std::clamp((x - bar_left) / kPedalWidth, 0.0f, 1.0f);
    // The leftmost 5% (5.6 points of the 112-point bar) gives 0, so the pedal can be put fully up.
    // Past that the smallest value is 6, since 0.05 × 127 = 6.35.
    if (f < 0.05f) return 0;
    // lround rounds halves away from zero: halfway along the bar gives 63.5, which becomes 64.
    return static_cast<std::uint8_t>(std::lround(f * 127.0f));
}

std::uint8_t toggled(std::uint8_t value) {
    // The same 64 threshold that shown uses decides whether a pedal counts as down.
    return value >= 64 ? 0 : 127;
}

std::optional<PedalAsk> to_send(std::span<const std::optional<PedalAsk>, kPedals> asks,
                                const std::array<std::uint8_t, kPedals>& sent) {
    // Only the last row with an ask in the frame is kept; earlier asks in the same frame are
    // dropped.
    std::optional<PedalAsk> last;
    for (const std::optional<PedalAsk>& ask : asks)
        if (ask) last = ask;
    if (!last) return std::nullopt;
    // An unforced ask repeating the value last sent for its row is skipped, so a held drag sends
    // only changes.
    if (!last->forced && last->value == sent[static_cast<std::size_t>(last->row)]) return std::nullopt;
    return last;
}

}  // namespace keyboard

void Lite::hold_key(bool down, std::uint8_t key, std::uint8_t velocity) {
    // Notes are stamped at the clock position plus the scheduling delay, the same time that
    // released_keys records.
    const std::uint64_t t = player_->clock->position() + player_->delay;
    // The note-off for the key already held is sent before any note-on, so the mouse never holds
    // two keys.
    if (mouse_key) {
        player_->events.send(Timed{t, 0, stream::EventKind::note_off(*mouse_key)});
        released_keys.emplace_back(*mouse_key, t);
        mouse_key.reset();
    }
    if (!down) return;
    // A key pressed again is no longer counted as let go, so lit stops hiding it.
    std::erase_if(released_keys, [key](const keyboard::Released& r) { return r.first == key; });
    // Velocity is clamped to 1..127 because a note-on with velocity 0 would not sound.
    const auto v = static_cast<std::uint8_t>(std::clamp<int>(velocity, 1, 127));
    player_->events.send(Timed{t, 0, stream::EventKind::note_on(key, v)});
    mouse_key = key;
}

namespace {

constexpr const char* kPedalNames[keyboard::kPedals] = {"Sustain", "Sostenuto", "Soft"};

constexpr const char* kPedalHints[keyboard::kPedals] = {
    "Sustain pedal: how far it is down. Part-way down, a note you let go of rings for a shorter time. Click or drag "
    "along the bar to set it, and it stays; your keyboard's pedal moves it too.",
    "Sostenuto pedal: holds the notes whose keys were down as it went down, and no others. Click to put it down or "
    "let it up.",
    "Soft pedal: notes play quieter and darker while it is down. Click to put it down or let it up.",
};

// Any of the three mouse buttons presses a key or works a pedal bar.
constexpr ImGuiButtonFlags kAnyButton =
    ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight | ImGuiButtonFlags_MouseButtonMiddle;

// A text centred on a point.
void centred_text(ImDrawList& draw, ImVec2 centre, std::uint32_t colour, const std::string& text) {
    const ImVec2 size = ImGui::CalcTextSize(text.c_str());
    draw.AddText(ImVec2(centre.x - size.x * 0.5f, centre.y - size.y * 0.5f), gui::paint(colour), text.c_str());
}

}  // namespace

void Lite::keys_and_pedals(const Design& d) {
    ImDrawList& draw = *ImGui::GetWindowDrawList();
    const ImGuiIO& io = ImGui::GetIO();
    // The keyboard's area leaves 138 points on the right, where the pedal bars start 124 points
    // from the design's edge.
    const keyboard::Layout l = keyboard::layout(d.x0 + 12.0f, d.x1 - 138.0f, d.y0 + 180.0f);

    // Mouse playing: one area over the keyboard that follows a drag.
    ImGui::SetCursorScreenPos(ImVec2(l.left, l.top));
    // Kept at least 1 point in each direction so the button never has a zero size. While a button
    // stays active, a drag outside the keyboard keeps the current note.
    ImGui::InvisibleButton("##keyboard", ImVec2(std::max(l.right - l.left, 1.0f), std::max(l.h, 1.0f)), kAnyButton);
    if (ImGui::IsItemActive()) {
        if (ImGui::IsMousePosValid()) {
            // A new note is played only when the key under the pointer changes, so dragging across
            // keys plays each key once.
            if (const auto h = keyboard::hit(l, io.MousePos.x, io.MousePos.y); h && h->key != mouse_key) {
                hold_key(true, h->key, h->velocity);
            }
        }
    } else if (mouse_key) {
        // Once the button is no longer active, the key held with the mouse is let go.
        hold_key(false, 0, 0);
    }

    // Lit keys, as heard now.
    const std::uint64_t now = player_->clock->position();
    // A release whose note-off time has passed is dropped; from then on the player's held set
    // alone decides whether the key is lit.
    std::erase_if(released_keys, [now](const keyboard::Released& r) { return r.second <= now; });
    const std::bitset<128> lit = keyboard::lit(player_->keys->at(now).held, released_keys, mouse_key);

    const auto whites = keyboard::whites();
    {
        const gui::WithFont small(gui::Family::proportional, 10.0f);
        for (int i = 0; i < keyboard::kWhites; ++i) {
            const std::uint8_t key = whites[static_cast<std::size_t>(i)];
            const keyboard::Span s = keyboard::white_span(l, i);
            draw.AddRectFilled(ImVec2(s.x0, s.y0), ImVec2(s.x1, s.y1),
                               gui::paint(lit[key] ? gui::colour::lit : 0xE8E8E8), 2.0f, ImDrawFlags_RoundCornersBottom);
            // Only C keys get an octave number, key / 12 - 1: 24 gives 1, 60 gives 4, and 108
            // gives 8.
            if (key % 12 == 0) {
                centred_text(draw, ImVec2((s.x0 + s.x1) * 0.5f, s.y1 - 8.0f), 0x6E6E6E, std::to_string(key / 12 - 1));
            }
        }
    }
    // Black keys are drawn after all white keys so that they cover them.
    for (const std::uint8_t key : keyboard::blacks()) {
        const keyboard::Span s = keyboard::black_span(l, key);
        draw.AddRectFilled(ImVec2(s.x0, s.y0), ImVec2(s.x1, s.y1), gui::paint(lit[key] ? gui::colour::lit : 0x141414),
                           2.0f, ImDrawFlags_RoundCornersBottom);
    }

    // The pedal bars show the pedals as the player reports them.
    const KeyView pedals = player_->keys->at(now);
    const std::array<std::uint8_t, keyboard::kPedals> values = {pedals.sustain, pedals.sostenuto, pedals.soft};
    const float bar_left = d.x1 - 124.0f;
    std::array<std::optional<keyboard::PedalAsk>, keyboard::kPedals> asks;
    const gui::WithFont names(gui::Family::proportional, 13.0f);
    for (int r = 0; r < keyboard::kPedals; ++r) {
        const float y = d.y0 + 180.0f + keyboard::kPedalRow * r;
        const std::uint8_t p = values[static_cast<std::size_t>(r)];
        ImGui::SetCursorScreenPos(ImVec2(bar_left, y));
        // The ID keeps the three "##pedal" buttons apart.
        ImGui::PushID(r);
        const bool clicked = ImGui::InvisibleButton("##pedal", ImVec2(keyboard::kPedalWidth, keyboard::kPedalRow), kAnyButton);
        ImGui::PopID();
        const bool active = ImGui::IsItemActive();
        const bool hovered = ImGui::IsItemHovered();
        if (hovered) gui::tooltip(kPedalHints[r], ImGui::GetFontSize() * 24.0f);
        if (r == 0) {
            if (active && ImGui::IsMousePosValid()) {
                // Forced only on the first frame of a left click, so a click resends even an
                // unchanged value, while the rest of the drag sends only changes.
                const bool pressed = ImGui::IsItemActivated() && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
                asks[0] = keyboard::PedalAsk{0, keyboard::sustain_at(io.MousePos.x, bar_left), pressed};
            }
        } else if (clicked) {
            // The other two bars act on a finished click and always send the toggled value.
            asks[static_cast<std::size_t>(r)] = keyboard::PedalAsk{r, keyboard::toggled(p), true};
        }

        const float fraction = keyboard::shown(r, p);
        const ImVec2 name_size = ImGui::CalcTextSize(kPedalNames[r]);
        draw.AddText(ImVec2(bar_left, y + 7.5f - name_size.y * 0.5f),
                     gui::paint(fraction > 0.0f ? gui::colour::text : gui::colour::muted), kPedalNames[r]);
        const ImVec2 track_min(bar_left, y + 16.0f);
        // The track is 112 points wide, from d.x1 - 124 to d.x1 - 12, which equals kPedalWidth, so
        // the fill scales by that width.
        const ImVec2 track_max(d.x1 - 12.0f, y + 27.0f);
        draw.AddRectFilled(track_min, track_max, gui::paint(gui::colour::track), 2.0f);
        if (fraction > 0.0f) {
            draw.AddRectFilled(track_min, ImVec2(bar_left + fraction * keyboard::kPedalWidth, track_max.y),
                               gui::paint(gui::colour::lit), 2.0f);
        }
        draw.AddRect(track_min, track_max, gui::paint(hovered || active ? gui::colour::muted : 0x343A46), 2.0f, 0, 1.0f);
    }
    if (const auto ask = keyboard::to_send(asks, pedals_sent)) {
        // The value is recorded before sending, so the next frame's unforced ask is compared
        // against it. At most one pedal event goes out per frame.
        pedals_sent[static_cast<std::size_t>(ask->row)] = ask->value;
        const stream::EventKind e = ask->row == 0   ? stream::EventKind::sustain(ask->value)
                                    : ask->row == 1 ? stream::EventKind::sostenuto(ask->value)
                                                    : stream::EventKind::soft(ask->value);
        player_->events.send(Timed{now + player_->delay, 0, e});
    }
}

}  // namespace corvalune::live
