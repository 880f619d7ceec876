/*
 * Turns the window system's reports into toolkit input, one piece per frame. split cuts a queue
 * after each key or button event, so that a press and its release land in different passes. feed
 * writes a piece into the toolkit's io and collects its key events for the frame. map_keys points
 * the toolkit's key map at this enum's indices, and command_key turns typed characters into
 * command keys.
 */
#include "app/window/input.hpp"

#include <algorithm>
#include <utility>

namespace corvalune::gui {
namespace {

int index_of(Key key) {
    // The enum value serves directly as the index into io.KeysDown and io.KeyMap.
    return static_cast<int>(key);
}

}  // namespace

bool FrameKeys::pressed(Key key) const {
    return std::any_of(events.begin(), events.end(), [key](const KeyEvent& e) { return e.down && e.key == key; });
}

std::vector<std::vector<InputEvent>> split(std::span<const InputEvent> queued) {
    // The piece list starts with one empty piece, so an empty queue still yields one frame.
    std::vector<std::vector<InputEvent>> pieces(1);
    for (const InputEvent& e : queued) {
        pieces.back().push_back(e);
        if (e.kind == InputEvent::Kind::key || e.kind == InputEvent::Kind::button) pieces.emplace_back();
    }
    // For example, [move, key, move, button] gives [move, key], [move, button] and a trailing
    // empty piece, which is dropped. A lone empty piece is kept.
    if (pieces.size() > 1 && pieces.back().empty()) pieces.pop_back();
    return pieces;
}

std::optional<Key> command_key(char32_t typed) {
    switch (typed) {
        case U'+':
            return Key::plus;
        case U'-':
        // The ASCII hyphen and the Unicode minus sign both mean minus.
        case U'\u2212':
            return Key::minus;
        case U'=':
            return Key::equals;
        case U'h':
        case U'H':
            return Key::h;
        case U'a':
        case U'A':
            return Key::a;
        case U' ':
            return Key::space;
        default:
            return std::nullopt;
    }
}

void map_keys(ImGuiIO& io) {
    // Only keys the toolkit knows are mapped. f1, h, plus, minus, equals, r and f2 reach the frame
    // only through FrameKeys.
    constexpr std::pair<ImGuiKey, Key> kMap[] = {
        {ImGuiKey_Tab, Key::tab},         {ImGuiKey_LeftArrow, Key::left},   {ImGuiKey_RightArrow, Key::right},
        {ImGuiKey_UpArrow, Key::up},      {ImGuiKey_DownArrow, Key::down},   {ImGuiKey_PageUp, Key::page_up},
        {ImGuiKey_PageDown, Key::page_down}, {ImGuiKey_Home, Key::home},     {ImGuiKey_End, Key::end},
        {ImGuiKey_Delete, Key::del},      {ImGuiKey_Backspace, Key::backspace}, {ImGuiKey_Space, Key::space},
        {ImGuiKey_Enter, Key::enter},     {ImGuiKey_Escape, Key::escape},    {ImGuiKey_A, Key::a},
        {ImGuiKey_C, Key::c},             {ImGuiKey_V, Key::v},              {ImGuiKey_X, Key::x},
        {ImGuiKey_Y, Key::y},             {ImGuiKey_Z, Key::z},
    };
    for (const auto& [imgui, ours] : kMap) io.KeyMap[imgui] = index_of(ours);
}

FrameKeys feed(ImGuiIO& io, std::span<const InputEvent> piece) {
    FrameKeys keys;
    for (const InputEvent& e : piece) {
        switch (e.kind) {
            case InputEvent::Kind::key:
                io.KeysDown[index_of(e.key.key)] = e.key.down;
                // The modifiers come from the latest key event in the piece and overwrite any
                // earlier state.
                io.KeyCtrl = e.key.mods.ctrl;
                io.KeyShift = e.key.mods.shift;
                io.KeyAlt = e.key.mods.alt;
                io.KeySuper = e.key.mods.super;
                // Every key event is recorded, releases included, and FrameKeys::pressed filters
                // for the down ones.
                keys.events.push_back(e.key);
                break;
            case InputEvent::Kind::button:
                // Button numbers outside the toolkit's mouse array are ignored.
                if (e.button >= 0 && e.button < IM_ARRAYSIZE(io.MouseDown)) io.MouseDown[e.button] = e.down;
                break;
            case InputEvent::Kind::move:
                io.MousePos = e.position;
                break;
            case InputEvent::Kind::wheel:
                // Every wheel event in the piece adds to the totals, so two steps of 1 give 2.
                io.MouseWheelH += e.position.x;
                io.MouseWheel += e.position.y;
                break;
            case InputEvent::Kind::text:
                io.AddInputCharacter(static_cast<unsigned int>(e.text));
                break;
        }
    }
    return keys;
}

}  // namespace corvalune::gui
